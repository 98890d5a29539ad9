// Secrets on the command line: options whose values are never shown, the files that hold a
// key, and the command line as the profiler shows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/flags.h"
#include "app/options.h"
#include "base/text.h"
#include "config/config.h"

namespace sw::app {

using detail::findFlag;
using detail::Flag;
using detail::isBool;

namespace {

// A value as shown: a URL without its secrets, anything else as it is.
std::string shown(std::string_view v) {
  return v.find("://") != std::string_view::npos ? config::PublicURL(v) : std::string(v);
}

}  // namespace

std::string SanitizeOption(std::string_view name, std::string_view value) {
  std::string lower = ToLower(name);
  for (std::string_view word : {"auth", "token", "community", "pass", "secret", "key"}) {
    if (lower.find(word) != std::string::npos) return "(definido)";
  }
  return shown(value);
}

Result<std::string> ReadSecretFile(const std::string& option, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errorf("{} {}: {}", option, Quote(path), std::strerror(errno));
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("{} {}: no es un archivo regular", option, Quote(path));
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return Errorf(
        "{} {}: permisos {:04o}; el archivo de una clave tiene que ser legible solo por su dueño "
        "(chmod 600 {})",
        option, Quote(path), st.st_mode & 07777, path);
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  if (text.size() > 65536) return Errorf("{} {}: demasiado grande", option, Quote(path));
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return Errorf("{} {}: está vacío", option, Quote(path));
  return text;
}

std::string MaskCommandLine(std::string_view cmdline) {
  std::vector<std::string> args;
  for (size_t from = 0;;) {
    size_t nul = cmdline.find('\0', from);
    args.emplace_back(cmdline.substr(from, nul == std::string_view::npos ? nul : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  // As the parser reads it: options up to the first argument that is not one, a value after an
  // option that takes one (unless given with "="), then the stream URLs.
  std::string out = args[0];
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      out += '\0' + a;
      ++i;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    size_t eq = name.find('=');
    std::string bare = name.substr(0, eq);
    const Flag* f = findFlag(bare);
    bool secret = f && SanitizeOption(bare, "x") == "(definido)";
    auto value = [&](const std::string& v) { return secret ? "(definido)" : shown(v); };
    if (eq != std::string::npos) {
      out += '\0' + a.substr(0, a.size() - (name.size() - eq - 1)) + value(name.substr(eq + 1));
    } else {
      out += '\0' + a;
      if (f && !isBool(*f) && i + 1 < args.size()) out += '\0' + value(args[++i]);
    }
  }
  for (; i < args.size(); ++i) out += '\0' + shown(args[i]);
  return out;
}

}  // namespace sw::app
