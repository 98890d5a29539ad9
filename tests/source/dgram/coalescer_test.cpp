// How long the read loop rests after draining the socket, by stream rate and burstiness.
#include <gtest/gtest.h>

#include <vector>

#include "source/dgram/receiver.h"

namespace sw::source::dgram {
namespace {

constexpr int64_t kDefaultRcvbuf = 212992;  // a common system default, as read back

// Feeds `perRead` datagrams per receive, `reads` receives spread evenly over one second, the
// datagrams of one receive stamped `spacing` apart; returns the last pause.
Duration pauseAt(size_t perRead, int reads, Duration spacing, int64_t rcvbuf = kDefaultRcvbuf) {
  Coalescer c(rcvbuf);
  MonoTime t{};
  t += kSecond;
  const Time start = Time::FromUnix(1'800'000'000);
  const Duration readEvery = kSecond / reads;
  Duration last{};
  std::vector<Time> stamps(perRead);
  for (int i = 0; i < reads; ++i) {
    for (size_t k = 0; k < perRead; ++k) {
      stamps[k] = start + readEvery * i + spacing * static_cast<int64_t>(k);
    }
    last = c.After(perRead, t, stamps);
    t += readEvery;
  }
  return last;
}

TEST(Coalescer, PausesOnlyWhereItSavesWakeUpsAndRisksNoOverflow) {
  struct Case {
    const char* name;
    size_t perRead;
    int reads;  // per second
    Duration spacing;
    int64_t rcvbuf;
    Duration want;  // 0, the longest pause, or about this much
  } cases[] = {
      {"before a rate is known", 1, 1, 0ns, kDefaultRcvbuf, 0ns},
      {"slow stream: under two datagrams per longest pause", 1, 150, 0ns, kDefaultRcvbuf, 0ns},
      {"10 Mbit/s: 8 datagrams' time", 1, 950, 0ns, kDefaultRcvbuf, 8'421'052ns},
      {"2.5 Mbit/s: capped at the longest pause", 1, 240, 0ns, kDefaultRcvbuf,
       Coalescer::kMaxPause},
      {"fast stream: 8 datagrams take under the shortest pause", 4, 5000, 50us, kDefaultRcvbuf,
       0ns},
      {"full batches: read on at once", kBatch, 100, 10us, kDefaultRcvbuf, 0ns},
      {"10 Mbit/s in short trains: pauses as usual", 5, 190, 10us, kDefaultRcvbuf, 8'421'052ns},
      // 52 datagrams of buffer: half of it is 26, less a train of 24.
      {"10 Mbit/s in trains of 24: a pause gathers 2 datagrams", 24, 40, 10us, kDefaultRcvbuf,
       2'083'333ns},
      {"10 Mbit/s in trains of 30: read as it arrives", 30, 32, 10us, kDefaultRcvbuf, 0ns},
      {"10 Mbit/s, small socket buffer: no room for a pause", 1, 950, 0ns, 4 * 4096, 0ns},
  };
  for (const auto& c : cases) {
    const Duration got = pauseAt(c.perRead, c.reads, c.spacing, c.rcvbuf);
    if (c.want == 0ns || c.want == Coalescer::kMaxPause) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_NEAR(static_cast<double>(got.count()), static_cast<double>(c.want.count()), 2e5)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace sw::source::dgram
