/*
 * Turns the tool's log lines into one stream's audio record and its silence events. Handle parses
 * a line and passes it to the loudness update, the silence tracking or the last-error text; Stats
 * copies the record and adds what depends on the moment of asking. Silence of the mix gives
 * events, while a single silent channel only shows in the record.
 */
#include "audio/measure.h"

#include <cmath>

#include "base/text.h"

namespace sw::audio {

namespace {
// Loudness compliance is judged only once the integration has had this long.
constexpr Duration kComplianceWarmup = 30 * kSecond;
}  // namespace

std::optional<SilenceEvent> Measurement::Handle(std::string_view line, Time now) {
  Line l = ParseLine(line);
  switch (l.kind) {
    case Line::Loudness:
      loudness(l.loudness, now);
      return std::nullopt;
    case Line::Silence:
      return silence(l.silence, now);
    case Line::Other:
      // Only the newest error line is kept; Stats shows it while no process runs.
      if (IsErrorLine(line)) lastErr_ = std::string(TrimSpace(line));
      return std::nullopt;
  }
  return std::nullopt;
}

void Measurement::loudness(const R128& r, Time now) {
  st_.HasLoudness = true;
  st_.LUFSMomentary = r.Momentary;
  st_.LUFSShortTerm = r.ShortTerm;
  st_.LUFSIntegrated = r.Integrated;
  st_.LoudnessRange = r.Range;
  st_.PeakDBFS = r.FramePeak;
  st_.TruePeakDBFS = r.TruePeak;
  // With a target of -23 and a tolerance of 1, an integrated -24.5 is off and -23.8 is not. The
  // warm-up restarts with each process, and a level of -60 or lower is not judged.
  st_.LoudnessOff = tolerance_ > 0 && now - startedAt_ > kComplianceWarmup && r.Integrated > -60 &&
                    std::fabs(r.Integrated - target_) > tolerance_;
  st_.Updated = now;
}

std::optional<SilenceEvent> Measurement::silence(const SilenceMark& m, Time now) {
  std::optional<SilenceEvent> ev;
  // A negative channel means the whole mix. There a repeated start, or an end without a start,
  // changes nothing, so starts and ends alternate.
  if (m.Channel >= 0) {
    if (m.Start) {
      silentChans_.insert(m.Channel);
    } else {
      silentChans_.erase(m.Channel);
    }
  } else if (m.Start && !silentMix_) {
    silentMix_ = true;
    // The tool reports a silence once it has lasted the hold.
    silentSince_ = now.Add(-hold_);
    ++st_.Silences;
    // The event carries the backdated start: with a hold of 2 s, a line read at second 10 gives
    // second 8.
    ev = SilenceEvent{id_, silentSince_, true, {}};
  } else if (!m.Start && silentMix_) {
    silentMix_ = false;
    // A duration the tool cannot have meant (infinite, negative) reads as none.
    double d = std::isfinite(m.Duration) && m.Duration > 0 && m.Duration < 1e9 ? m.Duration : 0;
    ev = SilenceEvent{id_, now, false, FromSeconds(d)};
  }
  st_.Silent = silentMix_;
  if (!silentMix_) st_.SilentSeconds = 0;
  return ev;
}

monitor::AudioStats Measurement::Stats(Time now) const {
  monitor::AudioStats a = st_;
  a.Measuring = running_;
  if (!running_) a.Detail = lastErr_;
  if (silentMix_) a.SilentSeconds = Seconds(now - silentSince_);
  if (!silentMix_ && !silentChans_.empty()) {
    a.MuteChannels.Fill().assign(silentChans_.begin(), silentChans_.end());
  }
  return a;
}

}  // namespace sw::audio
