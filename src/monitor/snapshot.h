// What a stream's runner hands to the agent's consumers once per interval: the Snapshot with its
// evaluated Health, the thresholds and recent errors behind it, and the Sink interfaces that
// every consumer implements.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "monitor/slots.h"
#include "source/source.h"
#include "ts/stats.h"

namespace sw::monitor {

// The evaluated state of a stream. Values outside 0..5 print "UNKNOWN".
class Health {
 public:
  enum Value : int {
    Connecting = 0,
    NoData = 1,
    Receiving = 2,
    Stalled = 3,
    Degraded = 4,
    Down = 5,
  };

  constexpr Health() = default;
  constexpr Health(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  static constexpr Health FromInt(int v) {
    Health h;
    h.v_ = v;
    return h;
  }

  constexpr int value() const { return v_; }
  // "CONNECTING", "NO DATA", "RECEIVING", "STALLED", "DEGRADED", "DOWN" or "UNKNOWN".
  std::string_view String() const;
  // The signal is on air: RECEIVING or DEGRADED. Uptime and availability are built on it.
  constexpr bool Available() const { return v_ == Receiving || v_ == Degraded; }

  friend constexpr bool operator==(Health a, Health b) { return a.v_ == b.v_; }

 private:
  int v_ = Connecting;
};

// Per-stream limits; zero or less disables a check.
struct Thresholds {
  double PCRJitterMaxMs = 0;    // "pcr_jitter_max_ms"
  double CCRatePerSec = 0;      // "cc_rate_per_sec"
  double MinMbps = 0;           // "min_mbps"
  double SRTRetransMaxPct = 0;  // "srt_retrans_max_pct" (reads the older "srt_loss_max_pct")
  double HLSRatioMax = 0;       // "hls_ratio_max"
  double ESStoppedMs = 0;       // "es_stopped_ms": an audio/video PID without PES this long
  double MDIDFMaxMs = 0;        // "mdi_df_max_ms": MDI delay factor above this
  double GOPMax = 0;            // "gop_max": a video GOP longer than this many pictures (warning)

  bool operator==(const Thresholds&) const = default;
};
void to_json(Json& j, const Thresholds& t);
void from_json(const Json& j, Thresholds& t);

// Errors counted during the last ErrorHold.
struct RecentErrors {
  uint64_t SyncLosses = 0;          // "sync_losses"
  uint64_t CRCError = 0;            // "crc_error"
  uint64_t PCRDiscontinuity = 0;    // "pcr_discontinuity"
  uint64_t PCRRepetitionError = 0;  // "pcr_repetition"
  uint64_t PATError = 0;            // "pat_error"
  uint64_t PMTError = 0;            // "pmt_error"
  uint64_t CCTEI = 0;               // "cc_tei"
  uint64_t TapDropped = 0;          // "tap_dropped"

  bool operator==(const RecentErrors&) const = default;
};
void to_json(Json& j, const RecentErrors& r);

// Audio measurement of a stream, filled by the audio monitor.
struct AudioStats {
  bool Measuring = false;
  std::string Detail;
  bool Silent = false;
  double SilentSeconds = 0;
  uint64_t Silences = 0;
  List<int> MuteChannels;
  bool HasLoudness = false;
  double LUFSMomentary = 0;
  double LUFSShortTerm = 0;
  double LUFSIntegrated = 0;
  double LoudnessRange = 0;
  double PeakDBFS = 0;
  double TruePeakDBFS = 0;
  bool LoudnessOff = false;
  std::string Codec;
  Time Updated;
};
void to_json(Json& j, const AudioStats& a);

// Frozen and black pictures of a stream, filled by the video check (only for streams it checks).
struct VideoStats {
  bool Measuring = false;
  std::string Detail;
  bool Frozen = false;
  double FrozenSeconds = 0;
  uint64_t Freezes = 0;
  bool Black = false;
  double BlackSeconds = 0;
  uint64_t Blacks = 0;
  uint64_t KeyFrames = 0;  // key frames examined
  double Luma = 0;         // mean luma of the last one (0-255)
  double Difference = 0;   // its mean absolute difference from the one before
  std::string Codec;
  Time Updated;

