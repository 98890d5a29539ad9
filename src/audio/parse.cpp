/*
 * Reads single log lines of the tool into loudness figures or silence marks, keeping no state
 * between calls. ParseLine checks the filter prefix, cuts it off, collects the key and number
 * pairs of the rest and lets the keys present decide the kind. A line it does not recognise comes
 * back as a default Line; IsErrorLine is a separate test on the raw text.
 */
#include "audio/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace sw::audio {

namespace {

std::optional<double> number(std::string_view tok) {
  // from_chars reads "inf", "-inf" and "nan" as such; the whole token must be the number.
  double v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // A partial match is refused: "12dB" gives nothing rather than 12.
  if (ec != std::errc() || p != tok.data() + tok.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "key:value" or "key:" followed by the value as the next token.
std::map<std::string_view, double> keys(std::string_view body) {
  // The keys are views into the line, so the map must not outlive the text it was read from.
  std::map<std::string_view, double> kv;
  std::vector<std::string_view> toks = tokens(body);
  for (size_t i = 0; i < toks.size(); ++i) {
    // For example "t: 1.5 M:-23.1 LUFS" gives t=1.5 and M=-23.1; LUFS has no colon and is skipped.
    size_t c = toks[i].find(':');
    if (c == std::string_view::npos || c == 0) continue;
    std::string_view key = toks[i].substr(0, c);
    std::string_view val = toks[i].substr(c + 1);
    std::optional<double> v;
    if (!val.empty()) {
      v = number(val);
    } else if (i + 1 < toks.size()) {
      v = number(toks[i + 1]);
      // The next token is consumed only if it was a number. In "M: S:-24" M gets no entry, and S
      // is still read as -24.
      if (v) ++i;
    }
    if (v) kv[key] = *v;
  }
  return kv;
}

// The filters log under a "[Parsed_<filter>_<n> @ 0x...]" prefix; the silencedetect of the
// ffmpeg 5 series logs under its own "[silencedetect @ 0x...]" instead.
bool measurementPrefix(std::string_view line) {
  return line.starts_with("[Parsed_") || line.starts_with("[silencedetect ");
}

}  // namespace

double ClampLevel(double v) {
  // Minus infinity is caught here with the low values, so the infinity test below only meets the
  // positive one, which becomes 0.
  if (std::isnan(v) || v < -120) return -120;
  if (std::isinf(v)) return 0;
  return v;
}

Line ParseLine(std::string_view line) {
  Line out;
  if (line.size() <= 7 || !measurementPrefix(line)) return out;
  size_t b = line.find("] ");
  if (b == std::string_view::npos) return out;
  std::map<std::string_view, double> kv = keys(TrimSpace(line.substr(b + 2)));
  auto get = [&](std::string_view k) {
    auto it = kv.find(k);
    return it == kv.end() ? 0.0 : it->second;
  };
  // Both keys are required to take a line as loudness; other figures missing from it read as 0.
  if (kv.contains("t") && kv.contains("M")) {
    out.kind = Line::Loudness;
    out.loudness =
        R128{get("t"),   ClampLevel(get("M")),    ClampLevel(get("S")),  ClampLevel(get("I")),
             get("LRA"), ClampLevel(get("FTPK")), ClampLevel(get("TPK"))};
    return out;
  }
  bool start = kv.contains("silence_start");
  if (start || kv.contains("silence_end")) {
    out.kind = Line::Silence;
    SilenceMark& m = out.silence;
    double ch = get("channel");
    // Converting a double outside the range of int is undefined, hence the bounds; a value that
    // fails them leaves m.Channel at its default.
    if (kv.contains("channel") && std::isfinite(ch) && std::fabs(ch) < 1e6) {
      m.Channel = static_cast<int>(std::trunc(ch));
    }
    m.Start = start;
    if (start) {
      m.At = get("silence_start");
    } else {
      // "silence_end: 12.5 | silence_duration: 3.2" gives At 12.5 and Duration 3.2; the bar is
      // skipped for want of a colon.
      m.At = get("silence_end");
      m.Duration = get("silence_duration");
    }
  }
  return out;
}

bool IsErrorLine(std::string_view line) {
  // The search is case-sensitive, which is why both spellings of error are listed; a match
  // anywhere in the line counts.
  for (std::string_view w : {"Error", "error", "Invalid", "Failed", "No such", "Unable"}) {
    if (line.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace sw::audio
