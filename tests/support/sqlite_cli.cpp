/*
 * Runs the sqlite3 tool through popen and gathers its merged output until end of file; a failed
 * popen yields an empty string.
 */
#include "support/sqlite_cli.h"

#include <cstdio>

namespace sw::testing {

std::string SQLiteCLI(const std::string& db, const std::string& sql) {
  std::string cmd = "sqlite3 -batch '" + db + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace sw::testing
