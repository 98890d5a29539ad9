// Warnings and log lines on standard error, safe from many threads at once.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace sw {

// "aviso: " + text, one line on standard error.
void Warn(std::string_view text);
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Warn(fmt::format(f, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS " (local time) + text, one line on standard error.
void LogLine(std::string_view text);
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Redirects both to a function receiving each complete line without its newline (for tests).
// Pass nullptr to restore standard error.
void SetLogWriter(std::function<void(std::string_view)> writer);

}  // namespace sw
