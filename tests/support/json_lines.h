// Reading a child process's JSON-lines output (sigwarden -o json) in tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/process.h"

namespace sw::testing {

// Polls the process's standard output until a JSON line satisfies pred (every 50 ms, up to d).
inline std::optional<Json> WaitForJSONLine(const Process& p,
                                           const std::function<bool(const Json&)>& pred,
                                           Duration d = 30 * kSecond) {
  for (MonoTime end = MonoNow() + d;;) {
    std::istringstream lines(p.Stdout());
    std::string line;
    while (std::getline(lines, line)) {
      Result<Json> j = ParseJson(line);
      if (j && pred(*j)) return *j;
    }
    if (MonoNow() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace sw::testing
