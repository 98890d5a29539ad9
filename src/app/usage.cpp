// The usage screen: the header with the URL forms, every option sorted by name with its default,
// and examples.
#include <algorithm>

#include "app/flags.h"
#include "app/options.h"
#include "app/version.h"
#include "base/text.h"

namespace sw::app {

namespace {

using namespace detail;

// Sorts pointers rather than the flags themselves, so the table behind flags() keeps its own
// order. The defaults shown are read from a default-constructed Options, so they follow the
// struct's initial values without a second list to maintain.
std::string flagList() {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags()) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  const Options defaults;
  std::string out;
  for (const Flag* f : sorted) {
    // The indent counts in the length test below: "  -o" is 4 characters and keeps its help on the
    // same line, while "  -web" is 6 and breaks. A change of indent needs a change of that 4.
    std::string line = fmt::format("  -{}", f->name);
    if (std::string_view t = typeName(*f); !t.empty()) line += fmt::format(" {}", t);
    // Short names without a type keep the help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    bool zero = false;
    std::string def = valueText(defaults, *f, &zero);
    // A default that valueText flags as zero is left out. Text values are quoted, which sets them
    // apart from numbers and switches.
    if (!zero) {
      bool text = std::holds_alternative<std::string Options::*>(f->target);
      line += fmt::format(" (default {})", text ? Quote(def) : def);
    }
    out += line + "\n";
  }
  return out;
}

// A format string whose single placeholder takes the version. A literal brace added to this text
// has to be doubled, and because Usage passes it through fmt::runtime, a mistake shows up only
// when the screen is printed, not at compile time.
constexpr std::string_view kUsageHeader =
    "sigwarden {} — monitor de salud de streams en vivo\n"
    "\n"
    "Uso:\n"
    "  sigwarden [flags] <url> [<url>...]\n"
    "\n"
    "URLs:\n"
    "  srt://host:puerto[?opciones]   SRT caller (conecta al host)\n"
    "  srt://:puerto[?opciones]       SRT listener (espera al publisher)\n"
    "    opciones: mode=caller|listener, latency=120ms, passphrase=..., streamid=...\n"
    "  udp://[host]:puerto[?rcvbuf=N] UDP unicast\n"
    "  udp://@grupo:puerto[?opciones] UDP multicast\n"
    "    opciones: iface=eth1, source=10.0.0.9 (SSM/IGMPv3), rcvbuf=8388608\n"
    "  rtp://[host]:puerto[?opciones] RTP sobre MPEG-TS (contribution; unicast)\n"
    "  rtp://@grupo:puerto[?opciones] RTP sobre MPEG-TS (multicast; mismas opciones que udp)\n"
    "  http(s)://.../playlist.m3u8    HLS (master o media playlist)\n"
    "    opciones: sw_variant=highest|lowest|N, sw_timeout=10s,\n"
    "              sw_bearer=<API-KEY> (→ Authorization: Bearer …),\n"
    "              sw_hdr_<nombre>=<valor> (header arbitrario, p.ej. sw_hdr_x-api-key=…)\n"
    "\n"
    "Flags:\n";

// Example invocations with their comments, aligned in one column.
std::string examples() {
  // Commands whose URL holds ? or & are in single quotes, because a shell would otherwise
  // interpret those characters when the example is pasted.
  static const std::pair<std::string_view, std::string_view> kExamples[] = {
      {"sigwarden 'srt://10.0.0.5:9000?latency=200ms'", "SRT caller con 200 ms de latencia"},
      {"sigwarden 'srt://:9000?passphrase=clave-de-16-chars'", "SRT listener cifrado"},
      {"sigwarden -o json udp://:5000", "JSON lines por stdout"},
      {"sigwarden 'udp://@239.1.1.1:5000?iface=eth1&source=10.0.0.9&rcvbuf=8388608'",
       "multicast SSM"},
      {"sigwarden udp://@239.1.1.1:5000 udp://@239.1.1.2:5000", "varios streams"},
      {"sigwarden -o text -metrics :9090 udp://:5000", "+ Prometheus en /metrics"},
      {"sigwarden -snmp-trap 10.0.0.20 -snmp-alarm-on down udp://:5000", "traps solo por cortes"},
      {"sigwarden -web 127.0.0.1:8080 -pprof 127.0.0.1:6060 udp://:5000",
       "dashboard + profiler local"},
      {"sigwarden -web 127.0.0.1:8080", "sin URLs: se agregan desde el dashboard"},
  };
  // The longest command sets the column of the comments. The width is counted in bytes, which
  // equals the columns on screen as long as the commands are ASCII.
  size_t width = 0;
  for (const auto& [cmd, comment] : kExamples) width = std::max(width, cmd.size());
  std::string out = "\nEjemplos:\n";
  for (const auto& [cmd, comment] : kExamples) {
    // The inner braces take the width from the second argument: with a width of 10, a command of 4
    // characters is followed by 6 spaces of padding.
    out += fmt::format("  {:<{}}  # {}\n", cmd, width, comment);
  }
  return out;
}

}  // namespace

std::string Usage() {
  // Only the header is used as a format string; the other two parts are appended as they are, so
  // braces in a flag's help need no escaping.
  return fmt::format(fmt::runtime(kUsageHeader), kVersion) + flagList() + examples();
}

}  // namespace sw::app
