#include "monitor/tap.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace sw::monitor {
namespace {

// Polls cond for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

source::Buffer bytesOf(size_t n, uint8_t fill) {
  return source::Buffer::FromVector(std::vector<uint8_t>(n, fill));
}

constexpr size_t MiB = 1024 * 1024;

TEST(TapTest, DeliversTheSameBytesInOrderAndClosesOnCancel) {
  TapSet set;
  TapSubscription sub = set.Tap();
  EXPECT_EQ(set.Stats().Active, 1);
  source::Buffer a = bytesOf(188, 1), b = bytesOf(376, 2);
  set.Fanout(a);
  set.Fanout(b);
  auto first = sub.Out->Recv();
  auto second = sub.Out->Recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data(), a.data());  // shared, not copied
  EXPECT_EQ(second->data(), b.data());

  sub.Cancel();
  EXPECT_FALSE(sub.Out->Recv().has_value());
  EXPECT_EQ(set.Stats().Active, 0);
  sub.Cancel();   // harmless
  set.Fanout(a);  // nothing left to push to
  EXPECT_EQ(set.Stats().DroppedChunks, 0u);
}

TEST(TapTest, FullQueueDropsAndCountsLargeChunkButQueuesLaterSmallOne) {
  TapSet set;
  TapSubscription sub = set.Tap();
  // Settle the pump: one chunk waiting in the output, one held by the pump, an empty queue.
  set.Fanout(bytesOf(MiB, 0));
  ASSERT_TRUE(eventually([&] { return sub.Out->Len() == 1; }));
  set.Fanout(bytesOf(MiB, 0));
  ASSERT_TRUE(eventually([&] { return set.QueuedBytes() == 0; }));

  for (int i = 0; i < 4; i++) set.Fanout(bytesOf(MiB, 1));
  EXPECT_EQ(set.QueuedBytes(), 4 * MiB);
  set.Fanout(bytesOf(MiB, 2));
  EXPECT_EQ(set.Stats().DroppedChunks, 1u);

  // The consumer takes one: 1 MiB of room. A larger chunk is dropped, a smaller later one kept.
  ASSERT_TRUE(sub.Out->Recv());
  ASSERT_TRUE(eventually([&] { return set.QueuedBytes() == 3 * MiB; }));
  set.Fanout(bytesOf(MiB + MiB / 2, 3));
  set.Fanout(bytesOf(MiB / 2, 4));
  TapStats st = set.Stats();
  EXPECT_EQ(st.DroppedChunks, 2u);
  EXPECT_EQ(st.DroppedBytes, MiB + MiB + MiB / 2);
  EXPECT_EQ(set.QueuedBytes(), 3 * MiB + MiB / 2);

  // Closing every tap (the reader ended) closes the consumer's queue.
  set.CloseAll();
  EXPECT_EQ(set.Stats().Active, 0);
  while (sub.Out->Recv()) {
  }
  EXPECT_TRUE(sub.Out->Closed());
  sub.Cancel();
}

TEST(TapTest, CancelAfterTheSetIsGone) {
  TapSubscription sub;
  {
    TapSet set;
    sub = set.Tap();
  }
  EXPECT_FALSE(sub.Out->Recv().has_value());
  sub.Cancel();
}

TEST(TSRingTest, WrapAround) {
  auto seq = [](size_t n, uint8_t start) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
    return v;
  };
  TSRing ring(1000);
  EXPECT_TRUE(ring.Snapshot().empty());
  std::vector<std::vector<uint8_t>> writes;
  for (int i = 0; i < 4; i++) writes.push_back(seq(300, static_cast<uint8_t>(i * 50)));
  for (int i = 0; i < 3; i++) ring.Write(writes[i]);
  EXPECT_EQ(ring.Snapshot().size(), 900u);
  ring.Write(writes[3]);
  std::vector<uint8_t> snap = ring.Snapshot();
  ASSERT_EQ(snap.size(), 1000u);
  // Starts with the last 100 bytes of the first write, ends with the fourth write.
  EXPECT_TRUE(std::equal(snap.begin(), snap.begin() + 100, writes[0].begin() + 200));
  EXPECT_TRUE(std::equal(snap.end() - 300, snap.end(), writes[3].begin()));

  TSRing exact(600);
  exact.Write(seq(300, 0));
  exact.Write(seq(300, 100));  // ends exactly at the end of the buffer
  EXPECT_EQ(exact.Snapshot().size(), 600u);
  EXPECT_EQ(exact.Snapshot().front(), 0);

  TSRing big(1000);
  big.Write(seq(200, 0));
  std::vector<uint8_t> huge = seq(5000, 7);
  big.Write(huge);
  EXPECT_EQ(big.Snapshot(), std::vector<uint8_t>(huge.end() - 1000, huge.end()));
}

// Feeds `seconds` of a stream at `bps` bytes per second in 100 ms chunks from t; each chunk's
// bytes are its index (mod 256) from `first`.
Time feed(TSRing& r, Time t, double bps, int seconds, int first = 0) {
  const size_t n = static_cast<size_t>(bps / 10);
  for (int i = 0; i < seconds * 10; i++) {
    r.Write(std::vector<uint8_t>(n, static_cast<uint8_t>(first + i)), t);
    t = t + 100 * kMillisecond;
  }
  return t;
}

