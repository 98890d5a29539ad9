/*
 * Turns an argument list and a snapshot of the environment into an Outcome. One table binds each
 * option name to an Options member through a member pointer, and lookup, printing and assignment
 * work from that binding, so the parsing loop has no code per option. ParseCommandLine first scans
 * the options, then merges secrets from files and the environment, records a snapshot of what was
 * typed, and finally applies defaults and range checks. The order matters: the snapshot must
 * precede the defaults, and the state path must be settled before the event and audit paths
 * derived from it. Failures travel in the Outcome as an exit status, 2 for syntax and 1 for values
 * that don't fit together.
 */
#include "app/options.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <variant>

#include "app/flags.h"
#include "app/version.h"
#include "audit/proxy.h"
#include "base/error.h"
#include "base/text.h"
#include "config/config.h"

namespace sw::app {

namespace detail {

// Declaration order; the usage screen sorts by name.
const std::vector<Flag>& flags() {
  // Built once, on the first call, and never changed, so pointers to its elements stay valid for
  // the whole run; findFlag returns such pointers and ParseCommandLine compares them. Two entries
  // may target the same member, as agent-name and probe-name do: whichever comes last on the
  // command line wins, and each one typed gets its own snapshot entry holding that final value.
  static const std::vector<Flag> table = {
      {"o", &Options::O,
       "modo de salida: tui, text, json o none (modo servicio: salida solo por -web y -metrics)"},
      {"interval", &Options::Interval, "período de refresco de métricas"},
      {"rate-window", &Options::RateWindow,
       "ventana del promedio móvil de bitrate y paquetes/s (no es el período de refresco ni "
       "afecta la detección de cortes, que sale de la llegada de datos)"},
      {"stall", &Options::Stall, "sin datos por más de esto => STALLED"},
      {"startup-margin", &Options::StartupMargin,
       "un stream que no recibió nada desde el arranque cuenta como caída (incidente, trap SNMP, "
       "central) pasado -stall más este margen"},
      {"error-hold", &Options::ErrorHold,
       "DEGRADED se mantiene esto después del último error (histéresis de salida; también une "
       "incidentes cercanos)"},
      {"degrade-after", &Options::DegradeAfter,
       "los errores deben persistir esto antes de declarar DEGRADED (antirrebote de entrada)"},
      {"pcr-jitter-max", &Options::PCRJitterMax,
       "jitter de PCR en ms (promedio exponencial) sostenido por encima de esto => DEGRADED; 0 lo "
       "desactiva"},
      {"es-stopped-max", &Options::ESStoppedMax,
       "ms sin PES en un PID de audio o video que el PMT declara y que ya llegó (o video a menos "
       "de la mitad de su cuadro por segundo durante ese tiempo) => DEGRADED; 0 lo desactiva"},
      {"mdi-df-max", &Options::MDIDFMax,
       "delay factor MDI (RFC 4445) en ms sostenido por encima de esto => DEGRADED; 0 lo "
       "desactiva"},
      {"gop-max", &Options::GOPMax,
       "GOP de video más largo que esta cantidad de imágenes => aviso en el detalle; 0 lo "
       "desactiva"},
      {"metrics", &Options::Metrics,
       "servir métricas Prometheus en esta dirección (ej. :9090), además de la salida normal"},
      {"web", &Options::Web,
       "servir el dashboard web en esta dirección (ej. :8080), además de la salida normal"},
      {"web-insecure", &Options::WebInsecure,
       "servir el dashboard y su API sin -auth aunque la dirección sea accesible desde fuera de "
       "la máquina"},
      {"state", &Options::State,
       "archivo de estado que persiste los streams (con -web, por defecto "
       "~/.local/state/sigwarden/streams.json); off lo desactiva"},
      {"events", &Options::Events,
       "historial SQLite de eventos, incidentes y uptime (con -web, por defecto events.db junto "
       "al archivo de estado); off lo desactiva"},
      {"history", &Options::History,
       "retención del historial de métricas que grafica el dashboard; off lo desactiva; requiere "
       "el historial de eventos"},
      {"events-retain", &Options::EventsRetain,
       "retención de eventos e incidentes; off guarda todo (lo no enviado al hub y el último "
       "evento de cada stream se guardan siempre)"},
      {"events-max-mb", &Options::EventsMaxMB,
       "tamaño máximo de la base de eventos en MiB (0 = sin límite); al llegar se comporta como "
       "un disco lleno: se avisa, las escrituras esperan en cola y se reintentan"},
      {"events-queue", &Options::EventsQueue,
       "escrituras del historial que esperan en memoria mientras la base está bloqueada, llena o "
       "no escribible; más allá se pierden, se avisa y el historial marca el hueco"},
      {"audit", &Options::Audit,
       "log de auditoría de visitas y acciones en el dashboard (con -web y -auth, por defecto "
       "audit.jsonl junto al archivo de estado); off lo desactiva"},
      {"audit-retain", &Options::AuditRetain, "retención del log de auditoría; off guarda todo"},
      {"trusted-proxies", &Options::TrustedProxies,
       "proxies reversos de confianza: prefijos CIDR o IPs separados por comas; X-Forwarded-For "
       "solo se cree si la conexión viene de uno de ellos"},
      {"ffmpeg", &Options::FFmpeg,
       "ruta o nombre de ffmpeg (miniaturas, vista en vivo, medición de audio); off lo desactiva; "
       "si no se encuentra, esas funciones se apagan solas"},
      {"thumb-interval", &Options::ThumbInterval,
       "período entre ciclos de miniaturas (mínimo 1s); cada ciclo corre ffmpeg una vez por "
       "stream, de a uno"},
      {"thumb-cpu", &Options::ThumbCPU,
       "porcentaje de un núcleo que puede usar el ffmpeg de las miniaturas (1-100); con muchos "
       "streams el ciclo se alarga en vez de gastar más"},
      {"versus-min-samples", &Options::VersusMinSamples,
       "comparación de streams: cuántos PTS en común hacen falta para dar un retardo"},
      {"versus-max-spread", &Options::VersusMaxSpread,
       "comparación de streams: el retardo solo se da si la mitad central de las coincidencias "
       "no se dispersa más que esto (streams sin relación se dispersan)"},
      {"rx-threads", &Options::RxThreads,
       "hilos de recepción que comparten los streams UDP, multicast y RTP (0 = uno por núcleo)"},
      {"live-max", &Options::LiveMax,
       "máximo de vistas en vivo abiertas a la vez (0 = sin límite); más allá se responde 503"},
      {"live-max-transcode", &Options::LiveMaxTranscode,
       "de esas, cuántas pueden transcodificar a la vez (0 = sin límite)"},
      {"live", &Options::Live,
       "vista en vivo a pedido: remux del TS a MP4 fragmentado con ffmpeg; requiere -web y "
       "ffmpeg; false la apaga"},
      {"hwenc", &Options::HWEnc,
       "aceleración por hardware del transcode de la vista en vivo: off (software libx264), auto "
       "(detectar), rkmpp, vaapi, v4l2m2m, nvenc, qsv, amf, videotoolbox; si falla vuelve a "
       "software"},
      {"go2rtc", &Options::Go2RTC, "(deprecado, ignorado: la vista en vivo ya no usa go2rtc)"},
      {"go2rtc-self", &Options::Go2RTCSelf, "(deprecado, ignorado)"},
      {"live-ffmpeg", &Options::LiveFFmpeg,
       "(deprecado, ignorado: la vista en vivo siempre usa ffmpeg)"},
      {"audio", &Options::Audio,
       "medir la calidad de audio (silencio, canal muerto, loudness EBU R128) en todos los "
       "streams por defecto; con -web se cambia global o por stream desde el dashboard"},
      {"audio-silence-db", &Options::AudioSilenceDB, "umbral de silencio de audio en dBFS"},
      {"audio-silence-hold", &Options::AudioSilenceHold,
       "tiempo bajo el umbral antes de contar como silencio"},
      {"audio-target-lufs", &Options::AudioTargetLUFS,
       "loudness objetivo en LUFS: -23 (EBU R128) o -24 (ATSC A/85)"},
      {"audio-tolerance-lu", &Options::AudioToleranceLU,
       "desvío tolerado del loudness objetivo en LU (0 = no se evalúa el cumplimiento)"},
      {"audio-max-streams", &Options::AudioMaxStreams,
       "máximo de streams medidos a la vez (0 = sin límite)"},
      {"video-check", &Options::VideoCheck,
       "verificar la imagen (congelada o en negro) de todos los streams por defecto, decodificando "
       "solo los cuadros clave (~1% de un núcleo por stream a 1080p con GOP de 1 s); por stream "
       "con \"video\": true/false en su entrada del archivo de estado"},
      {"video-freeze-diff", &Options::VideoFreezeDiff,
       "diferencia media de luma (0-255) entre cuadros clave por debajo de la cual la imagen no "
       "cambió"},
      {"video-black-luma", &Options::VideoBlackLuma,
       "luma media (0-255) por debajo de la cual la imagen está en negro"},
      {"video-frozen-after", &Options::VideoFrozenAfter,
       "tiempo de imagen sin cambios antes de declararla congelada"},
      {"video-black-after", &Options::VideoBlackAfter,
       "tiempo de imagen en negro antes de declararla"},
      {"video-max-streams", &Options::VideoMaxStreams,
       "máximo de streams con la imagen verificada a la vez (0 = sin límite)"},
      {"relay", &Options::Relay,
       "habilitar el relay por stream: reemite el mismo TS sin transcodificar; los destinos se "
       "configuran desde el dashboard o la API"},
      {"problems", &Options::Problems,
       "habilitar la vista de problemas del dashboard (todo lo que está mal ahora, agrupado por "
       "causa probable)"},
      {"capture", &Options::Capture,
       "directorio de capturas forenses que se graban cuando un stream se degrada; requiere "
       "-web; vacío las desactiva"},
      {"capture-postroll", &Options::CapturePostroll,
       "cuánto se sigue grabando después de disparar una captura"},
      {"audit-refusals", &Options::AuditRefusals,
       "pedidos rechazados sin identidad que se anotan en la auditoría por minuto (a lo sumo 10 "
       "por dirección); el resto se suma en una entrada de resumen"},
      {"capture-leadin", &Options::CaptureLeadIn,
       "cuánto antes del primer error del episodio empieza una captura"},
      {"capture-max", &Options::CaptureMax,
       "capturas que se graban a la vez como máximo; las caídas de otros streams mientras tanto "
       "se cuentan y no se graban"},
      {"ring-seconds", &Options::RingSeconds,
       "segundos de TS recientes que guarda cada stream (vista en vivo, miniaturas) a su bitrate "
       "medido; con -capture, al menos -degrade-after más 5s"},
      {"ring-min", &Options::RingMin,
       "tamaño mínimo en bytes del buffer de TS reciente de un stream"},
      {"ring-max", &Options::RingMax,
       "tamaño máximo en bytes del buffer de TS reciente de un stream"},
      {"ring-idle", &Options::RingIdle,
       "el buffer de TS reciente de un stream sin datos se libera después de esto"},
      {"http-max-conns", &Options::HTTPMaxConns,
       "máximo de conexiones abiertas por listener HTTP (-web, -metrics, -pprof; 0 = sin "
       "límite); más allá se responde 503 y se cierra"},
      {"http-max-conns-per-ip", &Options::HTTPMaxConnsPerIP,
       "máximo de conexiones abiertas desde una misma dirección por listener (0 = sin límite; no "
       "aplica a -trusted-proxies)"},
      {"http-anon-idle", &Options::HTTPAnonIdle,
       "espera máxima de una conexión HTTP que todavía no se identificó, entre pedidos"},
      {"raw-max", &Options::RawMax,
       "máximo de streams crudos (/api/raw) abiertos a la vez (0 = sin límite); más allá se "
       "responde 503"},
      {"events-write-timeout", &Options::EventsWriteTimeout,
       "un cliente de /events que no lee por más de esto se desconecta"},
      {"auth", &Options::Auth,
       "usuario:clave del administrador para -web y -metrics (/healthz queda abierto)"},
      {"auth-file", &Options::AuthFile,
       "archivo con usuario:clave de -auth (permisos 0600), para que la clave no quede en la "
       "línea de comando"},
      {"super-auth", &Options::SuperAuth,
       "usuario:clave de la cuenta de soporte, u off; solo aplica junto con -auth (o la "
       "variable SUPER_AUTH)"},
      {"super-auth-file", &Options::SuperAuthFile,
       "archivo con usuario:clave de -super-auth (permisos 0600)"},
      {"metrics-auth", &Options::MetricsAuth,
       "exigir las credenciales de -auth también en -metrics: on u off (con off hay que "
       "restringir las métricas por red)"},
      {"pprof", &Options::Pprof,
       "servir el profiler del proceso en /debug/pprof/ en esta dirección; vacío lo desactiva"},
      {"pprof-contention", &Options::PprofContention,
       "muestrear también bloqueos y contención de locks mientras se sirve el profiler"},
      {"hub", &Options::Hub,
       "URL base del hub central al que se reporta el historial de salud; requiere el historial "
       "de eventos"},
      {"hub-token", &Options::HubToken, "token de identidad de este agente en el hub"},
      {"hub-token-file", &Options::HubTokenFile,
       "archivo con el token de -hub-token (permisos 0600)"},
      {"agent-name", &Options::AgentName,
       "nombre de este agente en el hub y en los traps SNMP (por defecto, el nombre del host)"},
      {"probe-name", &Options::AgentName, "alias de -agent-name"},
      {"snmp-trap", &Options::SNMPTrap,
       "enviar traps SNMP v2c a este manager, HOST[:PUERTO] (puerto 162 por defecto); vacío lo "
       "desactiva"},
      {"snmp-community", &Options::SNMPCommunity, "comunidad SNMP v2c"},
      {"snmp-alarm-on", &Options::SNMPAlarmOn,
       "cuándo levantar alarmas SNMP: any (STALLED, DEGRADED o DOWN) o down (solo cortes)"},
      {"version", &Options::Version, "mostrar versión y salir"},
  };
  return table;
}

// Linear search by exact, case-sensitive name, without dashes. The result points into the static
// table, and nullptr means the option doesn't exist.
const Flag* findFlag(std::string_view name) {
  for (const Flag& f : flags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The alternative held by the target decides the syntax: a bool option never takes the following
// argument as its value, the other types do.
bool isBool(const Flag& f) { return std::holds_alternative<bool Options::*>(f.target); }

// Has one overload for each member type and no fallback, so a new alternative in the target
// variant won't compile until it gets a name here. Bool yields an empty name because its option
// can stand alone.
std::string_view typeName(const Flag& f) {
  struct V {
    std::string_view operator()(std::string Options::*) const { return "string"; }
    std::string_view operator()(Duration Options::*) const { return "duration"; }
    std::string_view operator()(double Options::*) const { return "float"; }
    std::string_view operator()(int Options::*) const { return "int"; }
    std::string_view operator()(bool Options::*) const { return ""; }
  };
  return std::visit(V{}, f.target);
}

// The value of an option in its text form; zero values are empty (no default shown).
std::string valueText(const Options& o, const Flag& f, bool* zero) {
  // The text is filled in even for a zero value: an int of 0 gives "0" with the zero flag true,
  // and it is up to the caller to leave it out.
  std::string out;
  bool z = false;
  std::visit(
      [&](auto member) {
        // v is a const reference, so its type has to be decayed before the comparisons below;
        // without that no is_same test would match and every type would fall into the bool branch.
        const auto& v = o.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out = v;
          z = v.empty();
        } else if constexpr (std::is_same_v<T, Duration>) {
          out = FormatDuration(v);
          z = v.count() == 0;
        } else if constexpr (std::is_same_v<T, double>) {
          out = FormatFloatG(v);
          z = v == 0;
        } else if constexpr (std::is_same_v<T, int>) {
          out = std::to_string(v);
          z = v == 0;
        } else {
          out = v ? "true" : "false";
          z = !v;
        }
      },
      f.target);
  // The flag is optional; a caller that only wants the text can leave the pointer null.
  if (zero) *zero = z;
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

// Accepts a number only if it takes up the whole text: "-23" and "+1.5" pass, while "40ms" fails
// because conversion stops at the "m".
std::optional<double> parseFloat(std::string_view s) {
  // from_chars doesn't accept a leading plus, so one is removed here. The minus test that follows
  // is needed because "+-5" would otherwise become a valid "-5"; "++5" fails in from_chars itself.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  // Reached by an empty value and also by a lone "+", whose only character was just removed.
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code covers text that isn't a number as well as one too large for a double, such as
  // "1e999"; the pointer test covers trailing characters.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only these twelve spellings count. Others, such as "yes", "on" or "tRUE", give nullopt, which is
// different from false.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Sets a value; the error is the reason for the parser's message.
Result<void> setValue(Options& o, const Flag& f, std::string_view value) {
  // Picks the parser from the member's type. Each branch that can fail returns before it assigns,
  // so a rejected value leaves the option as it was.
  return std::visit(
      [&](auto member) -> Result<void> {
        auto& v = o.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          v = std::string(value);
        } else if constexpr (std::is_same_v<T, Duration>) {
          auto d = ParseDuration(value);
          // Duration errors keep the parser's own reason; the numeric and bool branches use fixed
          // texts.
          if (!d) return d.error();
          v = *d;
        } else if constexpr (std::is_same_v<T, double>) {
          auto d = parseFloat(value);
          if (!d) return Error("se espera un número");
          v = *d;
        } else if constexpr (std::is_same_v<T, int>) {
          auto n = ParseInt(value);
          if (!n) return Error("se espera un número entero");
          // Checked before the cast, so a value beyond 32 bits such as 3000000000 is refused
          // instead of being narrowed to another number.
          if (*n < INT32_MIN || *n > INT32_MAX) return Error("fuera de rango");
          v = static_cast<int>(*n);
        } else {
          auto b = parseBool(value);
          if (!b) return Error("se espera true o false");
          v = *b;
        }
        return Ok();
      },
      f.target);
}

// Retention options: empty, "off" and "0" disable; a zero or negative duration as well.
Result<Duration> parseRetention(std::string_view v) {
  // These spellings are settled before ParseDuration sees them, so "off" isn't reported as a
  // malformed duration.
  if (v.empty() || v == "off" || v == "0") return Duration(0);
  auto d = ParseDuration(v);
  if (!d) return d.error();
  // "720h" comes back unchanged and "-5h" becomes zero, so callers never get a negative retention;
  // only text that can't be parsed is an error.
  return d->count() > 0 ? *d : Duration(0);
}

// Only builds the path and creates nothing: a home of /home/op gives
// /home/op/.local/state/sigwarden. The caller must have checked that home isn't empty, or the
// result would be a relative path.
std::string stateDir(const std::string& home) {
  return (std::filesystem::path(home) / ".local" / "state" / "sigwarden").string();
}

// The file beside the state file, or in the default state directory when that is off.
std::string besideState(const Options& o, const Environment& env, std::string_view file) {
  // Needs State in its final form. With /srv/sw/streams.json and "events.db" the result is
  // /srv/sw/events.db. A State still holding "off" would be taken for a file name with no parent
  // directory, giving a bare "events.db" relative to the working directory.
  if (!o.State.empty()) {
    return (std::filesystem::path(o.State).parent_path() / std::string(file)).string();
  }
  // With neither a state file nor a home there is no place for the file; the empty result reads as
  // disabled, just like an explicit "off".
  if (env.home.empty()) return "";
  return (std::filesystem::path(stateDir(env.home)) / std::string(file)).string();
}

// Takes the Outcome by value so that callers can move theirs in and return the result at once. The
// message is appended, which keeps warnings already in Stderr, and status 1 sets these errors
// apart from the syntax errors that end with 2.
Outcome fail(Outcome out, const std::string& msg) {
  out.Stderr += "error: " + msg + "\n";
  out.Exit = 1;
  return out;
}

}  // namespace

Environment Environment::FromProcess() {
  Environment env;
  for (const char* name :
       {"HUB_TOKEN", "WEB_AUTH", "SUPER_AUTH", "SNMP_COMMUNITY", "GO2RTC_SELF"}) {
    // Unset variables get no entry, since building a string from a null pointer isn't allowed. One
    // that is set but empty is stored empty, and Get makes the two look the same.
    if (const char* v = std::getenv(name)) env.vars[name] = v;
  }
  // An empty HOME counts as missing and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home && *home) {
    env.home = home;
  } else {
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 even when the user has no entry and signals that through a null res, so
    // both are tested. pw_dir points into buf, so it is copied into home before the buffer goes
    // away. If the lookup fails, home stays empty and no default state path is derived.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
      env.home = res->pw_dir;
    }
  }
  return env;
}

// Returns an empty string for an absent name, so callers need just one emptiness test.
std::string Environment::Get(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

Outcome ParseCommandLine(const std::vector<std::string>& args, const Environment& env) {
  Outcome out;
  Options& o = out.Opts;
  // Options in order of first appearance, each once, as pointers into the static table.
  std::vector<const Flag*> given;

  // Puts the reason ahead of the usage screen and ends with status 2. It works on out by reference
  // and returns a copy, so it must be used before out is moved from.
  auto parseError = [&](const std::string& msg) {
    out.Stderr += msg + "\n" + Usage();
    out.Exit = 2;
    return out;
  };

  // 1. Options up to the first argument that is not one; the rest are stream URLs.
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be an option and counts as the first URL. Scanning stops there
    // for good: in "-relay URL -audio" the last argument is taken as a second URL, not as an
    // option.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // One or two dashes mean the same and are already gone here. "---web" leaves "-web" and "-=5"
    // leaves "=5"; both are refused, as is a name that is empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return parseError("sintaxis de opción inválida: " + s);
    }
    i++;
    std::optional<std::string> value;
    // Splits at the first "=" only, so a value may contain more of them: "-auth=user:a=b" gives
    // "user:a=b". "-web=" gives a present but empty value, which the code below treats differently
    // from no value at all.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = findFlag(name);
    if (!f) {
      // Tested only after the table lookup fails, so an option defined with either name would take
      // precedence. Asking for help isn't an error, hence status 0.
      if (name == "help" || name == "h") {
        out.Stderr += Usage();
        out.Exit = 0;
        return out;
      }
      return parseError("opción no definida: -" + name);
    }
    if (isBool(*f)) {
      if (value && !setValue(o, *f, *value)) {
        return parseError(fmt::format("valor booleano {} inválido para -{}", Quote(*value), name));
      }
      // A bare bool option means true and leaves the next argument alone. "-live false" therefore
      // turns live on and makes "false" the first URL; switching it off takes "-live=false".
      if (!value) (void)setValue(o, *f, "true");
    } else {
      // The next argument is taken whatever it starts with, which is what lets "-audio-silence-db
      // -40" pass a negative number.
      if (!value && i < args.size()) value = args[i++];
      if (!value) return parseError("la opción necesita un valor: -" + name);
      if (auto r = setValue(o, *f, *value); !r) {
        return parseError(fmt::format("valor {} inválido para la opción -{}: {}", Quote(*value),
                                      name, r.error().Message()));
      }
    }
    // A repeated option overwrites its earlier value but is listed once, since the snapshot reads
    // the final value from Options.
    if (std::find(given.begin(), given.end(), f) == given.end()) given.push_back(f);
  }
  // i is now the first argument that wasn't consumed; when everything was an option the list ends
  // up empty.
  o.URLs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  // Secrets: the option, or its file, or the environment.
  for (auto [value, file, opt, var] : {std::tuple{&o.Auth, &o.AuthFile, "auth", "WEB_AUTH"},
                                       {&o.SuperAuth, &o.SuperAuthFile, "super-auth", "SUPER_AUTH"},
                                       {&o.HubToken, &o.HubTokenFile, "hub-token", "HUB_TOKEN"}}) {
    // The tuples hold pointers, so the loop writes straight into Options. Giving both the option
    // and its file is refused before the file is read, because neither has precedence over the
    // other.
    if (!file->empty()) {
      if (!value->empty()) {
        return fail(std::move(out), fmt::format("-{} y -{}-file juntos: usá uno solo", opt, opt));
      }
      Result<std::string> v = ReadSecretFile(std::string("-") + opt + "-file", *file);
      if (!v) return fail(std::move(out), v.error().Message());
      *value = std::move(*v);
    }
    // The environment only fills a gap: a variable that is set alongside the option or its file is
    // ignored and is not a conflict.
    if (value->empty()) *value = env.Get(var);
  }
  // Any of the three sources triggers the same single warning. Exit stays unset, so start-up goes
  // on.
  if (!o.Go2RTC.empty() || !o.Go2RTCSelf.empty() || !env.Get("GO2RTC_SELF").empty()) {
    out.Stderr +=
        "aviso: -go2rtc/-go2rtc-self están deprecados y se ignoran (la vista en vivo ya no usa "
        "go2rtc)\n";
  }
  // The variable applies only while the community still equals the built-in default; any other
  // value from the command line wins.
  if (std::string c = env.Get("SNMP_COMMUNITY"); o.SNMPCommunity == "public" && !c.empty()) {
    o.SNMPCommunity = c;
  }
  // Taken before defaults and "off" are resolved, so "-state off" is recorded as "off" and not as
  // an empty path. Only typed options appear: a password read through -auth-file adds an auth-file
  // entry but none for auth. Values pass through SanitizeOption on their way in.
  for (const Flag* f : given)
    o.Snapshot[std::string(f->name)] = SanitizeOption(f->name, valueText(o, *f));

