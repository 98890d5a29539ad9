// How long the read loop rests after draining the socket, by stream rate.
#include <gtest/gtest.h>

#include "source/dgram/receiver.h"

namespace sw::source::dgram {
namespace {

// Feeds `perRead` datagrams per receive, `reads` receives spread evenly over one second, and
// returns the last pause.
Duration pauseAt(size_t perRead, int reads) {
  Coalescer c;
  MonoTime t{};
  t += kSecond;
  Duration last{};
  for (int i = 0; i < reads; ++i) {
    last = c.After(perRead, t);
    t += kSecond / reads;
  }
  return last;
}

TEST(Coalescer, PausesOnlyWhereItSavesWakeUps) {
  struct Case {
    const char* name;
    size_t perRead;
    int reads;  // per second
    Duration want;
  } cases[] = {
      {"before a rate is known", 1, 1, Duration(0)},
      {"slow stream: under two datagrams per longest pause", 1, 150, Duration(0)},
      {"10 Mbit/s: the longest pause caps 8 datagrams' time", 1, 950, 8'421'052ns},
      {"2.5 Mbit/s: capped at the longest pause", 1, 240, Coalescer::kMaxPause},
      {"fast stream: 8 datagrams take under the shortest pause", 4, 5000, Duration(0)},
      {"full batches: read on at once", kBatch, 100, Duration(0)},
  };
  for (const auto& c : cases) {
    Duration got = pauseAt(c.perRead, c.reads);
    if (c.want == Duration(0) || c.want == Coalescer::kMaxPause) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_NEAR(static_cast<double>(got.count()), static_cast<double>(c.want.count()), 1e5)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace sw::source::dgram
