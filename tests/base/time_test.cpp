#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace sw {
namespace {

TEST(FormatDuration, CompactUnitForm) {
  // Once a larger unit appears the smaller ones stay even when zero, as in 1h0m3s. INT64_MIN has a
  // magnitude one above INT64_MAX, so it cannot simply be negated before formatting.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {500ms, "500ms"},
      {2s, "2s"},
      {2300ms, "2.3s"},
      {63500ms, "1m3.5s"},
      {3603s, "1h0m3s"},
      {720h, "720h0m0s"},
      {Duration(1500), "1.5µs"},
      {Duration(1), "1ns"},
      {-1500ms, "-1.5s"},
      {Duration(1'000'001), "1.000001ms"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, AcceptsTheNotation) {
  // Units add up: 1h2m3.5s is 3600 + 120 + 3.5 seconds, or 3723500ms. A bare 0 is the one row
  // without a unit, and digits may be absent on one side of the point.
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"720h", 720h},
      {"2s", 2s},
      {"1.5s", 1500ms},
      {"-1.5h", -90min},
      {"+5m", 5min},
      {"0", Duration(0)},
      {"1h2m3.5s", 3723500ms},
      {"500ms", 500ms},
      {"10us", 10us},
      {"10µs", 10us},
      {"3ns", Duration(3)},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1m3.5s", 63500ms},
      {"0.000000001s", Duration(1)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ParseDuration, RejectsWithMessages) {
  // The last row has valid syntax but overflows: 64 bits of nanoseconds end near 2562047 hours.
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"10", "time: missing unit in duration \"10\""},
      {"abc", "time: invalid duration \"abc\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

TEST(Duration, TruncateAndRound) {
  EXPECT_EQ(Truncate(2345ms, 100ms), 2300ms);
  EXPECT_EQ(Truncate(Duration(1'999'999), 1ms), 1ms);
  // 2350 lies halfway between 2300 and 2400; ties go away from zero, so the negative case gives
  // -2400.
  EXPECT_EQ(Round(2350ms, 100ms), 2400ms);
  EXPECT_EQ(Round(-2350ms, 100ms), -2400ms);
  // A zero step leaves the value unchanged instead of dividing by zero.
  EXPECT_EQ(Truncate(5s, Duration(0)), 5s);
  EXPECT_EQ(Time::FromUnixNano(1'234'567'891).Truncate(1s), Time::FromUnix(1));
}

class TimeZoneTest : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again after it changes.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Runs even after a failed assertion, so a test's zone does not leak into the next one.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeZoneTest, RFC3339) {
  SetZone("UTC");
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339UTC(Time::FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339UTC(Time::FromUnix(1'700'000'000, 120'000'000)),
            "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339UTC(Time::FromUnix(1'700'000'000, 1)), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(FormatRFC3339UTC(Time::FromUnix(-1)), "1969-12-31T23:59:59Z");
  // POSIX zone strings count hours west of Greenwich, so CET-1 means UTC+1. The November time gets
  // +01:00 and the July one the summer offset, +02:00.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1'700'000'000, 500'000'000)),
            "2023-11-14T23:13:20.5+01:00");
  EXPECT_EQ(FormatRFC3339Seconds(Time::FromUnix(1'690'000'000, 500'000'000)),
            "2023-07-22T06:26:40+02:00");
  SetZone("<-0330>3:30");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(0)), "1969-12-31T20:30:00-03:30");
}

// Inside a memo's span each instant, zone form and precision gets its own text, the buffer form
// included; once the span ends a new time zone shows at once.
TEST_F(TimeZoneTest, MemoAnswersOnlyTheSameInstant) {
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const Time a = Time::FromUnix(1'700'000'000, 500'000'000), b = Time::FromUnix(1'690'000'000);
  const std::string aLocal = FormatRFC3339(a), aUTC = FormatRFC3339UTC(a),
                    aSec = FormatRFC3339Seconds(a), bLocal = FormatRFC3339(b);
  {
    TimeTextMemo memo;
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(FormatRFC3339(a), aLocal);
      EXPECT_EQ(FormatRFC3339(a), aLocal);
      EXPECT_EQ(FormatRFC3339UTC(a), aUTC);
      EXPECT_EQ(FormatRFC3339Seconds(a), aSec);
      EXPECT_EQ(FormatRFC3339(b), bLocal);
      char buf[kRFC3339Max];
      EXPECT_EQ(std::string(buf, FormatRFC3339To(a, buf)), aLocal);
      EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
    }
    EXPECT_EQ(FormatRFC3339(a), aLocal);
  }
  SetZone("UTC");
  EXPECT_EQ(FormatRFC3339(a), "2023-11-14T22:13:20.5Z");
}

TEST(RFC3339, ParseRoundTrip) {
  // The last time is before 1970 with a positive nanosecond part: 5 ns after 1969-12-30T23:59:59Z.
  for (Time t : {Time(), Time::FromUnix(1'700'000'000, 120'000'000), Time::FromUnix(-86401, 5)}) {
    auto r = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, t);
  }
  auto off = ParseRFC3339("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, Time::FromUnix(1'700'000'000, 500'000'000));
  for (const char* bad : {"", "2023-11-14", "2023-11-14T23:13:20", "2023-13-01T00:00:00Z",
                          "2023-11-14T23:13:20.Z", "2023-11-14T23:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace sw
