// Reads and changes a database file the way an operator would: through the sqlite3 tool.
#pragma once

#include <string>

namespace sw::testing {

// Runs `sqlite3 -batch db sql` and returns what it printed (standard output and error).
std::string SQLiteCLI(const std::string& db, const std::string& sql);

}  // namespace sw::testing
