#include "monitor/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/fake_source.h"

namespace sw::monitor {
namespace {

using testing::FakeSource;

// n TS packets on one PID with consecutive continuity counters starting at cc.
std::string packets(int n, uint16_t pid, int cc) {
  std::string out;
  for (int i = 0; i < n; i++) {
    std::string p(188, '\xff');
    p[0] = 0x47;
    p[1] = static_cast<char>((pid >> 8) & 0x1f);
    p[2] = static_cast<char>(pid & 0xff);
    p[3] = static_cast<char>(0x10 | ((cc + i) & 0x0f));
    out += p;
  }
  return out;
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class RecordingSink : public Sink {
 public:
  void Update(const Snapshot& s) override {
    std::lock_guard lock(mu);
    last = s;
    count++;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  Snapshot last;
  int count = 0;
};

// A runner of an opened fake source on udp://:5000 that delivers to no sink.
std::pair<std::shared_ptr<FakeSource>, std::shared_ptr<Runner>> unsunkRunner() {
  auto src = std::make_shared<FakeSource>();
  EXPECT_TRUE(src->Open(Context::Background()));
  Options o;
  o.SourceID = o.URI = "udp://:5000";
  return {src, NewRunner(src, nullptr, o)};
}

TEST(RunnerTest, ReaderFeedsAnalyzerRingAndTaps) {
  auto src = std::make_shared<FakeSource>();
  ASSERT_TRUE(src->Open(Context::Background()));
  Options o;
  o.SourceID = o.URI = "udp://:5000";
  o.CaptureBytes = 188 * 10;
  auto r = NewRunner(src, nullptr, o);

  const Time t0 = Time::FromUnix(1'700'000'000);
  Snapshot s = r->SnapshotAt(t0);
  EXPECT_EQ(s.Health, Health::NoData);
  EXPECT_EQ(s.HealthDetail, "conectado, sin datos recibidos");

  TapSubscription tap = r->Tap();
  const std::string data = packets(7, 0x100, 0);
  source::Chunk c{source::Buffer::Copy(data), t0 + 100ms, false};
  r->Consume(c);
  auto got = tap.Out->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), c.Data.data());

  src->Push("", t0 + 100ms);  // only to set LastPacketAt in the fake's statistics
  s = r->SnapshotAt(t0 + 500ms);
  EXPECT_EQ(s.Health, Health::Receiving);
  EXPECT_EQ(s.TS.TotalPackets, 7u);
  EXPECT_EQ(s.Taps.Active, 1);
  EXPECT_EQ(s.Uptime, 500ms);
  std::vector<uint8_t> ring = r->Capture();
  EXPECT_EQ(std::string(ring.begin(), ring.end()), data);

  r->Rename("Canal 7");
  Thresholds th;
  th.MinMbps = 3;
  r->UpdateThresholds(th);
  s = r->SnapshotAt(t0 + 1s);
  EXPECT_EQ(s.Name, "Canal 7");
  EXPECT_EQ(s.Thresholds, th);
  tap.Cancel();
}

// An idle stream's snapshots repeat the analyzer's kept record with the times moved on; one that
// starts receiving after an hour of them reports exact counters and rates from its first packet.
TEST(RunnerTest, FirstPacketAfterALongIdleIsExact) {
  auto [src, r] = unsunkRunner();
  const Time t0 = Time::FromUnix(1'700'000'000);
  Snapshot s;
  Duration t{};
  for (; t <= 1h; t += 500ms) s = r->SnapshotAt(t0 + t);
  EXPECT_EQ(s.At, t0 + 1h);
  EXPECT_EQ(s.Uptime, 1h);
  EXPECT_EQ(s.Health, Health::NoData);
  EXPECT_TRUE(s.NoDataOutage);
  EXPECT_EQ(s.TS.TotalPackets, 0u);
  EXPECT_EQ(s.TS.MbpsTotal, 0);

  // 70 packets arrive within the next interval.
  r->Consume({source::Buffer::Copy(packets(70, 0x100, 0)), t0 + (t - 100ms), false});
  src->Push("", t0 + (t - 100ms));
  s = r->SnapshotAt(t0 + t);
  EXPECT_EQ(s.Health, Health::Receiving);
  EXPECT_FALSE(s.NoDataOutage);
  EXPECT_EQ(s.TS.TotalPackets, 70u);
  ASSERT_EQ(s.TS.PIDs.size(), 1u);
  EXPECT_EQ((*s.TS.PIDs.items)[0].Packets, 70u);
  // Over the last interval alone (no rate window was set), as if every idle snapshot had been
  // taken afresh: 70 × 188 bytes in 0.5 s.
  EXPECT_DOUBLE_EQ(s.TS.MbpsTotal, 70.0 * 188 * 8 / 0.5 / 1e6);
}

// A source whose statistics settle (as a socket source's do): the runner stops asking for them
// while nothing arrives, and hands the source the last skipped instant before it asks again.
class SettlingSource : public FakeSource, public source::SettlingStats {
 public:
  source::TransportStats Stats() override {
    statsAsked++;
    return FakeSource::Stats();
  }
  bool StatsSettled() override { return settled; }
  void CatchUpIdle(Time at) override {
    caughtUpAt = at;
    askedBeforeCatchUp = statsAsked;
  }
  bool settled = false;
  int statsAsked = 0;
  Time caughtUpAt;
  int askedBeforeCatchUp = -1;
};

TEST(RunnerTest, SettledSourceStatisticsAreNotAskedWhileIdle) {
  auto src = std::make_shared<SettlingSource>();
  ASSERT_TRUE(src->Open(Context::Background()));
  Options o;
  o.SourceID = o.URI = "udp://:5000";
  auto r = NewRunner(src, nullptr, o);
  const Time t0 = Time::FromUnix(1'700'000'000);
  Time t = t0;
  auto next = [&] {
    t = t + 500ms;
    return r->SnapshotAt(t);
  };
  for (int i = 0; i < 30; i++) next();  // past the start-up grace
  EXPECT_EQ(src->statsAsked, 30);        // not settled: asked every time
  src->settled = true;
  next();
  const int asked = src->statsAsked;
  const Time beforeSkips = Time::Now();
  for (int i = 0; i < 20; i++) EXPECT_TRUE(next().Unchanged);
  EXPECT_EQ(src->statsAsked, asked);
  EXPECT_TRUE(src->caughtUpAt.IsZero());

  src->Push("", t);
  r->Consume({source::Buffer::Copy(packets(7, 0x100, 0)), t, false});
  const Snapshot s = next();
  EXPECT_EQ(src->askedBeforeCatchUp, asked);  // caught up first, then asked
  EXPECT_EQ(src->statsAsked, asked + 1);
  EXPECT_FALSE(src->caughtUpAt.Before(beforeSkips));  // the clock the source reads
  EXPECT_FALSE(Time::Now().Before(src->caughtUpAt));
  EXPECT_EQ(s.Transport.PacketsReceived, 1u);
}

// An idle stream's repeat is marked Unchanged; whatever moves while nothing arrives (its name,
// thresholds, the source's state) shows in the very next snapshot, which is not, and the repeat
// after it is unchanged again.
void idleRepeatsShowEveryChange(FakeSource& src, Runner& runner) {
  auto* r = &runner;
  Time t = Time::FromUnix(1'700'000'000);
  auto next = [&] {
    t = t + 500ms;
    return r->SnapshotAt(t);
  };
  Snapshot s;
  for (int i = 0; i < 30; i++) s = next();  // past the start-up grace
  ASSERT_TRUE(s.Unchanged);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const Snapshot&)> shows;
  };
  const Case cases[] = {
      {"name", [&] { r->Rename("Canal 9"); }, [](const Snapshot& x) { return x.Name == "Canal 9"; }},
      {"thresholds",
       [&] {
         Thresholds th;
         th.MinMbps = 2;
         r->UpdateThresholds(th);
       },
       [](const Snapshot& x) { return x.Thresholds.MinMbps == 2; }},
      {"source state",
       [&] { src.SetStatus({source::ConnState::Connected, "escuchando en :5000", std::nullopt}); },
       [](const Snapshot& x) { return x.Status.Detail == "escuchando en :5000"; }},
      {"source closed",
       [&] { src.SetStatus({source::ConnState::Closed, "socket cerrado", std::nullopt}); },
       [](const Snapshot& x) { return x.Health == Health::Down && x.HealthDetail == "socket cerrado"; }},
  };
  for (const Case& c : cases) {
    c.change();
    s = next();
    EXPECT_FALSE(s.Unchanged) << c.what;
    EXPECT_TRUE(c.shows(s)) << c.what;
    EXPECT_EQ(s.At, t) << c.what;
    s = next();
    EXPECT_TRUE(s.Unchanged) << c.what;
    EXPECT_TRUE(c.shows(s)) << c.what;
  }
}

// With a source that counts its state changes (its state is then read only after one) and with
// one that does not.
TEST(RunnerTest, IdleRepeatsShowEveryChangeAtOnce) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted state" : "uncounted state");
    auto [src, r] = unsunkRunner();
    if (counted) src->CountState();
    idleRepeatsShowEveryChange(*src, *r);
  }
}

TEST(RunnerTest, RunOpenedDeliversUntilCancelledThenClosesTaps) {
  auto src = std::make_shared<FakeSource>();
  ASSERT_TRUE(src->Open(Context::Background()));
  auto sink = std::make_shared<RecordingSink>();
  Options o;
  o.SourceID = o.URI = "udp://:5000";
  o.Name = "uno";
  o.Interval = 10ms;
  o.Audio = [](const std::string& id, MediaAnswer<AudioStats>& last) {
    AudioStats a;
    a.Detail = id;
    last.Value = a;
  };
  auto r = NewRunner(src, sink, o);
  TapSubscription tap = r->Tap();

  Context ctx = Context::Background();
  std::thread t([&] { r->RunOpened(ctx); });
  src->Push(packets(14, 0x100, 0));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink->mu);
    return sink->last.TS.TotalPackets == 14 && sink->last.Health == Health::Receiving;
  }));
  {
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(sink->last.Name, "uno");
    EXPECT_EQ(sink->last.Audio.Detail, "udp://:5000");
  }
  ctx.Cancel();
  t.join();
  EXPECT_GE(src->closed.load(), 1);
  // The reader ended: the tap's queue is closed after what was delivered.
  while (tap.Out->Recv()) {
  }
  EXPECT_TRUE(tap.Out->Closed());
  tap.Cancel();
}

