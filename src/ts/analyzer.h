// The per-stream MPEG transport stream analyzer: packet alignment, continuity, PID accounting,
// PSI tables, TR 101 290 indicators, PCR/PTS timing, SCTE-35 cues and video parameter sets.
// Every method takes the analyzer's one mutex, so Feed (reader task) and Snapshot and the setters
// (ticker task) may run on different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/time.h"
#include "ts/packet.h"
#include "ts/stats.h"

namespace sw::ts {

class Analyzer {
 public:
  // Empty tables, PAT version -1, wall-clock timing, PAT/PMT limits 500 ms, PID limit 5 s, rate
  // window 0 until SetRateWindow.
  Analyzer();
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Consumes one received chunk; never fails.
  void Feed(std::span<const uint8_t> data, Time receivedAt);
  void Feed(std::string_view data, Time receivedAt) {
    Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
         receivedAt);
  }

  // Builds the stream's record at `now` and hands over the pending PTS samples.
  Stats Snapshot(Time now);
  // Moves the rate windows on to `now` as Snapshot would, without building the record: for a
  // caller that repeats an earlier record of a stream fed nothing since.
  // True when the windows are idle (see rate::Window::Idle) and no PID was ever seen: the
  // caller may then skip the further idle advances of a run, one interval apart, and hand
  // CatchUpIdle the last one's instant before anything else reads the windows.
  bool AdvanceIdle(Time now);
  void CatchUpIdle(Time at);

  // The source reported a gap (NoteDiscontinuity) or reconnected (ResetTimebase): continuity and
  // timing history are forgotten; counters, tables and alignment stay.
  void NoteDiscontinuity();
  void ResetTimebase();

  // Length of the whole-stream and per-PID rate windows, existing and future.
  void SetRateWindow(Duration window);
  // true: timing reference is the arrival wall clock; false: the stream's own PCR time.
  void SetWallclockJitter(bool on);
  // Stretches the PAT/PMT repetition and PID presence limits for sources that deliver in bursts.
  void SetPSIIntervalHint(Duration hint);

  struct State;  // defined in analyzer_state.h

 private:
  std::mutex mu_;
  std::unique_ptr<State> st_;
};

inline std::unique_ptr<Analyzer> NewAnalyzer() { return std::make_unique<Analyzer>(); }

}  // namespace sw::ts
