// The shared ticker: entries fire repeatedly until removed, and removing a running entry waits
// for its run to return (so a runner never outlives a tick that uses it).
#include "monitor/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sw::monitor {
namespace {

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Ticker, EntriesFireUntilRemoved) {
  Ticker t;
  std::atomic<int> a{0}, b{0};
  const Ticker::ID ida = t.Add(MonoNow(), 5 * kMillisecond, [&] { ++a; });
  const Ticker::ID idb = t.Add(MonoNow() + 2 * kMillisecond, 5 * kMillisecond, [&] { ++b; });
  ASSERT_TRUE(eventually([&] { return a >= 3 && b >= 3; }));
  t.Remove(ida);
  const int frozen = a;
  const int bNow = b;
  ASSERT_TRUE(eventually([&] { return b >= bNow + 3; }));
  EXPECT_EQ(a, frozen);
  t.Remove(idb);
  t.Remove(idb);  // twice: nothing left to do
}

TEST(Ticker, RemoveWaitsForTheRunningEntry) {
  Ticker t;
  std::atomic<bool> started{false}, finished{false};
  const Ticker::ID id = t.Add(MonoNow(), kSecond, [&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  t.Remove(id);
  EXPECT_TRUE(finished);
}

TEST(Ticker, DestroyedWithEntriesLeft) {
  std::atomic<int> n{0};
  {
    Ticker t;
    t.Add(MonoNow(), kMillisecond, [&] { ++n; });
    ASSERT_TRUE(eventually([&] { return n > 0; }));
  }
  const int after = n;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(n, after);
}

}  // namespace
}  // namespace sw::monitor
