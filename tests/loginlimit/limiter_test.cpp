#include "loginlimit/limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sw::loginlimit {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  Time now = Time::FromUnix(1'700'000'000);
  Clock fn() {
    return [this] { return now; };
  }
};

// One attempt from addr that fails; returns whether it started a lockout, or nullopt when the
// limiter refused it.
std::optional<bool> fail(Limiter& lim, const std::string& addr) {
  Permit p = lim.Begin(addr);
  if (!p) return std::nullopt;
  return p.Done(false);
}

TEST(Limiter, LockoutSequenceDoublesUpToTheCap) {
  FakeClock clk;
  Limiter lim(clk.fn());
  // Failures 1-5 are free.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(fail(lim, "a"), false) << i;
  }
  // The 6th starts the lockout (2 s); each failure after the previous lockout ended doubles it.
  const std::vector<int> delays = {2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900, 900};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i + 6);
    ASSERT_EQ(fail(lim, "a"), i == 0);
    Permit refused = lim.Begin("a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Wait(), delays[i] * kSecond);
    clk.now = clk.now + 1 * kSecond;
    if (delays[i] > 1) {
      EXPECT_EQ(lim.Begin("a").Wait(), (delays[i] - 1) * kSecond);
    }
    clk.now = clk.now + Duration((delays[i] - 1) * kSecond);
  }
  // Other addresses are not affected.
  EXPECT_TRUE(lim.Begin("b"));
}

TEST(Limiter, SuccessClearsAndThirtyQuietMinutesForget) {
  FakeClock clk;
  Limiter lim(clk.fn());
  for (int i = 0; i < 6; ++i) fail(lim, "a");
  EXPECT_FALSE(lim.Begin("a"));
  clk.now = clk.now + 2 * kSecond;
  {
    Permit p = lim.Begin("a");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p.Done(true));
  }
  EXPECT_EQ(lim.Tracked(), 0u);
  // Counted afresh: five more free failures.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(lim, "a"), false);
  // 30 minutes and a bit later the count restarts too.
  clk.now = clk.now + 30 * kMinute + 1 * kSecond;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(lim, "a"), false);
  EXPECT_EQ(fail(lim, "a"), true);
}

TEST(Limiter, TwoChecksAtOnceThenOneSecondWait) {
  FakeClock clk;
  Limiter lim(clk.fn());
  Permit p1 = lim.Begin("a");
  Permit p2 = lim.Begin("b");
  ASSERT_TRUE(p1);
  ASSERT_TRUE(p2);
  Permit p3 = lim.Begin("c");
  ASSERT_FALSE(p3);
  EXPECT_EQ(p3.Wait(), 1 * kSecond);
  // Done acts once: a second call neither frees a second slot nor records anything.
  EXPECT_FALSE(p1.Done(false));
  EXPECT_FALSE(p1.Done(false));
  Permit p4 = lim.Begin("c");
  EXPECT_TRUE(p4);
  EXPECT_FALSE(lim.Begin("d"));
  EXPECT_EQ(lim.Tracked(), 1u);
  // A permit dropped without Done gives its slot back and records nothing.
  { Permit gone = std::move(p2); }
  EXPECT_TRUE(lim.Begin("d"));
  EXPECT_EQ(lim.Tracked(), 1u);
}

TEST(Limiter, FullTableStillLimitsNewAddresses) {
  FakeClock clk;
  Limiter lim(clk.fn());
  for (size_t i = 0; i < kMaxAddresses; ++i) {
    fail(lim, "10.0." + std::to_string(i));
    clk.now = clk.now + kMillisecond;
  }
  ASSERT_EQ(lim.Tracked(), kMaxAddresses);
  // A full table makes room with the oldest record: a new address is still locked out.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(lim, "new"), false);
  EXPECT_EQ(fail(lim, "new"), true);
  EXPECT_FALSE(lim.Begin("new"));
  EXPECT_EQ(lim.Tracked(), kMaxAddresses);
  EXPECT_EQ(lim.Evicted(), 1u);
  // An address already tracked keeps counting.
  for (int i = 0; i < 4; ++i) fail(lim, "10.0.7");
  EXPECT_EQ(fail(lim, "10.0.7"), true);
  // Past 30 minutes the next failure sweeps the stale entries away.
  clk.now = clk.now + 31 * kMinute;
  fail(lim, "other");
  EXPECT_EQ(lim.Tracked(), 1u);
}

TEST(Limiter, RecordsAreKeyedByAddressAndUser) {
  FakeClock clk;
  Limiter lim(clk.fn());
  auto attempt = [&](const char* user, bool ok) -> std::optional<bool> {
    Permit p = lim.Begin("10.1.1.1", user);
    if (!p) return std::nullopt;
    return p.Done(ok);
  };
  // Five guesses against the admin, then the viewer logs in from the same address: the guesses
  // still count, and the sixth locks the admin out.
  for (int i = 0; i < 5; ++i) attempt("admin", false);
  EXPECT_EQ(attempt("guardia", true), false);
  EXPECT_EQ(attempt("admin", false), true);
  EXPECT_FALSE(lim.Begin("10.1.1.1", "admin"));
  // ... while the viewer's own name is not locked out by them, and the other way round.
  EXPECT_TRUE(lim.Begin("10.1.1.1", "guardia"));
  for (int i = 0; i < 6; ++i) attempt("guardia", false);
  EXPECT_FALSE(lim.Begin("10.1.1.1", "guardia"));
  clk.now = clk.now + 3 * kSecond;
  EXPECT_TRUE(lim.Begin("10.1.1.1", "admin"));
}

}  // namespace
}  // namespace sw::loginlimit