  bool operator==(const VideoStats&) const = default;
};
void to_json(Json& j, const VideoStats& v);

// A media monitor's last answer for a stream, and the monitor's version it holds for (0: ask
// again every time, as a running measurement moves on by itself).
template <class S>
struct MediaAnswer {
  uint64_t Version = 0;
  std::optional<S> Value;
};

// Tap usage of a runner: open taps and what their full queues dropped.
struct TapStats {
  int Active = 0;
  uint64_t DroppedChunks = 0;
  uint64_t DroppedBytes = 0;

  bool operator==(const TapStats&) const = default;
};
void to_json(Json& j, const TapStats& t);

// Holds the one JSON encoding of a snapshot so that every consumer shares the same bytes. A copy
// starts empty: a copied snapshot may be changed, so it is encoded afresh.
class EncodingCache {
 public:
  EncodingCache() = default;
  EncodingCache(const EncodingCache&) {}
  EncodingCache& operator=(const EncodingCache&) {
    std::lock_guard lock(mu_);
    bytes_.reset();
    base_.reset();
    hint_.store(0, std::memory_order_relaxed);
    return *this;
  }

  // The cached bytes, or make() stored and returned. make may return null (encoding failed);
  // nothing is cached then.
  std::shared_ptr<const std::string> Get(
      const std::function<std::shared_ptr<const std::string>()>& make) const;
  // The cached bytes, null while nothing was encoded.
  std::shared_ptr<const std::string> Peek() const;

  // The encoding of an earlier snapshot of the same stream that differs from this one in At and
  // Uptime only (an idle stream's): the encoder may patch those two into it instead of encoding
  // everything again. Not copied with the snapshot.
  // hint: where an encoder found the times in this base before (NoteBaseHint), or 0.
  void SetBase(std::shared_ptr<const std::string> base, uint64_t hint = 0) {
    base_ = std::move(base);
    hint_.store(hint, std::memory_order_relaxed);
  }
  uint64_t BaseHint() const { return hint_.load(std::memory_order_relaxed); }
  // The encoder's note of where the times are in the base, for the stream's next snapshots.
  void NoteBaseHint(uint64_t hint) const { hint_.store(hint, std::memory_order_relaxed); }
  const std::shared_ptr<const std::string>& Base() const { return base_; }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const std::string> base_;
  mutable std::atomic<uint64_t> hint_{0};
};

// Everything known about one stream at one instant. Fields are written to JSON under their own
// names, in this order.
struct Snapshot {
  std::string SourceID;
  std::string Name;
  std::string URI;
  Time At;
  Duration Uptime{};
  monitor::Health Health;
  std::string HealthDetail;
  source::Status Status;
  source::TransportStats Transport;
  ts::Stats TS;
  TapStats Taps;
  AudioStats Audio;
  std::optional<VideoStats> Video;  // "Video", only for a stream whose pictures are checked
  bool SRTUnrecovered = false;
  monitor::Thresholds Thresholds;
  RecentErrors Recent;

  // Not part of the record: nothing has arrived since the runner started and the start-up grace
  // is over, so this CONNECTING or NO DATA is an outage for incidents, traps and the hub.
  bool NoDataOutage = false;

  // Not part of the record: the stream's previous snapshot was the same but for At and Uptime
  // (an idle stream's). Consumers that act only on changes can skip it; its times still move on.
  bool Unchanged = false;

  // Not part of the record: the shared encoding (see ui::MarshalSnapshot).
  EncodingCache Encoded;

  // Not part of the record: the stream's table of consumer records (see monitor::SlotMap), set
  // on the snapshots its runner delivers.
  SlotRef Slots;
};

// Every consumer of snapshots. Update is called from the ticker task of every stream, so it
// receives calls from many streams at once and guards its own state.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Update(const Snapshot& s) = 0;
};

// Optional: the stream was removed; forget it.
class SinkRemover {
 public:
  virtual ~SinkRemover() = default;
  virtual void RemoveSource(const std::string& sourceID) = 0;
};

// Optional: the stream was paused; keep what is useful but stop treating it as live.
class SinkPauser {
 public:
  virtual ~SinkPauser() = default;
  virtual void PauseSource(const std::string& sourceID) = 0;
};

// PauseSource when the sink can pause, else RemoveSource when it can remove, else nothing.
void PauseSink(Sink* sink, const std::string& sourceID);

}  // namespace sw::monitor

template <>
struct fmt::formatter<sw::monitor::Health> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(sw::monitor::Health h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.String(), ctx);
  }
};
