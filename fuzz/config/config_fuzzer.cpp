// Stream URLs come from the command line, the dashboard and the state file: the parser and the
// redaction helpers must survive any text, and the public identifier must be its own fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)sw::config::Parse(text);
  (void)sw::config::PublicURL(text);
  (void)sw::config::RedactSecrets(text);
  std::string id = sw::config::PublicID(text);
  if (sw::config::PublicID(id) != id) std::abort();
  return 0;
}