// Snapshots are taken at their scheduled instants, whole intervals apart, so that a 3 s debounce
// is met after exactly six 500 ms ticks instead of measuring 2.999999 s half of the time.
TEST(RunnerTest, SnapshotsAtScheduledInstants) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared ticker" : "own task");
    auto src = std::make_shared<FakeSource>();
    ASSERT_TRUE(src->Open(Context::Background()));
    struct AtSink : Sink {
      void Update(const Snapshot& s) override {
        std::lock_guard lock(mu);
        uptimes.push_back(s.Uptime);
      }
      std::mutex mu;
      std::vector<Duration> uptimes;
    };
    auto sink = std::make_shared<AtSink>();
    Options o;
    o.SourceID = o.URI = "udp://:5000";
    o.Interval = 7ms;
    if (shared) o.Ticker = std::make_shared<Ticker>();
    auto r = NewRunner(src, sink, o);
    Context ctx = Context::Background();
    std::thread t([&] { r->RunOpened(ctx); });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(sink->mu);
      return sink->uptimes.size() >= 6;
    }));
    ctx.Cancel();
    t.join();
    for (Duration u : sink->uptimes) EXPECT_EQ(u % 7ms, Duration(0)) << u.count();
  }
}

TEST(RunnerTest, TapDropsShowInRecentErrors) {
  auto src = std::make_shared<FakeSource>();
  ASSERT_TRUE(src->Open(Context::Background()));
  auto r = NewRunner(src, nullptr, Options{});
  TapSubscription tap = r->Tap();  // never read
  const Time t0 = Time::FromUnix(1'700'000'000);
  const std::string big(1024 * 1024, '\x47');
  (void)r->SnapshotAt(t0);  // the baseline of the recent errors
  for (int i = 0; i < 10; i++) r->Consume({source::Buffer::Copy(big), t0, false});
  src->Push("", t0);
  Snapshot s = r->SnapshotAt(t0 + 1s);
  EXPECT_GE(s.Taps.DroppedChunks, 4u);
  EXPECT_EQ(s.Recent.TapDropped, s.Taps.DroppedChunks);
  EXPECT_EQ(s.Taps.DroppedBytes, s.Taps.DroppedChunks * big.size());
  tap.Cancel();
}

}  // namespace
}  // namespace sw::monitor
