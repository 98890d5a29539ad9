#include "rate/window.h"

#include <algorithm>

namespace sw::rate {

Window::Rates Window::Observe(Time now, uint64_t packets, uint64_t bytes) {
  if (prevAt_.IsZero()) {
    prevAt_ = now;
    prevPkts_ = packets;
    prevBytes_ = bytes;
    return {0, 0};
  }
  Duration dt = now - prevAt_;
  if (dt.count() <= 0) return {lastPPS_, lastMbps_};
  uint64_t dp = packets - prevPkts_;
  uint64_t db = bytes - prevBytes_;
  prevAt_ = now;
  prevPkts_ = packets;
  prevBytes_ = bytes;
  // An idle window full of empty buckets of this length: appending one more and trimming would
  // drop just the oldest and leave the same durations (to within kSameLength each) and sums, so
  // the window stays as it is and only the instant moves. An idle stream costs no bucket work.
  const bool sameLength = count_ > 0 && near(newest_, dt);
  if (dp == 0 && db == 0 && sumPkts_ == 0 && sumBytes_ == 0 && sameLength && uniform_ == count_ &&
      sumDur_ >= window_) {
    return {lastPPS_, lastMbps_};
  }
  uniform_ = sameLength ? uniform_ + 1 : 1;
  newest_ = dt;
  ring_[(head_ + count_) % kRing] = Bucket{now, dt, dp, db};
  count_++;
  sumDur_ += dt;
  sumPkts_ += dp;
  sumBytes_ += db;
  trim();
  recompute();
  return {lastPPS_, lastMbps_};
}

void Window::SetWindow(Duration d) {
  window_ = d;
  trim();
  recompute();
}

void Window::popOldest() {
  Bucket& b = at(0);
  sumDur_ -= b.dur;
  sumPkts_ -= b.pkts;
  sumBytes_ -= b.bytes;
  head_ = (head_ + 1) % kRing;
  count_--;
  uniform_ = std::min(uniform_, count_);
}

void Window::trim() {
  while (count_ > 1 && sumDur_ - at(0).dur >= window_) popOldest();
  while (count_ > kMaxBuckets) {
    // Merge the oldest bucket into the next; the sums do not change.
    Bucket& oldest = at(0);
    Bucket& next = at(1);
    next.dur += oldest.dur;
    next.pkts += oldest.pkts;
    next.bytes += oldest.bytes;
    head_ = (head_ + 1) % kRing;
    count_--;
    // The merged bucket is the oldest now and no longer of the common length.
    uniform_ = std::min(uniform_, count_ - 1);
  }
}

void Window::recompute() {
  double s = Seconds(sumDur_);
  if (s <= 0) {
    lastPPS_ = 0;
    lastMbps_ = 0;
    return;
  }
  lastPPS_ = static_cast<double>(sumPkts_) / s;
  lastMbps_ = static_cast<double>(sumBytes_) * 8 / s / 1'000'000;
}

}  // namespace sw::rate