  // 2.
  if (o.Version) {
    // Comes before the URL check so that "-version" works alone, but after the secrets, so an
    // unreadable secret file given with it is reported first.
    out.Stdout = fmt::format("sigwarden {}\n", kVersion);
    out.Exit = 0;
    return out;
  }
  // 3.
  if (o.URLs.empty() && o.Web.empty()) {
    // The usage goes first so that the actual reason is the last thing on the screen. Unlike a
    // syntax error, this one ends with status 1.
    out.Stderr += Usage();
    return fail(std::move(out),
                "falta al menos una URL de stream (o -web para agregarlas desde el dashboard)");
  }
  // 4.
  if (o.O == "none" && o.Web.empty() && o.Metrics.empty()) {
    // Only the two HTTP outputs satisfy the check; a hub or an SNMP manager doesn't.
    return fail(std::move(out), "-o none requiere al menos -web o -metrics");
  }
  // 5.
  if (o.State.empty() && !o.Web.empty() && !env.home.empty()) {
    // The default needs both the dashboard and a known home. Otherwise State stays empty, which
    // from here on means the same as off.
    o.State = (std::filesystem::path(stateDir(env.home)) / "streams.json").string();
  }
  // Must follow the default above: clearing "off" earlier would make it look unset, and -web would
  // fill the default path back in. Events and Audit rely on the same order.
  if (o.State == "off") o.State.clear();
  // Uses the State just resolved. With "-state off" the history isn't lost: the database goes to
  // the default state directory instead.
  if (o.Events.empty() && !o.Web.empty()) o.Events = besideState(o, env, "events.db");
  if (o.Events == "off") o.Events.clear();
  // History starts out as "720h", so an empty text here was passed on purpose and turns it off. d
  // remains in scope in the else branch, which stores the parsed value next to the original text.
  if (auto d = parseRetention(o.History); !d) {
    return fail(std::move(out),
                Errorf("-history inválido (ej. 720h, off): {}", d.error()).Message());
  } else {
    o.HistoryRetention = *d;
  }
  if (auto d = parseRetention(o.EventsRetain); !d) {
    return fail(std::move(out),
                Errorf("-events-retain inválido (ej. 2160h, off): {}", d.error()).Message());
  } else {
    o.EventsRetention = *d;
  }
  // Auth already includes its file and WEB_AUTH at this point, so credentials from any of those
  // sources enable the default audit log.
  if (o.Audit.empty() && !o.Web.empty() && !o.Auth.empty()) {
    o.Audit = besideState(o, env, "audit.jsonl");
  }
  if (o.Audit == "off") o.Audit.clear();
  if (auto d = parseRetention(o.AuditRetain); !d) {
    return fail(std::move(out),
                Errorf("-audit-retain inválido (ej. 2160h, off): {}", d.error()).Message());
  } else {
    o.AuditRetention = *d;
  }
  // Parsed only to refuse a bad list at start-up; the result is dropped and the text stays in
  // Options.
  if (auto r = audit::ParseTrustedProxies(o.TrustedProxies); !r) {
    return fail(std::move(out), Errorf("-trusted-proxies: {}", r.error()).Message());
  }
  // A snapshot of a busy stream takes milliseconds: a shorter period could never be kept.
  if (o.Interval.count() > 0 && o.Interval < kMinInterval) {
    // The limit itself passes: 10 ms is accepted and 9 ms refused. Zero and negative values don't
    // enter this branch.
    return fail(std::move(out),
                fmt::format("-interval {} es demasiado corto (mínimo {})",
                            FormatDuration(o.Interval), FormatDuration(kMinInterval)));
  }
  if (o.EventsMaxMB < 0) {
    return fail(std::move(out),
                fmt::format("-events-max-mb {} inválido (0 = sin límite)", o.EventsMaxMB));
  }
  // Zero or less selects the default and not an unlimited queue, unlike the options where 0 means
  // no limit.
  if (o.EventsQueue <= 0) o.EventsQueue = kDefaultEventsQueue;
  // A spread of zero is allowed and at least one sample is required.
  if (o.VersusMinSamples < 1 || o.VersusMaxSpread.count() < 0) {
    return fail(std::move(out),
                "-versus-min-samples debe ser al menos 1 y -versus-max-spread no "
                "puede ser negativo");
  }
  if (o.RxThreads < 0) {
    return fail(std::move(out),
                fmt::format("-rx-threads {} inválido (0 = uno por núcleo)", o.RxThreads));
  }
  if (o.AuditRefusals < 1) {
    return fail(std::move(out),
                fmt::format("-audit-refusals {} inválido (mínimo 1 por minuto)", o.AuditRefusals));
  }
  if (o.ThumbCPU < 1 || o.ThumbCPU > 100) {
    return fail(std::move(out), fmt::format("-thumb-cpu {} inválido (de 1 a 100)", o.ThumbCPU));
  }
  if (o.CaptureMax < 1) {
    return fail(std::move(out), fmt::format("-capture-max {} inválido (mínimo 1)", o.CaptureMax));
  }
  // Equal limits are valid, and so is a minimum of 0, but the maximum must be positive.
  if (o.RingMin < 0 || o.RingMax <= 0 || o.RingMin > o.RingMax) {
    return fail(std::move(out),
                fmt::format("-ring-min {} y -ring-max {} inválidos (0 <= min <= max, "
                            "max > 0)",
                            o.RingMin, o.RingMax));
  }
  for (auto [name, v] : {std::pair<const char*, int>{"http-max-conns", o.HTTPMaxConns},
                         {"http-max-conns-per-ip", o.HTTPMaxConnsPerIP},
                         {"raw-max", o.RawMax}}) {
    // Zero passes because it stands for no limit. The first pair above spells out its type so that
    // the element type of the braced list can be deduced; a new entry can omit it.
    if (v < 0)
      return fail(std::move(out), fmt::format("-{} {} inválido (0 = sin límite)", name, v));
  }
  // A value of zero or less falls back to the member initialiser, read from a fresh Options so
  // that the default is written only once. The snapshot still shows what was typed.
  if (o.HTTPAnonIdle <= Duration::zero()) o.HTTPAnonIdle = Options{}.HTTPAnonIdle;
  if (o.EventsWriteTimeout <= Duration::zero()) o.EventsWriteTimeout = Options{}.EventsWriteTimeout;
  // This is a text option, not a bool: "true", "1" and an empty value are all refused.
  if (o.MetricsAuth != "on" && o.MetricsAuth != "off") {
    return fail(std::move(out),
                fmt::format("-metrics-auth espera on u off, no {}", Quote(o.MetricsAuth)));
  }
  return out;
}

}  // namespace sw::app
