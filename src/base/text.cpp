/*
 * Makes text printable or valid UTF-8, prints doubles, parses integers and compares or trims
 * strings. The escaping functions and ToValidUTF8 rely on decodeRune to judge each sequence; on a
 * result of 0 they consume one byte and try again at the next, so their loops keep advancing.
 * FormatFloat and FormatFloatG lay out the digits and exponent from shortestDigits. Case folding
 * and trimming treat ASCII bytes only, whatever the locale.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace sw {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n;
  uint32_t min;
  // The lead byte fixes the length, its payload bits and the smallest value that length may
  // encode. A stray continuation byte matches no pattern and is refused.
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    r = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    r = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    r = b & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode: C0 AF decodes to 0x2F, below the
  // two-byte minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

namespace {

// Appends s with control characters, invalid bytes and invisible format characters escaped; with
// quoted, also the quotes and backslashes of the "%q" form.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        // Unquoted, a backslash stays single, so a literal \n in the input and an escaped newline
        // look alike in the output.
        out += quoted ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // One replacement per refused byte: a text ending in the cut sequence E2 82 gets two.
      out += "\uFFFD";
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string EscapeControl(std::string_view s) {
  // Most texts are plain ASCII without control characters: returned as they are.
  bool plain = true;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up need decoding before they can be judged, so they leave the fast path even
    // when they form ordinary letters.
    if (b < 0x20 || b >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  appendEscaped(out, s, false);
  return out;
}

namespace {

// Shortest round-trip digits of |v| and its decimal exponent: v = 0.d1d2d3... * 10^dp.
void shortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // std::from_chars accepts a minus but no plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form has one digit before the point, this form none: 1500 is 1.5e+03, giving digits
  // "15" and dp 4.
  dp = exp10 + 1;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return special(v);
  // Zero is handled apart, and signbit is needed because -0.0 compares equal to 0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string d;
  int dp;
  shortestDigits(v, d, dp);
  std::string out = v < 0 ? "-" : "";
  int nd = static_cast<int>(d.size());
  // Three layouts by the place of the point: "25" with dp -2 gives 0.0025, "15" with dp 4 gives
  // 1500, and "125" with dp 2 gives 12.5.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d;
  } else if (dp >= nd) {
    out += d;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += d.substr(0, static_cast<size_t>(dp));
    out.push_back('.');
    out += d.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string d;
  int dp;
  shortestDigits(v, d, dp);
  int exp = dp - 1;
  // Exponents from -4 to 5 print plainly: 0.0001 stays as it is, 0.00001 becomes 1e-05 and 1000000
  // becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    std::string out = v < 0 ? "-" : "";
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back('.');
      out += d.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  return FormatFloat(v);
}

std::string FormatFixed(double v, int decimals) {
  if (!std::isfinite(v)) return special(v);
  return fmt::format("{:.{}f}", v, decimals);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would pass as -5 once the plus is gone.
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed and fit: "12x" stops early and 9223372036854775808 overflows,
  // so both give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps to the length of s, so a shorter s simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size check must come first, or the unsigned subtraction would wrap.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's text and must not outlive it.
  return s;
}

}  // namespace sw
