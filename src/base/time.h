// Instants and durations. Time is a wall-clock instant in nanoseconds since the Unix epoch with an
// explicit zero value meaning "unset"; Duration is std::chrono::nanoseconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)

constexpr Duration kNanosecond = Duration(1);
constexpr Duration kMicrosecond = Duration(1'000);
constexpr Duration kMillisecond = Duration(1'000'000);
constexpr Duration kSecond = Duration(1'000'000'000);
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

class Time {
 public:
  constexpr Time() = default;  // the zero (unset) instant
  static Time Now();
  static constexpr Time FromUnixNano(int64_t ns) { return Time(ns); }
  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) {
    return Time(sec * 1'000'000'000 + nsec);
  }

  constexpr bool IsZero() const { return !set_; }
  constexpr int64_t UnixNano() const { return ns_; }
  constexpr int64_t Unix() const { return floorDiv(ns_, 1'000'000'000); }
  constexpr int64_t UnixMilli() const { return floorDiv(ns_, 1'000'000); }

  constexpr Time Add(Duration d) const { return Time(ns_ + d.count()); }
  constexpr Duration Sub(Time earlier) const { return Duration(ns_ - earlier.ns_); }
  constexpr bool Before(Time o) const { return *this < o; }
  constexpr bool After(Time o) const { return *this > o; }
  // Rounds down to a multiple of d since the Unix epoch (d <= 0 returns the time unchanged).
  constexpr Time Truncate(Duration d) const {
    if (d.count() <= 0 || !set_) return *this;
    return Time(floorDiv(ns_, d.count()) * d.count());
  }

  constexpr std::strong_ordering operator<=>(const Time& o) const {
    if (set_ != o.set_) return set_ <=> o.set_;
    return ns_ <=> o.ns_;
  }
  constexpr bool operator==(const Time& o) const = default;
  constexpr Time operator+(Duration d) const { return Add(d); }
  constexpr Duration operator-(Time o) const { return Sub(o); }

 private:
  constexpr explicit Time(int64_t ns) : ns_(ns), set_(true) {}
  static constexpr int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
  }
  int64_t ns_ = 0;
  bool set_ = false;
};

// Monotonic instant for periodic work and time-outs.
using MonoTime = std::chrono::steady_clock::time_point;
inline MonoTime MonoNow() { return std::chrono::steady_clock::now(); }

// Compact unit form: "0s", "500ms", "2.3s", "1m3.5s", "1h0m3s", "1.5µs".
std::string FormatDuration(Duration d);
// Parses the compact unit form with the units ns, us, µs, ms, s, m, h, signs and fractions.
Result<Duration> ParseDuration(std::string_view s);
// Rounds toward zero / to the nearest multiple of m (m <= 0 returns d unchanged).
Duration Truncate(Duration d, Duration m);
Duration Round(Duration d, Duration m);
// Seconds as a floating-point number.
inline double Seconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }
inline Duration FromSeconds(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }

// RFC 3339 with up to nine fractional digits, trailing zeros dropped. The zero Time prints
// "0001-01-01T00:00:00Z". Local time carries the zone offset; UTC ends in "Z".
std::string FormatRFC3339(Time t, bool utc = false);
inline std::string FormatRFC3339UTC(Time t) { return FormatRFC3339(t, true); }
// RFC 3339 without fractional seconds.
std::string FormatRFC3339Seconds(Time t, bool utc = false);
// FormatRFC3339(t) (local time) written into out, which holds any instant's text; returns its
// length.
inline constexpr size_t kRFC3339Max = 64;
size_t FormatRFC3339To(Time t, std::span<char, kRFC3339Max> out);
// While one is alive on a thread, that thread's formatting of an instant may answer from the
// text it made for the same instant last (a batch of snapshots taken at one instant formats it
// once per stream). Only for a span in which the time zone cannot change: not a test's.
class TimeTextMemo {
 public:
  TimeTextMemo();
  ~TimeTextMemo();
  TimeTextMemo(const TimeTextMemo&) = delete;
  TimeTextMemo& operator=(const TimeTextMemo&) = delete;
};
// Parses RFC 3339 (fractional seconds optional, "Z" or a numeric offset).
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace sw
