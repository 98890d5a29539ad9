/*
 * Builds a zip in memory that describes the running agent and its streams, and serves it as a
 * download. HandleDiag checks the role, collects a DiagInput through its callback and passes it to
 * BuildDiag. DiagFiles decides which entries exist and in what order; BuildDiag renders each one
 * by name, runs the text through a redactor loaded with every stream URL and adds it to zipWriter.
 * The name list drives both the archive and the table in LEAME.txt, so a new file needs a name
 * there, a branch in BuildDiag and a description in leame.
 */
#include "web/api/diag.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "config/config.h"
#include "config/redactor.h"
#include "web/api/reply.h"

namespace sw::web::api {
namespace {

// The text for incidents.json in leame also says 7 days; change both together.
constexpr Duration kIncidentWindow = 7 * 24 * kHour;
constexpr int kIncidentsPerStream = 50;

std::string arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// A number of /proc/self/status: "Threads", or a size in kB such as "VmSize".
int64_t procStatus(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (!HasPrefix(line, prefix)) continue;
    // "VmSize:   2048 kB" leaves "2048 kB" and is cut at the space to 2048. "Threads: 8" has no
    // space after the number, so find gives npos and the whole rest is parsed. A missing field or
    // an unreadable file yields 0.
    std::string_view rest = TrimSpace(std::string_view(line).substr(prefix.size()));
    return ParseInt(rest.substr(0, rest.find(' '))).value_or(0);
  }
  return 0;
}

Json runtimeJSON(const std::string& host) {
  struct mallinfo2 mi = mallinfo2();
  Json j = Json::object();
  j["tasks"] = std::max<int64_t>(1, procStatus("Threads"));
  // hardware_concurrency may return 0 when the count is unknown; the floor of 1 covers that, as
  // the one above covers a failed procStatus.
  j["num_cpu"] = std::max(1u, std::thread::hardware_concurrency());
  // Large blocks that malloc maps directly (hblkhd) are not part of the arena figures, so they are
  // added to both the used and the total size.
  j["heap_alloc_bytes"] = mi.uordblks + mi.hblkhd;
  j["heap_sys_bytes"] = mi.arena + mi.hblkhd;
  j["sys_bytes"] = procStatus("VmSize") * 1024;
  // Memory is released as it goes: there are no reclamation cycles to count.
  j["gc_cycles"] = 0;
  j["hostname"] = host;
  return j;
}

Json versionJSON(const std::string& version) {
  Json j = Json::object();
  j["version"] = version;
#if defined(__clang__)
  // clang defines __VERSION__ as well, so it has to be tested first or its builds would be
  // reported as gcc.
  j["toolchain"] = fmt::format("clang {}", __clang_version__);
#else
  j["toolchain"] = fmt::format("gcc {}", __VERSION__);
#endif
  j["os"] = "linux";
  j["arch"] = arch();
  return j;
}

// Optional settings get a key only when set, so an absent key means the default. The relay
// destination and its switch are tested separately: a configured but disabled relay still shows
// relay_to.
Json streamsJSON(const std::vector<monitor::StreamSpec>& streams) {
  Json list = Json::array();
  for (const monitor::StreamSpec& s : streams) {
    Json v = Json::object();
    v["id"] = config::PublicID(s.URL);
    if (!s.Name.empty()) v["name"] = s.Name;
    if (!s.Group.empty()) v["group"] = s.Group;
    if (s.Paused) v["paused"] = true;
    if (s.Thresholds) v["thresholds"] = *s.Thresholds;
    if (s.Audio) v["audio"] = *s.Audio;
    if (s.Relay && !s.Relay->URL.empty()) v["relay_to"] = config::PublicURL(s.Relay->URL);
    if (s.Relay && s.Relay->Enabled) v["relay_enabled"] = true;
    list.push_back(std::move(v));
  }
  return list;
}

std::string leame(const DiagInput& in, const std::vector<std::string>& files) {
  static const std::map<std::string, std::string> what = {
      {"LEAME.txt", "este texto"},
      {"version.json", "versión del agente, compilador, sistema y arquitectura"},
      {"runtime.json", "tareas, CPUs y memoria del proceso"},
      {"self.json", "estadísticas del proceso y del host"},
      {"config.json", "capacidades habilitadas (lo que muestra el dashboard)"},
      {"flags.json", "opciones de la línea de comandos"},
      {"streams.json", "streams monitoreados y su configuración"},
      {"snapshots.json", "último estado de cada stream"},
      {"hub.json", "estado del envío al hub central"},
      {"relay.json", "estado de la salida (relay) de cada stream"},
      {"incidents.json", "incidentes de los últimos 7 días por stream"},
  };
  std::string t = "Paquete de diagnóstico de sigwarden\n\n";
  t += fmt::format("Host: {}\nVersión: {}\nGenerado: {}\n\n", in.hostname, in.version,
                   FormatRFC3339(in.now));
  t += "Este paquete no contiene secretos: las URLs de los streams aparecen sin query ni "
       "credenciales (como identificador público) y los valores sensibles de las opciones se "
       "muestran como \"(definido)\".\n\nArchivos:\n";
  for (const std::string& f : files) {
    auto it = what.find(f);
    // Names are padded to 15 columns, one more than the longest (snapshots.json, 14). A file
    // without an entry in the table is still listed, with an empty description.
    t += fmt::format("  {:<15} {}\n", f, it == what.end() ? "" : it->second);
  }
  return t;
}

// Two-space JSON; a value that cannot be encoded becomes {"error": message}.
std::string pretty(const Json& j) {
  // dump throws on a string that is not valid UTF-8, which then costs this one file its content
  // and not the whole package.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Json{{"error", e.what()}}.dump(2);
  }
}

