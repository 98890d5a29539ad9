// Sliding-window rate estimator: turns cumulative packet and byte counters, observed at irregular
// instants, into packets per second and megabits per second averaged over a span. It has no lock
// of its own: its owner serialises access.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/time.h"

namespace sw::rate {

class Window {
 public:
  static constexpr size_t kMaxBuckets = 256;

  explicit Window(Duration window = Duration(0)) : window_(window) {}

  struct Rates {
    double pps = 0;
    double mbps = 0;
  };

  // Feeds the cumulative counters at `now` and returns the rates over the window.
  Rates Observe(Time now, uint64_t packets, uint64_t bytes);
  // Changes the span, trims and recomputes the rates.
  void SetWindow(Duration d);

  // Nothing arrived over the whole window, kept in buckets of one length: another observation
  // with nothing new, that length after the last, changes nothing but the instant.
  bool Idle() const {
    return sumPkts_ == 0 && sumBytes_ == 0 && count_ > 0 && uniform_ == count_ &&
           sumDur_ >= window_;
  }
  // What a run of such observations leaves behind: the instant of the last. Only while Idle.
  void MoveIdleTo(Time at) { prevAt_ = at; }

  Duration window() const { return window_; }
  Rates Last() const { return {lastPPS_, lastMbps_}; }
  size_t Buckets() const { return count_; }
  Duration Covered() const { return sumDur_; }

 private:
  struct Bucket {
    Time end;
    Duration dur{};
    uint64_t pkts = 0;
    uint64_t bytes = 0;
  };
  static constexpr size_t kRing = kMaxBuckets + 1;

  // Bucket lengths this close count as the same (observations at a fixed interval, taken on
  // the wall clock).
  static constexpr Duration kSameLength = std::chrono::milliseconds(1);
  static bool near(Duration a, Duration b) { return a - b < kSameLength && b - a < kSameLength; }

  Bucket& at(size_t i) { return ring_[(head_ + i) % kRing]; }
  void popOldest();
  void trim();
  void recompute();

  // The figures an observation reads come first, on two cache lines; the ring follows.
  Duration window_;
  Time prevAt_;
  uint64_t prevPkts_ = 0;
  uint64_t prevBytes_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t uniform_ = 0;  // the newest buckets that share the newest one's duration
  Duration newest_{};   // the newest bucket's duration (kept here: an idle tick reads no bucket)
  Duration sumDur_{};
  uint64_t sumPkts_ = 0;
  uint64_t sumBytes_ = 0;
  double lastPPS_ = 0;
  double lastMbps_ = 0;
  std::array<Bucket, kRing> ring_{};
};

}  // namespace sw::rate
