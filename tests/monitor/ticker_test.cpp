// The shared ticker: entries fire repeatedly until removed, and removing a running entry waits
// for its run to return (so a runner never outlives a tick that uses it).
#include "monitor/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sw::monitor {
namespace {

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runners started a few milliseconds apart share the ticker's wake-ups: their start is moved
// back to the same 20 ms grid, wall and monotonic time together.
TEST(Ticker, StartsAlignOnTheGrid) {
  const Time wall = Time::FromUnix(1'700'000'000, 123'456'789);
  for (const Duration at : {Duration(0), Duration(1), 7 * kMillisecond, kTickGrid - Duration(1),
                            kTickGrid, 35 * kMillisecond, 3600 * kSecond + 3 * kMillisecond}) {
    SCOPED_TRACE(at.count());
    const MonoTime mono = MonoTime(at);
    const TickStart s = AlignedStart(wall, mono);
    EXPECT_EQ(s.Mono.time_since_epoch() % kTickGrid, Duration(0));
    EXPECT_LE(s.Mono, mono);
    EXPECT_LT(mono - s.Mono, kTickGrid);
    EXPECT_EQ(wall - s.Wall, mono - s.Mono);
  }
}

// Entries due together run as one batch, and the batch's end is told once, after the last of
// them and before the ticker waits again.
TEST(Ticker, BatchEndFollowsTheEntriesDueTogether) {
  Ticker t;
  std::mutex mu;
  std::vector<std::string> log;
  t.OnBatchEnd([&] {
    std::lock_guard lock(mu);
    log.push_back("end");
  });
  const MonoTime first = MonoNow() + 50 * kMillisecond;
  std::vector<Ticker::ID> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(t.Add(first, kSecond, [&, i](MonoTime) {
      std::lock_guard lock(mu);
      log.push_back(std::to_string(i));
    }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return log.size() >= 4;
  }));
  for (Ticker::ID id : ids) t.Remove(id);
  std::lock_guard lock(mu);
  EXPECT_EQ(log, (std::vector<std::string>{"0", "1", "2", "end"}));
}

TEST(Ticker, EntriesFireUntilRemoved) {
  Ticker t;
  std::atomic<int> a{0}, b{0};
  const Ticker::ID ida = t.Add(MonoNow(), 5 * kMillisecond, [&](MonoTime) { ++a; });
  const Ticker::ID idb =
      t.Add(MonoNow() + 2 * kMillisecond, 5 * kMillisecond, [&](MonoTime) { ++b; });
  ASSERT_TRUE(eventually([&] { return a >= 3 && b >= 3; }));
  t.Remove(ida);
  const int frozen = a;
  const int bNow = b;
  ASSERT_TRUE(eventually([&] { return b >= bNow + 3; }));
  EXPECT_EQ(a, frozen);
  t.Remove(idb);
  t.Remove(idb);  // twice: nothing left to do

  // An entry removed before its first run never fires, and the place it held in the queue
  // (earlier than the others') delays no one.
  std::atomic<int> early{0}, later{0};
  const Ticker::ID ide = t.Add(MonoNow() + 40 * kMillisecond, kSecond, [&](MonoTime) { ++early; });
  const Ticker::ID idl =
      t.Add(MonoNow() + 60 * kMillisecond, 5 * kMillisecond, [&](MonoTime) { ++later; });
  t.Remove(ide);
  ASSERT_TRUE(eventually([&] { return later >= 3; }));
  EXPECT_EQ(early, 0);
  t.Remove(idl);
}

TEST(Ticker, RemoveWaitsForTheRunningEntry) {
  Ticker t;
  std::atomic<bool> started{false}, finished{false};
  const Ticker::ID id = t.Add(MonoNow(), kSecond, [&](MonoTime) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  t.Remove(id);
  EXPECT_TRUE(finished);
}

// A run slower than its interval keeps the entry overdue; removal still gets through, and a
// neighbour still gets its turns meanwhile.
TEST(Ticker, OverdueEntryCanBeRemoved) {
  Ticker t;
  std::atomic<int> slow{0}, other{0};
  const Ticker::ID id = t.Add(MonoNow(), kMillisecond, [&](MonoTime) {
    ++slow;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  const Ticker::ID oid = t.Add(MonoNow(), 10 * kMillisecond, [&](MonoTime) { ++other; });
  ASSERT_TRUE(eventually([&] { return slow >= 5 && other >= 2; }));
  t.Remove(id);
  const int frozen = slow;
  const int otherNow = other;
  ASSERT_TRUE(eventually([&] { return other >= otherNow + 2; }));
  EXPECT_EQ(slow, frozen);
  t.Remove(oid);
}

// Runs are handed their scheduled instants, a whole number of intervals apart, and an interval
// at the clock's limit fires once instead of wrapping around into a busy loop.
TEST(Ticker, ScheduledInstantsAndHugeInterval) {
  Ticker t;
  std::mutex mu;
  std::vector<MonoTime> seen;
  const MonoTime first = MonoNow();
  const Duration iv = 7 * kMillisecond;
  const Ticker::ID id = t.Add(first, iv, [&](MonoTime at) {
    std::lock_guard lock(mu);
    seen.push_back(at);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 4;
  }));
  t.Remove(id);
  for (MonoTime at : seen) EXPECT_EQ((at - first) % iv, Duration(0));

  std::atomic<int> n{0};
  const Ticker::ID huge = t.Add(MonoNow(), Duration::max(), [&](MonoTime) { ++n; });
  ASSERT_TRUE(eventually([&] { return n > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(n, 1);
  t.Remove(huge);
}

TEST(Ticker, DestroyedWithEntriesLeft) {
  std::atomic<int> n{0};
  {
    Ticker t;
    t.Add(MonoNow(), kMillisecond, [&](MonoTime) { ++n; });
    ASSERT_TRUE(eventually([&] { return n > 0; }));
  }
  const int after = n;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(n, after);
}

}  // namespace
}  // namespace sw::monitor
