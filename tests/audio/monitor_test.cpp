#include "audio/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "mediatool/children.h"
#include "mediatool/ffmpeg.h"

namespace sw::audio {
namespace {

using mediatool::Child;
using mediatool::Children;
using mediatool::FFmpegOutput;
using mediatool::FFmpegPath;

// A snapshot of a synced stream with one program whose streams are (PID, type, audio).
monitor::Snapshot snap(const std::string& id, bool synced = true, bool audio = true,
                       bool scrambled = false) {
  monitor::Snapshot s;
  s.SourceID = id;
  s.TS.Synced = synced;
  ts::ProgramInfo p;
  p.Number = 1;
  p.Streams.Add(ts::StreamInfo{0x100, 0x1b, "H.264", false});
  if (audio) p.Streams.Add(ts::StreamInfo{0x101, 0x03, "MPEG-1 Audio", true});
  s.TS.Programs.Add(p);
  // The mark goes on 0x101, the PID of the audio stream, since scrambled audio is what the monitor
  // has to notice.
  if (scrambled) {
    ts::PIDStats ps;
    ps.PID = 0x101;
    ps.Scrambled = true;
    s.TS.PIDs.Add(ps);
  }
  return s;
}

// Hands out taps that the test feeds.
struct Feeds {
  // Guards queues, which the provider extends while the test thread looks for the latest one.
  std::mutex mu;
  std::vector<std::shared_ptr<monitor::TapQueue>> queues;
  std::atomic<int> taps{0};
  TapProvider Provider() {
    return [this](const std::string&) -> std::optional<monitor::TapSubscription> {
      auto q = std::make_shared<monitor::TapQueue>(64);
      std::lock_guard lock(mu);
      queues.push_back(q);
      ++taps;
      // Releasing the tap closes its queue. A test can then tell from Closed() that a run gave its
      // tap back.
      return monitor::TapSubscription{q, [q] { q->Close(); }};
    };
  }
  // Null until a worker has asked for its first tap, so callers poll for it.
  std::shared_ptr<monitor::TapQueue> Latest() {
    std::lock_guard lock(mu);
    return queues.empty() ? nullptr : queues.back();
  }
};

// Tries the predicate every 20 ms and once more after the limit, so a condition that came true
// during the last sleep still counts.
template <class Pred>
bool poll(Pred pred, Duration limit = 60 * kSecond) {
  MonoTime end = MonoNow() + limit;
  while (MonoNow() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Writes a transport stream into the stream's tap as fast as the tool takes it.
void feedAll(Feeds& f, const std::string& ts) {
  std::shared_ptr<monitor::TapQueue> q;
  // The worker takes its tap some time after Update returns; sending has to wait for the queue to
  // exist.
  ASSERT_TRUE(poll([&] { return (q = f.Latest()) != nullptr; }));
  Context ctx = Context::Background();
  // 1316 bytes are seven transport stream packets of 188 bytes, the usual UDP payload. The last
  // piece may be shorter, as substr stops at the end of the string.
  for (size_t off = 0; off < ts.size(); off += 1316) {
    ASSERT_TRUE(q->Send(ctx, source::Buffer::Copy(std::string_view(ts).substr(off, 1316))));
  }
}

// The expression may give each channel its own formula, separated by "|"; a single formula is used
// for both. The mp2 codec matches the MPEG-1 audio stream that snap declares.
std::string toneTS(const std::string& expr, int seconds) {
  return FFmpegOutput({"-f", "lavfi", "-i",
                       fmt::format("aevalsrc={}:d={}:s=48000:c=stereo", expr, seconds), "-c:a",
                       "mp2", "-b:a", "192k", "-f", "mpegts", "pipe:1"});
}

std::vector<Child> tools() {
  std::vector<mediatool::Child> out;
  for (const auto& c : Children()) {
    if (c.cmdline.find("ebur128") != std::string::npos) out.push_back(c);
  }
  return out;
}
TEST(MonitorTest, GateCapAndSwitch) {
  Feeds f;
  std::atomic<bool> on{true};
  Monitor m(Context::Background(), Config{"/bin/false", 0, {}, 0, 0, 1});
  m.Update(snap("early"));  // without a tap source nothing happens
  EXPECT_FALSE(m.Stats("early"));
  m.SetSource(f.Provider());
  std::atomic<uint64_t> gen{0};
  m.SetEnabled([&](const std::string& id) { return id != "off" || on; },
               [&] { return gen.load(); });
  // An idle stream's next snapshot: the same record, marked as a repeat.
  auto repeat = [](monitor::Snapshot s) {
    s.Unchanged = true;
    return s;
  };

  struct Case {
    monitor::Snapshot s;
    std::string detail;
    std::string codec;
  } cases[] = {
      {snap("nosync", false), "esperando la PMT", ""},
      {snap("noaudio", true, false), "el stream no declara pista de audio", ""},
      // Without a worker the explanation is the whole record.
      {snap("scrambled", true, true, true), "audio cifrado: no se puede decodificar", ""},
      {snap("first"), "", "MPEG-1 Audio"},
      {snap("second"), "tope de medición de audio alcanzado (1)", ""},
  };
  for (const Case& c : cases) {
    m.Update(c.s);
    auto a = m.Stats(c.s.SourceID);
    ASSERT_TRUE(a) << c.s.SourceID;
    EXPECT_EQ(a->Detail, c.detail) << c.s.SourceID;
    EXPECT_EQ(a->Codec, c.codec) << c.s.SourceID;
  }
  EXPECT_FALSE(m.Stats("unknown"));

  // A measured stream that loses its PMT keeps its worker but shows why it is not measured.
  m.Update(snap("first", false));
  EXPECT_EQ(m.Stats("first")->Detail, "esperando la PMT");
  EXPECT_EQ(m.Stats("first")->Codec, "MPEG-1 Audio");

  // The slot frees when the first stream goes; the second takes it at its next snapshot, even a
  // repeat of the one that found the cap.
  m.RemoveSource("first");
  EXPECT_FALSE(m.Stats("first"));
  EXPECT_EQ(m.Stats("second")->Detail, "tope de medición de audio alcanzado (1)");
  m.Update(repeat(snap("second")));
  EXPECT_NE(m.Stats("second")->Detail, "tope de medición de audio alcanzado (1)");
  m.RemoveSource("second");

  // Switched off while idle: its repeated snapshot takes the new switch.
  m.Update(snap("off"));
  on = false;
  gen++;
  m.Update(repeat(snap("off")));
  EXPECT_EQ(m.Stats("off")->Detail, "medición de audio desactivada para este stream");
}

// Records the waits of the back-off and lets the first five pass at once.
class FakeClock : public Clock {
 public:
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const Context& ctx, Duration d) const override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      now_ = now_ + d;
      // Waits one to five return at once. The sixth is recorded and then blocks until the context
      // is cancelled, which stops the worker at a known point and keeps the list at six entries.
      if (waits_.size() <= 5) return !ctx.Cancelled();
    }
    ctx.Wait();
    return false;
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  // Mutable because Now and Sleep are const in the Clock interface, yet Sleep has to record the
  // wait and move the time on.
  mutable std::mutex mu_;
  mutable Time now_ = Time::FromUnix(1'700'000'000);
  mutable std::vector<Duration> waits_;
};

TEST(MonitorTest, QuickFailuresBackOff) {
  struct Case {
    std::string tool;
    std::string detail;
  } cases[] = {
      {"/bin/false", ""},  // exits at once, says nothing
      {"/no/such/ffmpeg", "no se pudo lanzar ffmpeg: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    Feeds f;
    Monitor m(Context::Background(), Config{c.tool}, nullptr, clock);
    m.SetSource(f.Provider());
    m.Update(snap("s"));
    // The sixth wait blocks, so the size stays at 6 once reached and everything below can be
    // compared exactly.
    ASSERT_TRUE(poll([&] { return clock->Waits().size() == 6; }));
    // The wait doubles after each quick failure: 1, 2, 4, 8, 16, 32 seconds.
    std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 32s};
    EXPECT_EQ(clock->Waits(), want);
    EXPECT_EQ(f.taps, 6);  // every run had its tap, and released it
    for (auto& q : f.queues) EXPECT_TRUE(q->Closed());
    auto a = m.Stats("s");
    // A tool that cannot be started and one that exits at once follow the same back-off; they
    // differ in the detail, which holds the system's error text when the launch failed.
    EXPECT_FALSE(a->Measuring);
    EXPECT_EQ(a->Detail, c.detail);
  }
}

TEST(MonitorTest, NoTapMeansTheStreamIsUnavailable) {
  auto clock = std::make_shared<FakeClock>();
  Monitor m(Context::Background(), Config{"/bin/false"}, nullptr, clock);
  m.SetSource([](const std::string&) { return std::nullopt; });
  m.Update(snap("s"));
  // The first wait is recorded after the attempt has failed, so by then the reason has been set.
  ASSERT_TRUE(poll([&] { return !clock->Waits().empty(); }));
  EXPECT_EQ(m.Stats("s")->Detail, "el stream no está disponible");
}

// The agent's integrated loudness of a known tone agrees with ffmpeg's own meter.
TEST(MonitorTest, IntegratedLoudnessAgreesWithFFmpeg) {
  if (FFmpegPath().empty()) GTEST_SKIP() << "ffmpeg missing";
  std::string ts = toneTS("0.1*sin(1000*2*PI*t)", 12);
  std::string path = ::testing::TempDir() + "/tone-" + std::to_string(getpid()) + ".ts";
  std::ofstream(path, std::ios::binary) << ts;
  // The summary's integrated line: "    I:         -23.0 LUFS".
  double want = 0;
  for (const std::string& l :
       mediatool::FFmpegLog({"-i", path, "-af", "ebur128", "-f", "null", "-"})) {
    // The summary line starts with "I:" once trimmed, whereas the running lines start with the
    // filter's bracketed name and do not match. The 7 characters taken off are the two of "I:" and
    // the five of " LUFS", which leaves "-23.0" in the example.
    std::string_view v = TrimSpace(l);
    if (v.starts_with("I:") && v.ends_with(" LUFS")) {
      want = std::stod(std::string(TrimSpace(v.substr(2, v.size() - 7))));
    }
  }
  std::remove(path.c_str());
  // If no summary line was found, want is still 0 and the test stops here instead of comparing
  // with a made-up value.
  ASSERT_LT(want, -10);

  Feeds f;
  Monitor m(Context::Background(), Config{FFmpegPath()});
  m.SetSource(f.Provider());
  m.Update(snap("s"));
  feedAll(f, ts);
  // Wait until the measurement settles: no new loudness line for two seconds.
  Time last;
  // The time of the last change seen. Each loudness line moves Updated and restarts the two
  // seconds, so the value compared below comes from the end of the tone and not from its middle.
  MonoTime still = MonoNow();
  ASSERT_TRUE(poll([&] {
    auto a = m.Stats("s");
    if (a->Updated != last) {
      last = a->Updated;
      still = MonoNow();
    }
    return a->HasLoudness && MonoNow() - still > 2s;
  }));
  auto a = m.Stats("s");
  EXPECT_TRUE(a->Measuring);
  EXPECT_NEAR(a->LUFSIntegrated, want, 0.5);
  EXPECT_NEAR(a->TruePeakDBFS, -20, 1);
  EXPECT_FALSE(a->Silent);
  EXPECT_EQ(a->Silences, 0u);
}

TEST(MonitorTest, MutedChannelIsDead) {
  if (FFmpegPath().empty()) GTEST_SKIP() << "ffmpeg missing";
  std::string ts = toneTS("0.1*sin(1000*2*PI*t)|0", 8);
  Feeds f;
  Monitor m(Context::Background(), Config{FFmpegPath(), -50, kSecond});
  m.SetSource(f.Provider());
  m.Update(snap("s"));
  feedAll(f, ts);
  // Channel 1 is mute from the start, so it should be listed about one hold, 1 second, into the
  // measured audio.
  ASSERT_TRUE(poll([&] { return !m.Stats("s")->MuteChannels.empty(); }));
  auto a = m.Stats("s");
  EXPECT_EQ(a->MuteChannels.items, std::vector<int>{1});
  EXPECT_FALSE(a->Silent);
}

// A live tone that falls silent for five seconds: one start, one end, at the right times.
TEST(MonitorTest, SilenceOfALiveStreamGivesOneStartAndOneEnd) {
  if (FFmpegPath().empty()) GTEST_SKIP() << "ffmpeg missing";
  std::mutex mu;
  std::vector<SilenceEvent> events;
  Feeds f;
  // The callback runs while the test thread may be reading the list, so both sides take the mutex.
  Monitor m(Context::Background(), Config{FFmpegPath(), -50, kSecond}, [&](const SilenceEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  m.SetSource(f.Provider());
  m.Update(snap("live"));
  std::shared_ptr<monitor::TapQueue> q;
  ASSERT_TRUE(poll([&] { return (q = f.Latest()) != nullptr; }));

  // Real time: tone for 2 s, silence for 5 s, tone for 4 s.
  auto gen = mediatool::Process::Start(
      Context::Background(),
      mediatool::Command{
          FFmpegPath(),
          {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
           "aevalsrc=0.1*sin(1000*2*PI*t)*(lt(t\\,2)+gte(t\\,7)):d=11:s=48000:"
           "c=stereo",
           "-c:a", "mp2", "-f", "mpegts", "-flush_packets", "1", "pipe:1"},
          false,
          true,
          false});
  ASSERT_TRUE(gen);
  Time t0;
  char buf[1316];
  Context ctx = Context::Background();
  // Passes the generator's output on as it arrives, at the real-time pace that -re sets, until
  // read returns 0 at the end. The event times are measured from the first bytes, which leaves out
  // the generator's start-up.
  for (ssize_t n; (n = read((*gen)->StdoutFD(), buf, sizeof buf)) > 0;) {
    if (t0.IsZero()) t0 = Time::Now();
    ASSERT_TRUE(q->Send(ctx, source::Buffer::Copy(std::string_view(buf, n))));
  }
  EXPECT_EQ((*gen)->Wait(), 0);
  ASSERT_TRUE(poll([&] {
    std::lock_guard lock(mu);
    return events.size() >= 2;
  }));
  std::this_thread::sleep_for(1s);  // nothing more may come
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].Start);
  EXPECT_EQ(events[0].SourceID, "live");
  // Event times include the delay of buffering and decoding, hence 1.5 s of margin. The duration
  // below is taken from the filter's own stream time and can be held to 0.5 s.
  EXPECT_NEAR(Seconds(events[0].At - t0), 2, 1.5);
  EXPECT_FALSE(events[1].Start);
  EXPECT_NEAR(Seconds(events[1].At - t0), 7, 1.5);
  EXPECT_NEAR(Seconds(events[1].Duration), 5, 0.5);
  EXPECT_EQ(m.Stats("live")->Silences, 1u);
}

TEST(MonitorTest, ToolKilledFromOutsideIsRestarted) {
  if (FFmpegPath().empty()) GTEST_SKIP() << "ffmpeg missing";
  Feeds f;
  Monitor m(Context::Background(), Config{FFmpegPath()});
  m.SetSource(f.Provider());
  m.Update(snap("s"));
  std::vector<Child> first;
  ASSERT_TRUE(poll([&] { return (first = tools()).size() == 1; }));
  ASSERT_EQ(kill(first[0].pid, SIGKILL), 0);
  ASSERT_TRUE(poll([&] {
    auto now = tools();
    // The old process may linger as a zombie ('Z') until it is reaped, so a restart counts only
    // with a new PID that is really running.
    return now.size() == 1 && now[0].pid != first[0].pid && now[0].state != 'Z';
  }));
  // The second run took a tap of its own instead of reusing the first.
  EXPECT_EQ(f.taps, 2);
  m.RemoveSource("s");
  EXPECT_TRUE(poll([&] { return Children().empty(); }));
}

TEST(MonitorTest, HundredStartsAndStopsLeaveNoZombieAndNoDescriptor) {
  if (FFmpegPath().empty()) GTEST_SKIP() << "ffmpeg missing";
  // The baseline is taken before the monitor exists. The inner block destroys the monitor and the
  // feeds before the final count, so whatever is still open then is a leak.
  size_t fds = mediatool::OpenDescriptors();
  {
    Feeds f;
    Monitor m(Context::Background(), Config{FFmpegPath()});
    m.SetSource(f.Provider());
    for (int i = 0; i < 100; ++i) {
      m.Update(snap("s"));
      // Waiting for Measuring makes sure each round has started a process; without it RemoveSource
      // could come first and the loop would test nothing.
      ASSERT_TRUE(poll([&] { return m.Stats("s")->Measuring; })) << i;
      m.RemoveSource("s");
    }
    EXPECT_TRUE(poll([&] { return Children().empty(); }));
  }
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(mediatool::OpenDescriptors(), fds);
}

}  // namespace
}  // namespace sw::audio