TEST(TSRingTest, SizedByTimeAtTheMeasuredRateWithinBounds) {
  const RingPolicy p{8 * kSecond, 64 * 1024, 4 * MiB, 30 * kSecond};
  struct Case {
    double bps;
    size_t want;
  } cases[] = {
      {125000, 1000000},   // 1 Mbit/s: eight seconds of it
      {2000, 64 * 1024},   // a trickle: the minimum
      {1875000, 4 * MiB},  // 15 Mbit/s: the maximum
  };
  const Time t0 = Time::FromUnix(1700000000);
  for (const Case& c : cases) {
    TSRing r(p);
    EXPECT_EQ(r.Capacity(), 0u) << "nothing before the first byte";
    Time t = feed(r, t0, c.bps, 3);
    EXPECT_NEAR(static_cast<double>(r.Capacity()), static_cast<double>(c.want), c.want * 0.02)
        << c.bps;
    // The newest bytes, as many as it holds.
    t = feed(r, t, c.bps, 9);
    const size_t fed = 120 * static_cast<size_t>(c.bps / 10);
    EXPECT_EQ(r.Snapshot().size(), std::min(fed, r.Capacity()));
    EXPECT_EQ(r.Snapshot().back(), static_cast<uint8_t>(89));
  }

  // The rate falls from 15 to 1 Mbit/s: the ring shrinks and keeps its newest bytes.
  TSRing r(p);
  Time t = feed(r, t0, 1875000, 3);
  ASSERT_EQ(r.Capacity(), 4 * MiB);
  t = feed(r, t, 125000, 4, 100);
  EXPECT_NEAR(static_cast<double>(r.Capacity()), 1e6, 2e4);
  EXPECT_EQ(r.Snapshot().back(), static_cast<uint8_t>(139));

  // Idle: kept for 30 s, then freed; the stream comes back at the size it had.
  r.Trim(t + 20 * kSecond);
  EXPECT_GT(r.Capacity(), 0u);
  r.Trim(t + 31 * kSecond);
  EXPECT_EQ(r.Capacity(), 0u);
  EXPECT_TRUE(r.Snapshot().empty());
  r.Write(std::vector<uint8_t>(1000, 7), t + 40 * kSecond);
  EXPECT_NEAR(static_cast<double>(r.Capacity()), 1e6, 2e4);
  EXPECT_EQ(r.Snapshot(), std::vector<uint8_t>(1000, 7));
}

// A steady stream's measured rate wobbles by a percent or two from second to second. The ring
// must not be reallocated (and its bytes copied) for every new highest second: with a thousand
// streams that churn is a copy of every ring each second and a heap full of freed rings.
TEST(TSRingTest, SteadyStreamWithJitterIsNotReallocatedEverySecond) {
  const RingPolicy p{4 * kSecond, 256 * 1024, 64 * MiB, 30 * kSecond};
  TSRing r(p);
  Time t = Time::FromUnix(1700000000);
  uint32_t seed = 12345;
  int changes = 0;
  size_t cap = 0;
  for (int s = 0; s < 120; s++) {
    seed = seed * 1103515245 + 12345;
    // 1 Mbit/s within +-2 %.
    const double bps = 125000 * (0.98 + 0.04 * static_cast<double>((seed >> 16) % 1000) / 1000);
    t = feed(r, t, bps, 1);
    if (r.Capacity() != cap) {
      changes++;
      cap = r.Capacity();
    }
  }
  EXPECT_LE(changes, 3) << "allocated, sized once the rate is known, and then left alone";
  EXPECT_NEAR(static_cast<double>(cap), 4 * 125000, 4 * 125000 * 0.1);
}

TEST(TSRingTest, SnapshotSinceStartsAtTheMarkBeforeTheInstant) {
  TSRing r(RingPolicy{8 * kSecond, 1024, 4 * MiB, Duration(0)});
  const Time t0 = Time::FromUnix(1700000000);
  feed(r, t0, 125000, 6);
  const auto firstChunk = [&](Time from) {
    std::vector<uint8_t> s = r.SnapshotSince(from);
    return s.empty() ? -1 : static_cast<int>(s.front());
  };
  // From 4.0 s: the chunk of 4.0 s or one up to a quarter second before it.
  int c = firstChunk(t0 + 4 * kSecond);
  EXPECT_GE(c, 37);
  EXPECT_LE(c, 40);
  EXPECT_EQ(r.SnapshotSince(t0 + 4 * kSecond).back(), 59);
  // Before what the ring holds: all of it.
  EXPECT_EQ(r.SnapshotSince(t0 + -kHour), r.Snapshot());
  // After the last byte: at most the last quarter second.
  EXPECT_LE(r.SnapshotSince(t0 + kHour).size(), 3 * 12500u);
}

}  // namespace
}  // namespace sw::monitor