// A zip archive written to a memory buffer. The first error is kept, turns later Add calls into
// no-ops and is returned by Close, so callers check only there. Close ends the archive: call it
// once, after the last Add.
class zipWriter {
 public:
  zipWriter() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (src_) {
      za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
      if (!za_) {
        // A failed open leaves the source with the caller, so it is freed here and nulled to keep
        // the destructor from freeing it again.
        zip_source_free(src_);
        src_ = nullptr;
      } else {
        zip_source_keep(src_);  // the archive's close must leave the bytes readable
      }
    }
    if (!za_) err_ = fmt::format("zip: {}", zip_error_strerror(&err));
    zip_error_fini(&err);
  }
  ~zipWriter() {
    // za_ is still set only if Close did not succeed; discarding drops the archive's own reference
    // to the source. The next line drops the extra one taken by zip_source_keep.
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  zipWriter(const zipWriter&) = delete;
  zipWriter& operator=(const zipWriter&) = delete;

  void Add(const std::string& name, std::string data, time_t mtime) {
    if (!za_ || !err_.empty()) return;
    // libzip stores only the pointer (last argument 0) and reads the bytes in zip_close. A deque
    // does not move its elements when it grows at the end, so earlier pointers stay valid; a
    // vector would move short strings along with their inline bytes.
    const std::string& kept = data_.emplace_back(std::move(data));
    zip_source_t* s = zip_source_buffer(za_, kept.data(), kept.size(), 0);
    if (!s) return fail();
    zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // zip_file_add takes ownership of the source only on success.
      zip_source_free(s);
      return fail();
    }
    if (zip_set_file_compression(za_, idx, ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_mtime(za_, idx, mtime, 0) < 0) {
      return fail();
    }
  }

  Result<std::string> Close() {
    if (!err_.empty()) return Error(err_);
    if (zip_close(za_) < 0) {
      fail();
      return Error(err_);
    }
    // A successful zip_close has freed the handle, so the destructor must not discard it. After a
    // failure it stays open and is left for the destructor.
    za_ = nullptr;
    std::string out;
    if (zip_source_open(src_) < 0) return Error("zip: no se pudo leer el paquete");
    // The finished size is found by seeking to the end, then the position returns to the start for
    // the read.
    zip_source_seek(src_, 0, SEEK_END);
    zip_int64_t n = zip_source_tell(src_);
    zip_source_seek(src_, 0, SEEK_SET);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      if (zip_source_read(src_, out.data(), static_cast<zip_uint64_t>(n)) != n) {
        zip_source_close(src_);
        return Error("zip: no se pudo leer el paquete");
      }
    }
    zip_source_close(src_);
    return out;
  }

 private:
  void fail() {
    if (err_.empty()) err_ = fmt::format("zip: {}", zip_strerror(za_));
  }
  zip_t* za_ = nullptr;
  zip_source_t* src_ = nullptr;
  std::deque<std::string> data_;  // entry bytes, alive until the archive is closed
  std::string err_;
};

}  // namespace

// The conditions here guard BuildDiag, which dereferences in.self and in.hub and calls
// in.incidents without testing them again. relay.json is listed even without a relayStatus
// callback and then holds an empty object.
std::vector<std::string> DiagFiles(const DiagInput& in) {
  std::vector<std::string> f = {"LEAME.txt", "version.json", "runtime.json"};
  if (in.self) f.push_back("self.json");
  for (const char* n : {"config.json", "flags.json", "streams.json", "snapshots.json"}) {
    f.push_back(n);
  }
  if (in.hub) f.push_back("hub.json");
  f.push_back("relay.json");
  if (in.incidents) f.push_back("incidents.json");
  return f;
}

