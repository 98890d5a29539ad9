/*
 * Warnings and timestamped lines both end in writeLine, which holds one mutex while it passes the
 * line to the installed writer or to standard error, so threads cannot interleave their lines.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

namespace sw {

namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logWriter() {
  static std::function<void(std::string_view)> w;
  return w;
}

void writeLine(std::string line) {
  std::lock_guard lock(logMu());
  if (auto& w = logWriter()) {
    // Runs under the lock: a writer that logs or calls SetLogWriter would lock the same
    // non-recursive mutex again.
    w(line);
    return;
  }
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write continues with the remainder; an error drops it.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Warn(std::string_view text) { writeLine(fmt::format("aviso: {}", text)); }

void LogLine(std::string_view text) {
  time_t now = ::time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  writeLine(fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", tmv.tm_year + 1900,
                        tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, text));
}

void SetLogWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(logMu());
  logWriter() = std::move(writer);
}

}  // namespace sw
