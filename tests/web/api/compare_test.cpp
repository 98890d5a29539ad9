/*
 * Checks how two copies of one stream are compared, from the in-memory pieces up to the HTTP
 * routes. The first tests feed hand-made cues and PTS samples to spliceLog, ptsRing and
 * delayBetween, where exact results can be worked out on paper. The versus test then sends real
 * ffmpeg output through DelayRelay, so that the sources, TestSink, its tracker and /api/versus
 * have to agree on a known 300 ms delay. The last test puts a cue straight into the tracker and
 * reads it back through /api/scte35.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "support/net.h"
#include "web/api/harness.h"

namespace sw::web::api::testing {
namespace {

// Builds a snapshot with nothing but a source id and one cue as the latest. The arguments are what
// the log test varies to make cues count as equal or different; HasPTS is set even when pts is 0.
monitor::Snapshot cueSnapshot(const std::string& id, const std::string& cmd, uint32_t event,
                              double pts) {
  monitor::Snapshot s;
  s.SourceID = id;
  auto cue = std::make_shared<ts::SpliceEvent>();
  cue->Command = cmd;
  cue->EventID = event;
  cue->HasPTS = true;
  cue->PTSMs = pts;
  s.TS.SCTE35.Last = cue;
  return s;
}

TEST(SpliceLog, KeepsDistinctCuesAndEvictsTheOldest) {
  spliceLog log;
  EXPECT_FALSE(log.list("a").has_value());
  monitor::Snapshot empty;
  empty.SourceID = "a";
  log.observe(empty);
  EXPECT_FALSE(log.list("a").has_value()) << "no cue, no ring";

  // Three equal cues leave one entry, since the same latest cue can turn up in snapshot after
  // snapshot. The 1000.4 cue arrives after the one at 2000 and is still dropped, so a cue is
  // compared with the kept entries and not just with the newest. That leaves 7@1000, 8@1000 and
  // 7@2000.
  for (int i = 0; i < 3; i++) log.observe(cueSnapshot("a", "splice_insert", 7, 1000.2));
  log.observe(cueSnapshot("a", "splice_insert", 8, 1000.2));  // other event id
  log.observe(cueSnapshot("a", "splice_insert", 7, 2000));    // other PTS
  log.observe(cueSnapshot("a", "splice_insert", 7, 1000.4));  // same PTS once rounded
  ASSERT_EQ(log.list("a")->size(), 3u);

  // Ids 100 to 196 add 97 cues to the 3 already kept, which fills the log to exactly 100 with
  // nothing evicted yet.
  for (uint32_t i = 100; i < 197; i++) log.observe(cueSnapshot("a", "time_signal", i, 0));
  std::vector<ts::SpliceEvent> l = *log.list("a");
  ASSERT_EQ(l.size(), 100u);
  EXPECT_EQ(l.front().EventID, 7u);
  log.observe(cueSnapshot("a", "time_signal", 197, 0));  // the 101st evicts the oldest
  l = *log.list("a");
  ASSERT_EQ(l.size(), 100u);
  EXPECT_EQ(l.front().EventID, 8u);
  // An evicted cue leaves no memory behind: 7@1000 went out with the previous observe, so here it
  // is appended at the back instead of being dropped as a duplicate.
  log.observe(cueSnapshot("a", "splice_insert", 7, 1000.2));  // evicted, so new again
  EXPECT_EQ(log.list("a")->back().EventID, 7u);

  log.remove("a");
  EXPECT_FALSE(log.list("a").has_value());
}

// Pushes the {pts, arrival} pairs in the given order, through the same filter as live samples, so
// the ring may hold fewer than were listed.
ptsRing ringOf(std::vector<std::pair<double, int64_t>> v) {
  ptsRing r;
  for (auto [p, at] : v) r.push(p, at);
  return r;
}

TEST(PTSRing, PushIgnoresZeroAndRepeatsAndKeepsTheNewest) {
  // A repeat counts only against the sample just before it: {10, 4} is dropped after {10, 3},
  // while {10, 6} is kept because 20 came in between. Zero and negative PTS never enter, which
  // leaves arrivals 3, 5 and 6.
  ptsRing r = ringOf({{0, 1}, {-5, 2}, {10, 3}, {10, 4}, {20, 5}, {10, 6}});
  ASSERT_EQ(r.samples().size(), 3u);
  EXPECT_EQ(r.samples()[2].at, 6);
  for (int i = 1; i <= 6000; i++) r.push(100 + i, i);
  ASSERT_EQ(r.samples().size(), kMaxPTSSamples);
  // The pushes end at PTS 6100 and the ring keeps the newest 5400, so the oldest one left is 6100
  // - 5399 = 701.
  EXPECT_EQ(r.samples().front().pts, 100 + 6000 - 5399);
}

TEST(PTSRing, ArrivalOf) {
  // A ring with a wrap in it: 100, 200, 300, then 50, 150.
  ptsRing wrap = ringOf({{100, 1000}, {200, 2000}, {300, 3000}, {50, 4000}, {150, 5000}});
  // Between neighbours the arrival is a straight line: 150 lies halfway from 100@1000 to 200@2000
  // and gives 1500. For 100.00049 the line gives 1000.0049, returned as 1000. A PTS outside the
  // ring's ends gives no value rather than an extrapolated one.
  ptsRing flat = ringOf({{100, 1000}, {200, 2000}, {200.5, 2000}, {300, 7000}});
  struct Case {
    const char* name;
    const ptsRing& ring;
    double pts;
    std::optional<int64_t> want;
  };
  // With one sample there is no pair to interpolate between, so even its own PTS has no arrival.
  ptsRing one = ringOf({{100, 1000}});
  // In the wrapped ring 120 fits two stretches, 100 to 200 and 50 to 150; the earlier one wins,
  // giving 1200 and not 4700. The value 250 lies between two neighbours, yet it is refused because
  // the check against the first and last samples, 100 and 150, comes first.
  for (const Case& c : std::vector<Case>{
           {"one sample", one, 100, std::nullopt},
           {"first", flat, 100, 1000},
           {"interpolated", flat, 150, 1500},
           {"truncated", flat, 100.00049, 1000},
           {"last", flat, 300, 7000},
           {"below", flat, 99.9, std::nullopt},
           {"above", flat, 300.1, std::nullopt},
           {"inside the first stretch", wrap, 120, 1200},
           {"outside both ends", wrap, 250, std::nullopt},  // above the last sample's 150
           {"between the ends", wrap, 140, 1400},
       }) {
    EXPECT_EQ(c.ring.arrivalOf(c.pts), c.want) << c.name;
  }
}

// Two copies of a 40 ms PTS cadence, b received `delayMs` after a; a is also ahead in content.
std::pair<ptsRing, ptsRing> copies(int n, int64_t delayMs, double ptsBase = 5000,
                                   double otherBase = 5000) {
  // Arrivals are in nanoseconds and PTS in milliseconds, so one 40 ms step is 40'000'000 in the
  // first and 40.0 in the second. The second ring lacks the last sample, which puts its content
  // one frame behind.
  ptsRing a, b;
  for (int i = 0; i < n; i++) {
    int64_t at = int64_t{1'000'000'000} * 100 + i * int64_t{40'000'000};
    a.push(ptsBase + 40.0 * (i + 1), at);
    if (i + 1 < n) b.push(otherBase + 40.0 * (i + 1), at + delayMs * 1'000'000);
  }
  return {a, b};
}

TEST(DelayBetween, Cases) {
  auto [a, b] = copies(300, 250);
  Delay d = delayBetween(a, b);
  EXPECT_TRUE(d.measurable);
  EXPECT_TRUE(d.aAhead);
  EXPECT_NEAR(d.seconds, 0.250, 1e-9);
  // Swapping the arguments flips aAhead and leaves the seconds positive: the sign of the delay is
  // carried by the flag alone.
  d = delayBetween(b, a);
  EXPECT_FALSE(d.aAhead);
  EXPECT_NEAR(d.seconds, 0.250, 1e-9);

  // A tie counts as the first argument being ahead, which is what a stream compared with itself
  // reports.
  d = delayBetween(a, a);
  EXPECT_TRUE(d.measurable);
  EXPECT_TRUE(d.aAhead);
  EXPECT_EQ(d.seconds, 0);

  auto [x, y] = copies(100, 0, 5000, 900000);  // PTS ranges that never overlap
  EXPECT_FALSE(delayBetween(x, y).measurable);
  EXPECT_FALSE(delayBetween(ptsRing{}, a).measurable);
  EXPECT_FALSE(delayBetween(a, ptsRing{}).measurable);

  // The upper median: delays 10, 20 (even count) give 20 (with the bounds lifted: 4 matches).
  ptsRing p = ringOf({{100, 0}, {200, 1'000'000'000}});
  // The PTS of both rings are looked up in the other one, so the two delays appear twice: 10, 10,
  // 20, 20 ms. The upper middle element is 20; an average of the two middle ones would give 15.
  // DelayLimits has to be lowered here because the defaults ask for more than four matches.
  ptsRing q = ringOf({{100, 10'000'000}, {200, 1'020'000'000}});
  d = delayBetween(p, q, DelayLimits{1, 1.0});
  EXPECT_TRUE(d.measurable);
  EXPECT_TRUE(d.aAhead);
  EXPECT_NEAR(d.seconds, 0.020, 1e-9);
  EXPECT_FALSE(delayBetween(p, q).measurable) << "four matches are not enough";
}

// Video in decode order with B-frames (I P B B ...): each frame's PTS is matched to the other
// copy's own stamp for it, so a 0, 400 and 1000 ms delay reads exactly, with the right stream
// ahead and never a negative delay.
TEST(DelayBetween, ReorderedFramesReadExactly) {
  auto decodeOrder = [](int64_t delayMs) {
    ptsRing r;
    // Seven frames per group are pushed as 0, 3, 1, 2, 6, 4, 5, so PTS goes 1000, 1200, 1066.7,
    // 1133.3 and so on, stepping back inside each group. Interpolating over such a jump would give
    // an arrival between the wrong frames; an exact stamp in the other ring has to win.
    const int order[] = {0, 3, 1, 2, 6, 4, 5};  // presentation index of each decoded frame, per GOP
    int64_t at = int64_t{1'000'000'000} * 100 + delayMs * 1'000'000;
    for (int g = 0; g < 40; g++) {
      for (int k : order) {
        at += 66'000'000;
        r.push(1000 + (g * 7 + k) * 66.6667, at);
      }
    }
    return r;
  };
  for (int64_t ms : {0, 400, 1000}) {
    ptsRing a = decodeOrder(0);
    ptsRing b = decodeOrder(ms);
    Delay d = delayBetween(a, b);
    EXPECT_TRUE(d.measurable) << ms;
    EXPECT_TRUE(d.aAhead) << ms;
    EXPECT_NEAR(d.seconds, ms / 1000.0, 1e-6) << ms;
    d = delayBetween(b, a);
    // At 0 ms both orders are ties, so the first argument is ahead either way; with a real delay,
    // the swap must turn the flag to false.
    EXPECT_EQ(d.aAhead, ms == 0) << ms;
    EXPECT_NEAR(d.seconds, ms / 1000.0, 1e-6) << ms;
    EXPECT_GE(d.seconds, 0);
  }
}

// Two unrelated streams on one timebase match PTS values at random arrival times: the delays
// scatter and the pair is not called measurable.
TEST(DelayBetween, ScatteredMatchesAreNotMeasurable) {
  ptsRing a, b;
  // A fixed seed makes the jitter the same on every run, so the verdict cannot vary. The unsigned
  // product wraps by definition, and the shift leaves 31 bits, enough to cover the 400 ms range of
  // the modulo.
  uint64_t x = 12345;
  auto rnd = [&] { return (x = x * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int i = 0; i < 300; i++) {
    a.push(1000 + i * 40.0, int64_t{100'000'000'000} + i * int64_t{40'000'000});
    b.push(1000 + i * 40.0, int64_t{100'000'000'000} + i * int64_t{40'000'000} +
                                static_cast<int64_t>(rnd() % 400'000'000));
  }
  EXPECT_FALSE(delayBetween(a, b).measurable);
  // The same rings pass once the limits are relaxed, which shows that the refusal above comes from
  // the scatter and not from a lack of common PTS.
  EXPECT_TRUE(delayBetween(a, b, DelayLimits{20, 1.0}).measurable) << "a looser bound takes it";
}

// ---------------------------------------------------------------------------------------------
// Two real streams from one ffmpeg source, one path through a relay that holds every datagram
// for a fixed time.

class DelayRelay {
 public:
  // Takes datagrams on loopback port `in`, passes each to outA at once and to outB after delayB.
  // The threads start last, when the sockets and both destinations are ready for them. The bind is
  // checked with EXPECT because a gtest ASSERT returns from the function and cannot be used in a
  // constructor.
  DelayRelay(int in, int outA, int outB, Duration delayB) : delay_(delayB) {
    rx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(in));
    EXPECT_EQ(::bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a_ = a;
    a_.sin_port = htons(static_cast<uint16_t>(outA));
    b_ = a;
    b_.sin_port = htons(static_cast<uint16_t>(outB));
    rxThread_ = std::thread([this] { receive(); });
    txThread_ = std::thread([this] { sendLate(); });
  }
  // Both threads are joined before the sockets close, since they use the descriptors until they
  // see stop_. Datagrams still waiting in late_ are discarded.
  ~DelayRelay() {
    stop_ = true;
    rxThread_.join();
    txThread_.join();
    ::close(rx_);
    ::close(tx_);
  }

 private:
  void receive() {
    char buf[2048];
    while (!stop_) {
      pollfd p{rx_, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop can go without looking at stop_; a plain
      // blocking recv would hang the destructor once traffic ends.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(rx_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      ::sendto(tx_, buf, n, 0, reinterpret_cast<sockaddr*>(&a_), sizeof a_);
      // The lock is taken after the direct send, so a busy sendLate does not hold up the prompt
      // copy. The bytes are copied into a string because buf is reused by the next datagram.
      std::lock_guard lock(mu_);
      late_.push_back({MonoNow() + delay_, std::string(buf, n)});
    }
  }
  void sendLate() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mu_);
      // With one fixed delay the due times never decrease along the queue, so the front is the
      // earliest and the loop can stop at the first one not yet due. Polling every millisecond
      // adds little next to the 20 ms tolerance of the test.
      while (!late_.empty() && late_.front().first <= MonoNow()) {
        const std::string& d = late_.front().second;
        ::sendto(tx_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&b_), sizeof b_);
        late_.pop_front();
      }
    }
  }

  Duration delay_;
  int rx_ = -1, tx_ = -1;
  sockaddr_in a_{}, b_{};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::pair<MonoTime, std::string>> late_;
  std::thread rxThread_, txThread_;
};

// Argument list for a 25 fps test pattern sent as MPEG-TS over UDP. The -re flag paces it in real
// time, without which arrival times would say nothing about delay. The offset, in seconds, shifts
// the output timestamps, and pkt_size keeps datagrams well within the relay's 2048-byte buffer.
std::vector<std::string> ffmpegUDP(int port, const std::string& offset) {
  return {"ffmpeg",
          "-hide_banner",
          "-nostdin",
          "-loglevel",
          "error",
          "-re",
          "-f",
          "lavfi",
          "-i",
          "testsrc=size=160x90:rate=25",
          "-c:v",
          "mpeg2video",
          "-g",
          "25",
          "-b:v",
          "300k",
          "-output_ts_offset",
          offset,
          "-f",
          "mpegts",
          "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
}

TEST(Versus, MeasuresTheDelayOfADelayedCopy) {
  if (!sw::testing::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TempDir tmp;
  Agent a(tmp.path, false);
  a.Listen();
  int in = sw::testing::FreeUDPPort();
  std::string ua = UDPURL(), ub = UDPURL(), uc = UDPURL();
  // Takes the digits after the last colon, which works because these URLs are made without a
  // query.
  auto port = [](const std::string& u) { return std::stoi(u.substr(u.rfind(':') + 1)); };
  for (const std::string& u : {ua, ub, uc}) ASSERT_TRUE(a.mgr->Add(u, ""));
  // The sources and the relay exist before ffmpeg starts, so the first datagrams have somewhere to
  // go. Destruction runs in reverse: processes, relay, agent and finally the directory.
  DelayRelay relay(in, port(ua), port(ub), 300 * kMillisecond);
  sw::testing::Process src(ffmpegUDP(in, "0"));
  sw::testing::Process other(ffmpegUDP(port(uc), "10000"));  // same content, unrelated clock

  // Missing parameters and unknown streams first.
  EXPECT_EQ(a.Call("GET", "/api/versus?a=" + ua).body, "faltan los parámetros a y b\n");
  Reply r = a.Call("GET", "/api/versus?a=" + ua + "&b=udp://127.0.0.1:1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "alguno de los streams no está monitoreado\n");

  // Wait until the delayed copy has 150 samples that the other ring can bracket.
  Json v;
  ASSERT_TRUE(sw::testing::WaitUntil(
      [&] {
        // The sample count is checked first so the route is not called on a ring that is still
        // short. The last reply stays in v for the assertions below and for the failure message.
        std::optional<ptsRing> rb = a.sink->tracker.Ring(ub);
        if (!rb || rb->samples().size() < 200) return false;
        v = a.Call("GET", "/api/versus?a=" + ua + "&b=" + ub).json();
        return v.value("measurable", false);
      },
      90 * kSecond))
      << v.dump();
  EXPECT_EQ(v["a"], ua);
  EXPECT_EQ(v["b"], ub);
  EXPECT_EQ(v["ahead"], ua);
  EXPECT_EQ(v["behind"], ub);
  EXPECT_NEAR(v["delay_seconds"].get<double>(), 0.300, 0.020) << v["delay_seconds"];
  EXPECT_EQ(v["state"][ua]["SourceID"], ua);
  EXPECT_EQ(v["state"][ub]["SourceID"], ub);

  v = a.Call("GET", "/api/versus?a=" + ub + "&b=" + ub).json();
  EXPECT_EQ(v["measurable"], true);
  EXPECT_EQ(v["delay_seconds"], 0);

  ASSERT_TRUE(sw::testing::WaitUntil(
      [&] {
        std::optional<ptsRing> rc = a.sink->tracker.Ring(uc);
        return rc && rc->samples().size() > 50;
      },
      60 * kSecond));
  // An offset of 10000 s puts this stream's PTS ten million milliseconds away from the other's, so
  // the ranges do not meet. The reply then carries a note and omits delay_seconds, so a client
  // cannot mistake it for a delay of zero.
  v = a.Call("GET", "/api/versus?a=" + ua + "&b=" + uc).json();
  EXPECT_EQ(v["measurable"], false);
  EXPECT_EQ(v["note"], "sin PTS suficiente o timebases distintos (no alineables)");
  EXPECT_FALSE(v.contains("delay_seconds"));

  // Removal forgets the stream's ring.
  ASSERT_TRUE(a.mgr->Remove(uc));
  // Checked with no wait, so Remove must have reached the sink's RemoveSource, and through it the
  // tracker, by the time it returns.
  EXPECT_FALSE(a.sink->tracker.Ring(uc).has_value());
  EXPECT_EQ(a.Call("GET", "/api/versus?a=" + ua + "&b=" + uc).status, 404);
}

TEST(SCTE35Route, ListsCuesOfAStream) {
  TempDir tmp;
  Agent a(tmp.path, false);
  a.Listen();
  // Goes straight to the tracker, past the manager and TestSink::Update, so the route has to
  // answer from the tracker alone.
  a.sink->tracker.Observe(cueSnapshot("s1", "splice_insert", 42, 1500));
  Reply r = a.Call("GET", "/api/scte35");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "falta ?source=\n");
  r = a.Call("GET", "/api/scte35?source=other");
  // A stream with no cues gives null and not an empty array; clients have to accept both null and
  // a list.
  EXPECT_EQ(r.json(), Json::parse(R"j({"cues":null})j"));
  r = a.Call("GET", "/api/scte35?source=s1");
  EXPECT_EQ(r.type, "application/json; charset=utf-8");
  Json cue = r.json()["cues"][0];
  EXPECT_EQ(cue["Command"], "splice_insert");
  EXPECT_EQ(cue["EventID"], 42);
  EXPECT_EQ(cue["PTSMs"], 1500);
  // Fields the cue never set must still appear with their default values, so a reader can rely on
  // the keys.
  for (const char* k : {"OutOfNetwork", "Immediate", "Cancel", "Encrypted", "Descriptors", "At",
                        "HasPTS", "HasDuration", "DurationMs", "HasPreRoll", "PreRollMs"}) {
    EXPECT_TRUE(cue.contains(k)) << k;
  }
}

}  // namespace
}  // namespace sw::web::api::testing