Result<std::string> BuildDiag(const DiagInput& in) {
  std::vector<std::string> files = DiagFiles(in);
  auto content = [&](const std::string& name) -> std::string {
    if (name == "LEAME.txt") return leame(in, files);
    if (name == "version.json") return pretty(versionJSON(in.version));
    if (name == "runtime.json") return pretty(runtimeJSON(in.hostname));
    if (name == "self.json") return pretty(*in.self);
    if (name == "config.json") return pretty(in.capabilities);
    if (name == "flags.json") {
      Json j = Json::object();
      for (const auto& [k, v] : in.flags) j[k] = v;
      return pretty(j);
    }
    if (name == "streams.json") return pretty(streamsJSON(in.streams));
    if (name == "hub.json") return pretty(*in.hub);
    // The remaining names, snapshots.json, relay.json and incidents.json, share one shape: an
    // object keyed by each stream's public identifier. Lookups use the full URL; only the key is
    // the public form.
    Json obj = Json::object();
    for (const monitor::StreamSpec& s : in.streams) {
      std::string id = config::PublicID(s.URL);
      if (name == "snapshots.json") {
        std::shared_ptr<const std::string> b = in.snapshot ? in.snapshot(s.URL) : nullptr;
        if (!b) continue;
        Result<Json> j = ParseJson(*b);
        // A snapshot that does not parse is replaced by its error, while a stream with no snapshot
        // is left out.
        obj[id] = j ? *j : Json{{"error", j.error().Message()}};
      } else if (name == "relay.json") {
        if (!in.relayStatus) break;
        std::optional<Json> st = in.relayStatus(s.URL);
        if (!st) continue;
        // The destination as configured may carry an SRT passphrase in its query.
        if (st->is_object() && st->contains("dest") && (*st)["dest"].is_string()) {
          (*st)["dest"] = config::PublicURL((*st)["dest"].get<std::string>());
        }
        obj[id] = std::move(*st);
      } else if (name == "incidents.json") {
        Result<std::vector<event::Incident>> l =
            in.incidents(s.URL, in.now.Add(-kIncidentWindow), kIncidentsPerStream);
        // A failed query and an empty result both leave the stream out, so a missing key does not
        // prove there were no incidents.
        if (!l || l->empty()) continue;
        obj[id] = *l;
      }
    }
    return pretty(obj);
  };

  // One pass over each file with every URL at once.
  config::Redactor redactor;
  // All URLs are registered before the first Apply, since one stream's file content may mention
  // another's URL. Redaction works on the rendered text, so it also reaches strings nested deep in
  // a snapshot.
  for (const monitor::StreamSpec& s : in.streams) redactor.Add(s.URL);
  zipWriter zw;
  time_t mtime = static_cast<time_t>(in.now.Unix());
  for (const std::string& name : files) zw.Add(name, redactor.Apply(content(name)), mtime);
  return zw.Close();
}

std::string DiagFileName(std::string_view hostname, Time now) {
  std::string host;
  // The result goes inside a quoted header value, so quotes, spaces, control characters and
  // non-ASCII bytes are dropped: "nodo 1" becomes "nodo1". If nothing is left, a fixed name stands
  // in.
  for (char c : hostname) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      host += c;
    }
  }
  if (host.empty()) host = "agente";
  time_t t = static_cast<time_t>(now.Unix());
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so month 2 prints as 03. The time is the host's
  // local time, to the minute.
  return fmt::format("sigwarden-diag-{}-{:04d}{:02d}{:02d}-{:02d}{:02d}.zip", host,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

void HandleDiag(bool authOn, const std::string& role, const std::function<DiagInput()>& input,
                http::Response& resp) {
  // With logins off the role is not looked at. The check comes before input() so that a refused
  // caller does not trigger the collection.
  if (authOn && role != "admin" && role != "super") {
    return PlainError(resp, 403, "el paquete de diagnóstico es del administrador");
  }
  DiagInput in = input();
  Result<std::string> zip = BuildDiag(in);
  if (!zip) return PlainError(resp, 500, zip.error().Message());
  resp.Status = 200;
  resp.Header.Set("Content-Type", "application/zip");
  resp.Header.Set("Cache-Control", "no-store");
  resp.Header.Set("Content-Disposition",
                  fmt::format("attachment; filename=\"{}\"", DiagFileName(in.hostname, in.now)));
  resp.Body = std::move(*zip);
}

std::string HostName() {
  char buf[256] = {};
  // The buffer is zeroed and its last byte withheld from the call, so the name ends in a null even
  // if truncated. On failure the empty result makes DiagFileName use its fallback.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace sw::web::api
