#include "video/detect.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace sw::video {

namespace {
// A jump between timestamps longer than this is a discontinuity, not time that passed.
constexpr double kMaxStepSec = 60;
}  // namespace

Limits WithDefaults(Limits l) {
  const Limits d;
  if (!(l.FreezeDiff > 0)) l.FreezeDiff = d.FreezeDiff;
  if (!(l.BlackLuma > 0)) l.BlackLuma = d.BlackLuma;
  if (l.FrozenAfter < kNanosecond) l.FrozenAfter = d.FrozenAfter;
  if (l.BlackAfter < kNanosecond) l.BlackAfter = d.BlackAfter;
  return l;
}

double MeanLuma(std::span<const uint8_t> px) {
  if (px.empty()) return 0;
  uint64_t sum = 0;
  for (uint8_t p : px) sum += p;
  return static_cast<double>(sum) / static_cast<double>(px.size());
}

double MeanAbsDiff(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || a.empty()) return std::numeric_limits<double>::infinity();
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<uint64_t>(std::abs(a[i] - b[i]));
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

Duration Detector::step(double pts, Time now) {
  double s = 0;
  if (!std::isnan(pts)) {
    if (lastPTS_) s = pts - *lastPTS_;
    lastPTS_ = pts;
  } else if (!lastAt_.IsZero()) {
    s = Seconds(now - lastAt_);
  }
  lastAt_ = now;
  // A repeated or earlier timestamp adds nothing: a picture frozen in time does not age.
  return s > 0 && s <= kMaxStepSec ? FromSeconds(s) : Duration(0);
}

std::vector<Change> Detector::Feed(std::span<const uint8_t> px, double pts, Time now) {
  std::vector<Change> out;
  ++frames_;
  const Duration d = step(pts, now);
  luma_ = MeanLuma(px);
  const double diff = MeanAbsDiff(prev_, px);
  diff_ = std::isfinite(diff) ? diff : 0;
  prev_.assign(px.begin(), px.end());

  // A black picture is reported as black, not also as frozen.
  const bool dark = luma_ < lim_.BlackLuma;
  const bool equal = !dark && diff < lim_.FreezeDiff;

  if (frozen_ && !equal) {
    frozen_ = false;
    out.push_back({Change::Frozen, false, now, now - frozenSince_});
  }
  if (black_ && !dark) {
    black_ = false;
    out.push_back({Change::Black, false, now, now - blackSince_});
  }
  equalFor_ = equal ? equalFor_ + d : Duration(0);
  // Darkness starts at the first dark frame; an unchanged picture at the frame before it.
  darkFor_ = dark && wasDark_ ? darkFor_ + d : Duration(0);
  wasDark_ = dark;
  if (!frozen_ && equal && equalFor_ >= lim_.FrozenAfter) {
    frozen_ = true;
    frozenSince_ = now.Add(-equalFor_);
    ++freezes_;
    out.push_back({Change::Frozen, true, frozenSince_, {}});
  }
  if (!black_ && dark && darkFor_ >= lim_.BlackAfter) {
    black_ = true;
    blackSince_ = now.Add(-darkFor_);
    ++blacks_;
    out.push_back({Change::Black, true, blackSince_, {}});
  }
  return out;
}

std::optional<double> ShowinfoPTS(std::string_view line) {
  if (line.find("Parsed_showinfo") == std::string_view::npos) return std::nullopt;
  if (line.find(" n:") == std::string_view::npos) return std::nullopt;
  const size_t at = line.find("pts_time:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 9);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string num(rest.substr(0, rest.find(' ')));
  char* end = nullptr;
  const double v = std::strtod(num.c_str(), &end);
  // "NOPTS" and the like: still a frame, without a time.
  if (num.empty() || end != num.c_str() + num.size() || !std::isfinite(v)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return v;
}

}  // namespace sw::video
