// The health judgement of one stream: what a runner remembers between intervals (error streaks,
// hysteresis of the jitter, bitrate and SRT conditions, grace after a reconnection) and the
// decision order that turns a Snapshot into a Health with its explanation. Time is always passed
// in, so the whole evaluation runs in tests without sleeping.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "monitor/snapshot.h"

namespace sw::monitor {

// Default of the start-up margin: a stream that has delivered nothing this long after the stall
// limit, counted from its start, is an outage (NO DATA or CONNECTING since start-up alarms).
constexpr Duration kStartupMargin = 5 * kSecond;
// Grace period after the first connection and after every reconnection.
constexpr Duration kReconnectGrace = 10 * kSecond;
// How long SRTUnrecovered stays after the last snapshot with the signature.
constexpr Duration kSRTUnrecoveredHold = 8 * kSecond;
// NAKs sent per second above which unanswered loss counts as the sender not repairing.
constexpr double kSRTNakRatePerSec = 20;

// Hysteresis of one condition: it becomes active after holding for enterAfter and clears after
// being absent for clearAfter.
struct condHold {
  Time overSince;
  Time clearAt;
  bool active = false;
  double val = 0;  // the value at the last over-threshold evaluation

  bool eval(Time now, bool over, Duration enterAfter, Duration clearAfter, double value);
  void reset() { *this = condHold{}; }
};

// The cumulative counters behind RecentErrors.
RecentErrors CumulativeErrors(const ts::Stats& st, const TapStats& taps);
// The same from the analyzer's part of it (CumulativeErrors(st, {})) and the taps.
RecentErrors CumulativeErrors(RecentErrors fromTS, const TapStats& taps);

class Evaluator {
 public:
  struct Timing {
    Duration Interval = 500 * kMillisecond;
    Duration StallAfter = 2 * kSecond;
    Duration ErrorHold = 30 * kSecond;
    Duration DegradeAfter = 3 * kSecond;
    Duration StartupMargin = kStartupMargin;
  };
  // What the evaluation may ask of the analyzer and the source.
  struct Hooks {
    // The source reconnected: forget continuity and timing history.
    std::function<void()> ResetTimebase;
    // Reads the source's traits, when it has them, applies their rate window and PSI hint to
    // the analyzer, and returns their stall hint (0 when none).
    std::function<Duration()> ApplyTraits;
  };

  Evaluator(Timing t, Hooks h) : t_(t), hooks_(std::move(h)) {}

  // Errors of the last ErrorHold, from the current cumulative counters.
  RecentErrors Recent(Time now, const RecentErrors& cumulative);
  // The SRT-unrecovered detector; runs every snapshot, whatever the health.
  bool SRTUnrecovered(Time now, const source::TransportStats& tr);
  // Health and detail of s (s.Thresholds are the thresholds in force, s.SRTUnrecovered is set).
  std::pair<Health, std::string> Evaluate(const Snapshot& s, Time now, bool gotData);
  // Evaluate for a stream that received nothing, with its detail as a view (of a constant text
  // or of s.Status.Detail) instead of a new string.
  std::pair<Health, std::string_view> EvaluateQuiet(const Snapshot& s, Time now);
  // Whether the last evaluation found the stream silent beyond the start-up grace (the stall
  // limit plus kStartupMargin since the runner started, no data at all).
  bool StartupOutage() const { return startupOutage_; }

 private:
  // The bookkeeping of every evaluation, and the verdicts that need no data: not connected, or
  // connected without data (gotData false). Nothing otherwise.
  std::optional<std::pair<Health, std::string_view>> early(const Snapshot& s, Time now,
                                                           bool gotData);
  struct srtCounters {
    uint64_t nak = 0;
    uint64_t retrans = 0;
    uint64_t loss = 0;
    Time at;
    bool valid = false;
  };

  Duration stallLimit();

  Timing t_;
  Hooks hooks_;
  Time lastErrAt_;
  Time errSince_;
  bool errStreakHard_ = false;
  condHold jitterHold_, srtBugHold_, lowMbpsHold_;
  condHold esStopHold_, esSlowHold_, mdiHold_;
  std::string esText_;  // detail of the last stopped or slow elementary stream
  uint64_t prevErrSum_ = 0;
  uint64_t prevHardErr_ = 0;
  // Analyzer totals at the previous evaluation, to tell an interval without packet sync.
  uint64_t prevTSBytes_ = 0;
  uint64_t prevDiscarded_ = 0;
  srtCounters srtPrev_;
  bool firstSample_ = true;
  bool everConnected_ = false;
  bool wasDisconnected_ = false;
  Time graceUntil_;
  bool startupOutage_ = false;
  Time lastTSErrAt_;
  std::deque<std::pair<Time, RecentErrors>> recentRing_;
};

}  // namespace sw::monitor
