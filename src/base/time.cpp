#include "base/time.h"

#include <time.h>

#include <cstring>

#include "base/text.h"

namespace sw {

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

namespace {

// Writes the fraction of v/10^prec (".12345") before position w, trailing zeros omitted and the
// point too when the fraction is zero. Returns the new start and the integer part.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Digits come out last first, so print stays false through the trailing zeros: v = 2300 with
  // prec 3 skips two zeros, writes ".3" and returns 2 as the integer part.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so its single digit is written here.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating the unsigned copy also works for the smallest int64_t, whose magnitude 2^63 has no
  // signed counterpart.
  if (neg) u = -u;
  constexpr uint64_t kSec = 1'000'000'000;
  if (u < kSec) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    // The unit is picked so that the integer part is not zero: 1500 ns takes prec 3 and becomes
    // "1.5µs".
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xB5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, u2] = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w2, u2);
  } else {
    buf[--w] = 's';
    auto [w2, u2] = fmtFrac(buf, w, u, 9);
    // For 63.5 s, u2 is 63: this writes the 3 before ".5s" and leaves u = 1, giving "1m3.5s".
    // Minutes are written even as 0 once there are hours, as in "1h0m3s".
    w = fmtInt(buf, w2, u2 % 60);
    u = u2 / 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// Magnitude of the most negative Duration, one more than the largest positive one. Parsing works
// on magnitudes up to this value and settles the sign at the end.
constexpr uint64_t kMaxDur = uint64_t{1} << 63;

// Consumes leading decimal digits; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Testing before the multiplication keeps x * 10 + 9 within 64 bits, so the exact test after
    // it can be relied on.
    if (x > kMaxDur / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxDur) return false;
  }
  // With no digits at all this removes nothing and still succeeds; the caller compares lengths to
  // find out.
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits, ignoring those that would overflow.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Surplus digits are consumed but change neither x nor scale, so x / scale remains the
    // fraction, merely cut short.
    if (overflow) continue;
    if (x > (kMaxDur - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxDur) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns the unit in nanoseconds, or 0 if unknown. Microseconds may be spelt with the micro sign
// (U+00B5) or the Greek mu (U+03BC).
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    if (!leadingInt(s, v)) return invalid();
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      leadingFraction(s, f, scale);
      post = pl2 != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    // The unit runs up to the next digit or point, which splits "1h30m" into two rounds. A space
    // or sign in between becomes part of the unit and makes it unknown.
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    // Dividing the limit avoids overflowing the product on the next line.
    if (v > kMaxDur / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10, so half of 3.6e12 ns is added to v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDur) return invalid();
    }
    d += v;
    if (d > kMaxDur) return invalid();
  }
  // A magnitude of 2^63 is valid only when negative, hence the stricter test comes after this
  // return.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxDur - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

Duration Truncate(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  // The remainder takes the sign of d, so -7 with m = 5 gives -7 + 2 = -5.
  return d - d % m;
}

// Halves go away from zero: with m = 10, 15 becomes 20 and -15 becomes -20.
Duration Round(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  int64_t r = d.count() % m.count();
  int64_t mc = m.count();
  if (d.count() < 0) {
    r = -r;
    if (r + r < mc) return d + Duration(r);
    return d - Duration(mc - r);
  }
  if (r + r < mc) return d - Duration(r);
  return d + Duration(mc - r);
}

namespace {

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down, keeping doe in 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one.
  y += (m <= 2);
}

// Inverse of civilFromDays, with the same March-based years and eras.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Offset of local time from UTC at the given instant, in seconds.
int64_t localOffset(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return tmv.tm_gmtoff;
}

// Writes v as exactly n decimal digits (v >= 0, below 10^n).
char* putDigits(char* p, int64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// Every snapshot's instants go through here (several per JSON line), so no format strings. buf
// holds kRFC3339Max bytes.
size_t formatTimeUncached(char* buf, Time t, bool utc, bool frac) {
  if (t.IsZero()) {
    static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
    return kZero.copy(buf, kZero.size());
  }
  int64_t ns = t.UnixNano();
  int64_t sec = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
  int64_t nsec = ns - sec * 1'000'000'000;
  int64_t off = utc ? 0 : localOffset(sec);
  int64_t local = sec + off;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  char* p = buf;
  // Years outside four digits (never a stream's) keep the general formatting.
  p = y >= 0 && y <= 9999 ? putDigits(p, y, 4) : fmt::format_to(p, "{:04d}", y);
  *p++ = '-';
  p = putDigits(p, mo, 2);
  *p++ = '-';
  p = putDigits(p, d, 2);
  *p++ = 'T';
  p = putDigits(p, rem / 3600, 2);
  *p++ = ':';
  p = putDigits(p, (rem / 60) % 60, 2);
  *p++ = ':';
  p = putDigits(p, rem % 60, 2);
  if (frac && nsec != 0) {
    *p++ = '.';
    char* digits = p;
    p = putDigits(p, nsec, 9);
    while (p > digits && p[-1] == '0') p--;
  }
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    const int64_t a = off < 0 ? -off : off;
    p = putDigits(p, a / 3600, 2);
    *p++ = ':';
    p = putDigits(p, (a / 60) % 60, 2);
  }
  return static_cast<size_t>(p - buf);
}

// The last text made on this thread while a TimeTextMemo is alive.
struct timeMemo {
  int depth = 0;
  bool valid = false;
  Time t;
  bool utc = false, frac = false;
  char text[kRFC3339Max];
  size_t n = 0;
};
thread_local timeMemo tlMemo;

size_t formatTimeTo(std::span<char, kRFC3339Max> buf, Time t, bool utc, bool frac) {
  timeMemo& m = tlMemo;
  if (m.depth == 0) return formatTimeUncached(buf.data(), t, utc, frac);
  if (!m.valid || m.t != t || m.utc != utc || m.frac != frac) {
    m.n = formatTimeUncached(m.text, t, utc, frac);
    m.t = t;
    m.utc = utc;
    m.frac = frac;
    m.valid = true;
  }
  std::memcpy(buf.data(), m.text, m.n);
  return m.n;
}

std::string formatTime(Time t, bool utc, bool frac) {
  char buf[kRFC3339Max];
  return std::string(buf, formatTimeTo(buf, t, utc, frac));
}

bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t, bool utc) { return formatTime(t, utc, true); }
std::string FormatRFC3339Seconds(Time t, bool utc) { return formatTime(t, utc, false); }
size_t FormatRFC3339To(Time t, std::span<char, kRFC3339Max> out) {
  return formatTimeTo(out, t, false, true);
}

TimeTextMemo::TimeTextMemo() { tlMemo.depth++; }
TimeTextMemo::~TimeTextMemo() {
  if (--tlMemo.depth == 0) tlMemo.valid = false;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error("hora RFC 3339 inválida: " + Quote(s)); };
  int y, mo, d, h, mi, se;
  // The length test must come before s[4] is read; 20 is the 19 fixed characters plus at least one
  // for the zone.
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) ||
      s[7] != '-' || !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, h) || s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' ||
      !digitsAt(s, 17, 2, se)) {
    return bad();
  }
  // Second 60 is accepted for leap seconds and carries into the next minute in the sum below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // Weight of the next digit: ".25" adds 200000000 and 50000000. After nine digits it reaches 0,
    // so further ones are consumed without effect.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om)) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nsec == 0 && off == 0) {
    return Time();  // the zero instant round-trips
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The text shows local time, so the offset is subtracted: 12:00+02:00 is 10:00 UTC.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - off;
  return Time::FromUnix(sec, nsec);
}

}  // namespace sw
