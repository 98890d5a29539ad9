#include "rate/window.h"

#include <gtest/gtest.h>

namespace sw::rate {
namespace {

const Time t0 = Time::FromUnix(1'700'000'000);

TEST(Window, FirstObservationThenRate) {
  Window w(2s);
  auto r = w.Observe(t0, 0, 0);
  EXPECT_EQ(r.pps, 0);
  EXPECT_EQ(r.mbps, 0);
  // 1316000 bytes in one second are 10528000 bits, hence 10.528 Mbps.
  r = w.Observe(t0 + 1s, 1000, 1'316'000);
  EXPECT_DOUBLE_EQ(r.pps, 1000);
  EXPECT_DOUBLE_EQ(r.mbps, 10.528);
  // Same instant again: the rates do not change.
  r = w.Observe(t0 + 1s, 5000, 9'000'000);
  EXPECT_DOUBLE_EQ(r.pps, 1000);
  EXPECT_DOUBLE_EQ(r.mbps, 10.528);
}

TEST(Window, SlidesAndDecaysToZero) {
  Window w(2s);
  uint64_t pkts = 0;
  w.Observe(t0, 0, 0);
  Time now = t0;
  for (int i = 0; i < 8; i++) {
    now = now + 500ms;
    pkts += 50;
    auto r = w.Observe(now, pkts, pkts * 188);
    EXPECT_DOUBLE_EQ(r.pps, 100);
    if (i >= 3) {
      EXPECT_EQ(w.Buckets(), 4u);
      EXPECT_EQ(w.Covered(), 2s);
    }
  }
  // The input stops: zero-increment buckets push the old ones out.
  double expect[] = {75, 50, 25, 0};
  // Four buckets of 50 packets span 2 s. Each idle step replaces one: 150 / 2 = 75, then 50, 25
  // and 0.
  for (double e : expect) {
    now = now + 500ms;
    EXPECT_DOUBLE_EQ(w.Observe(now, pkts, pkts * 188).pps, e);
  }
}

TEST(Window, SetWindowTrimsAndRecomputes) {
  Window w(2s);
  w.Observe(t0, 0, 0);
  w.Observe(t0 + 1s, 100, 0);
  w.Observe(t0 + 2s, 300, 0);
  EXPECT_DOUBLE_EQ(w.Last().pps, 150);
  // Only the newest bucket fits: 300 - 100 = 200 packets in 1 s.
  w.SetWindow(1s);
  EXPECT_EQ(w.Buckets(), 1u);
  EXPECT_DOUBLE_EQ(w.Last().pps, 200);
  w.SetWindow(Duration(0));  // only the newest bucket remains
  EXPECT_EQ(w.Buckets(), 1u);
}

TEST(Window, BoundedTo256BucketsKeepingSums) {
  Window w(1h);
  w.Observe(t0, 0, 0);
  // 2 packets per millisecond; merging buckets must keep the full second covered.
  for (int i = 1; i <= 1000; i++) w.Observe(t0 + i * 1ms, static_cast<uint64_t>(i) * 2, 0);
  EXPECT_EQ(w.Buckets(), Window::kMaxBuckets);
  EXPECT_EQ(w.Covered(), 1s);
  EXPECT_DOUBLE_EQ(w.Last().pps, 2000);
}

// An idle window is left as it is tick after tick; the first data after any idle span, at a
// steady or a jittered interval, reads the rate over the full window of empty buckets.
TEST(Window, DataAfterALongIdleReadsOverTheWholeWindow) {
  struct Case {
    const char* name;
    Duration idle;
    Duration jitter;  // every other tick comes this much late
  } cases[] = {
      {"short", 3s, 0ms}, {"an hour", 1h, 0ms}, {"an hour, jittered", 1h, Duration(300'000)}};
  for (const Case& c : cases) {
    Window w(2s);
    w.Observe(t0, 100, 18'800);
    Time now = t0;
    int i = 0;
    for (; now - t0 < c.idle; i++) {
      now = t0 + (i + 1) * 500ms + (i % 2 ? c.jitter : 0ms);
      EXPECT_EQ(w.Observe(now, 100, 18'800).pps, 0) << c.name;
    }
    EXPECT_EQ(w.Buckets(), 4u) << c.name;
    EXPECT_NEAR(Seconds(w.Covered()), 2.0, 0.001) << c.name;
    now = t0 + (i + 1) * 500ms;
    auto r = w.Observe(now, 150, 18'800 + 50 * 188);
    // 50 packets over the 2 s the window covers (to within the jitter).
    EXPECT_NEAR(Seconds(w.Covered()), 2.0, 0.001) << c.name;
    EXPECT_DOUBLE_EQ(r.pps, 50 / Seconds(w.Covered())) << c.name;
    EXPECT_DOUBLE_EQ(r.mbps, 50.0 * 188 * 8 / Seconds(w.Covered()) / 1e6) << c.name;
    if (c.jitter.count() == 0) EXPECT_DOUBLE_EQ(r.pps, 25) << c.name;
  }
}

}  // namespace
}  // namespace sw::rate
