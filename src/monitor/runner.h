// Runner: watches one stream. The source's chunks go to the TS ring, the taps and the analyzer:
// on the source's own receive thread when it delivers directly (datagram sources on the receive
// pool), otherwise on a reader task that drains its queue. The ticker builds a Snapshot every
// interval, evaluates its Health and hands it to the agent's sink.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "monitor/health.h"
#include "monitor/snapshot.h"
#include "monitor/tap.h"
#include "monitor/ticker.h"
#include "source/source.h"
#include "ts/analyzer.h"

namespace sw::monitor {

// Brings the audio measurement of a stream (when there is one) up to date in last.
using AudioQuery = std::function<void(const std::string& sourceID, MediaAnswer<AudioStats>& last)>;
// Brings the picture check of a stream (when it is checked) up to date in last.
using VideoQuery = std::function<void(const std::string& sourceID, MediaAnswer<VideoStats>& last)>;

struct Options {
  std::string SourceID;
  std::string Name;
  std::string URI;
  Duration Interval{};       // 500ms when 0 or less
  Duration StallAfter{};     // 2s
  Duration StartupMargin{};  // 5s: silent since start for StallAfter plus this is an outage
  Duration RateWindow{};     // 2s
  Duration ErrorHold{};      // 30s
  Duration DegradeAfter{};   // 3s
  monitor::Thresholds Thresholds;
  int64_t CaptureBytes = 0;  // size of a fixed TS ring; 0 = none (unless Ring is set)
  RingPolicy Ring;           // a TS ring sized by time, when Ring.Max is above 0
  AudioQuery Audio;
  VideoQuery Video;
  // Runs the per-interval snapshots of many streams on one thread; without it the runner ticks
  // on its own task.
  std::shared_ptr<monitor::Ticker> Ticker;
};

// Options with the defaults applied.
Options WithDefaults(Options o);

class Runner {
 public:
  Runner(std::shared_ptr<source::StreamSource> src, std::shared_ptr<Sink> sink, Options o);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the stream until ctx ends: reader task, one snapshot per interval, then closes the
  // source and waits for the reader. Called once, on a task of the caller's.
  void RunOpened(const Context& ctx);

  // Starts the stream without any task of its own when the source delivers directly and a
  // shared Ticker runs the snapshots; false (nothing started) otherwise. Stop ends it.
  bool StartDirect();
  // Ends a stream started by StartDirect: removes its ticker entry, closes the source (after
  // which no chunk arrives), closes the taps. Idempotent. Never from the ticker or the source's
  // receive thread.
  void Stop();

  void UpdateThresholds(const Thresholds& th);
  void Rename(const std::string& name);

  // A live copy of the stream's chunks (see TapSet).
  TapSubscription Tap() { return taps_.Tap(); }
  // A consumer fed on the receive thread (see DirectTap); returns its removal.
  std::function<void()> Direct(std::shared_ptr<DirectTap> d) { return taps_.Direct(std::move(d)); }
  // The TS ring's content; empty when the runner has no ring.
  std::vector<uint8_t> Capture() const;
  // The ring's bytes from about `from` on (see TSRing::SnapshotSince).
  std::vector<uint8_t> CaptureSince(Time from) const;
  // Bytes the ring has allocated now.
  size_t RingCapacity() const { return ring_ ? ring_->Capacity() : 0; }

  // Builds and evaluates the snapshot at now (the ticker's work, without delivering it).
  Snapshot SnapshotAt(Time now);
  // The reader's per-chunk work; exposed so tests and benchmarks can drive it directly.
  void Consume(const source::Chunk& c);

  const Options& options() const { return opts_; }

 private:
  void start(Time now);
  void readLoop(const Context& readerCtx);
  // Has the source hand its chunks to Consume; false when it cannot.
  bool attach();
  Ticker::Fn tickFn(Time wall0, MonoTime mono0);
  Duration applyTraits();

  Options opts_;
  std::shared_ptr<source::StreamSource> src_;
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<ts::Analyzer> analyzer_;
  std::unique_ptr<TSRing> ring_;
  TapSet taps_;
  Evaluator eval_;

  Time startedAt_;
  std::atomic<bool> gotData_{false};
  mutable std::shared_mutex thMu_;
  Thresholds th_;
  mutable std::shared_mutex nmMu_;
  std::atomic<uint64_t> settingsGen_{1};  // moves on with every Rename and UpdateThresholds
  std::string nm_;
  source::SettlingStats* settling_;  // src_, when its statistics can settle
  Time wall0_;  // the instants that tickFn's scheduled instants start from
  MonoTime mono0_{};

  // Idle snapshots (ticker task only). While nothing has arrived, the analyzer's record never
  // changes: the first snapshot is kept and brought to each later instant in place, and one equal
  // to the previous one but for its times reuses that one's encoding with the times patched in.
  struct idleCache {
    std::optional<Snapshot> prev;  // the kept snapshot, with the never-fed analyzer's record
    RecentErrors tsErrors;         // that record's part of CumulativeErrors
    // The encoding of an earlier snapshot equal to prev but for its times.
    std::shared_ptr<const std::string> bytes;
    uint64_t hint = 0;  // where the times are in bytes (EncodingCache::BaseHint)
    bool takeBytes = false;  // prev is the snapshot being delivered
    bool settled = false;    // the analyzer's windows are idle: its advances are skipped
    Time skippedTo;          // the last skipped advance
    bool sourceSettled = false;  // the source's statistics stand still: they are not asked for
    Time sourceSkippedTo;        // the last skipped ask, on the clock the source reads
    // What prev holds was read at these versions (0: to be read again).
    uint64_t settingsSeen = 0, audioSeen = 0, videoSeen = 0, stateSeen = 0;
  };
  idleCache idle_;
  SlotTable slots_;  // the consumers' records of this stream, for its snapshots
  MediaAnswer<AudioStats> audio_;
  MediaAnswer<VideoStats> video_;
  void rememberIdle(const Snapshot& s, bool fed);
  // The snapshot at now, built afresh.
  Snapshot build(Time now);
  // While nothing has arrived and a snapshot is kept: that one, brought to now in place (marked
  // Unchanged when only its times moved). Null otherwise.
  Snapshot* idleSnapshot(Time now);
  // Hands the analyzer (and the source) the last skipped idle advance; from then on nothing is
  // skipped until the windows settle again. Before anything else reads or changes the windows.
  void catchUpIdle();
  // What the analyzer was last told (ticker task, and start before it).
  Duration appliedWindow_{-1};
  std::optional<Duration> appliedHint_;

  std::mutex stopMu_;
  Ticker::ID tickerID_ = 0;
  bool direct_ = false;  // started by StartDirect
  bool stopped_ = false;
};

inline std::shared_ptr<Runner> NewRunner(std::shared_ptr<source::StreamSource> src,
                                         std::shared_ptr<Sink> sink, Options o) {
  return std::make_shared<Runner>(std::move(src), std::move(sink), std::move(o));
}

}  // namespace sw::monitor
