/*
 * Each observation stores the counters' increase since the previous one as a bucket in a ring, and
 * the rates are the running sums divided by the buckets' total duration. Observe appends, trims
 * and recomputes; SetWindow repeats the last two steps.
 */
#include "rate/window.h"

namespace sw::rate {

Window::Rates Window::Observe(Time now, uint64_t packets, uint64_t bytes) {
  if (prevAt_.IsZero()) {
    prevAt_ = now;
    prevPkts_ = packets;
    prevBytes_ = bytes;
    return {0, 0};
  }
  Duration dt = now - prevAt_;
  // The baseline stays where it was, so this increase is counted by the next observation with a
  // later time.
  if (dt.count() <= 0) return {lastPPS_, lastMbps_};
  uint64_t dp = packets - prevPkts_;
  uint64_t db = bytes - prevBytes_;
  prevAt_ = now;
  prevPkts_ = packets;
  prevBytes_ = bytes;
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
}

// With a 10 s window and 4 s buckets three stay (12 s), since dropping one would leave 8 s.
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
