#include "ui/sinks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace sw::ui {
namespace {

using monitor::Health;
using monitor::Snapshot;

class UTC : public ::testing::Environment {
 public:
  void SetUp() override {
    // The expected text lines hold a clock time in UTC, so the zone must not depend on the
    // machine. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registered by a static initializer, so it is in place before the tests start. GoogleTest takes
// ownership of the environment and deletes it itself.
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTC);
// Writes to a pipe without a reader fail with EPIPE instead of killing the test.
const auto kNoSigpipe = ::signal(SIGPIPE, SIG_IGN);

// The fractions are chosen so that rounding shows in the text line: 10.456 becomes 10.46 Mbps,
// 994.6 becomes 995 pps and 0.1234 becomes 12.3%.
Snapshot sample() {
  Snapshot s;
  s.SourceID = s.URI = "udp://:5000";
  s.At = Time::FromUnix(1'700'000'000 + 3 * 3600, 250'000'000);  // 01:13:20.250 UTC
  s.Health = Health::Receiving;
  s.Status.State = source::ConnState::Connected;
  s.Status.Detail = "escuchando en :5000";
  s.Transport.MbpsRecvRate = 10.456;
  s.Transport.PacketsPerSec = 994.6;
  s.TS.TotalPackets = 12345;
  s.TS.CCErrors = 3;
  s.TS.LostEstimate = 17;
  s.TS.NullRatio = 0.1234;
  return s;
}

// A writer into a string, for one writer task at a time.
Writer collect(std::string& out) {
  // The string is held by reference and appended to without a lock, so it must outlive the sink
  // and be read only after a Flush.
  return [&out](std::string_view b, const std::stop_token&) {
    out += b;
    return WriteStatus::Ok;
  };
}

TEST(TextSinkTest, LineFormats) {
  const std::string main =
      "01:13:20.250 [RECEIVING] escuchando en :5000 | rx 10.46 Mbps 995 pps | ts: 12345 pkts, "
      "cc_err 3 (~17 perdidos), null 12.3%";
  struct Case {
    const char* name;
    // Applied to a fresh sample for each row, so no change carries over to the next one.
    std::function<void(Snapshot&)> edit;
    bool showID;
    std::string want;
  };
  const Case cases[] = {
      {"plain", [](Snapshot&) {}, false, main},
      {"id without name", [](Snapshot&) {}, true, "udp://:5000 " + main},
      {"named", [](Snapshot& s) { s.Name = "Canal 7"; }, true, "Canal 7 (udp://:5000) " + main},
      {"redacted",
       [](Snapshot& s) { s.SourceID = "srt://10.0.0.1:9000?passphrase=supersecreta&latency=200"; },
       true, "srt://10.0.0.1:9000?passphrase=***&latency=200 " + main},
      {"detail",
       [](Snapshot& s) {
         s.Health = Health::Stalled;
         s.HealthDetail = "sin datos hace 2.3s";
       },
       false,
       "01:13:20.250 [STALLED: sin datos hace 2.3s] escuchando en :5000 | rx 10.46 Mbps 995 pps | "
       "ts: 12345 pkts, cc_err 3 (~17 perdidos), null 12.3%"},
      {"unknown health", [](Snapshot& s) { s.Health = Health::FromInt(9); }, false,
       "01:13:20.250 [UNKNOWN] escuchando en :5000 | rx 10.46 Mbps 995 pps | ts: 12345 pkts, "
       "cc_err 3 (~17 perdidos), null 12.3%"},
      {"srt",
       [](Snapshot& s) {
         // The loss counters all differ, so two fields swapped in the output would fail the
         // comparison.
         source::SRTStats x;
         x.MsRTT = 12.34;
         x.PktRecvLoss = 5;
         x.PktRecvLost = 1;
         x.PktRecvRetrans = 4;
         x.PktRecvDrop = 2;
         x.PktRecvBuf = 30;
         x.MsRecvBuf = 120;
         s.Transport.SRT = x;
       },
       false,
       main + " | srt: rtt 12.3ms huecos 5 sin_recuperar 1 retrans 4 descartes 2 buf 30pkts/120ms"},
      {"hls",
       [](Snapshot& s) {
         source::HLSStats h;
         h.MediaSequence = 1042;
         // Cut to tenths, not rounded: 4.27 s is printed as 4.2s, while the ratio below does
         // round, 0.456 to 0.46.
         h.PlaylistAge = 4270ms;
         h.DownloadRatio = 0.456;
         h.SegmentsDownloaded = 20;
         // Printed before the slash in "err 1/2"; the playlist errors come after it.
         h.SegmentErrors = 1;
         h.PlaylistErrors = 2;
         s.Transport.HLS = h;
       },
       false, main + " | hls: seq 1042 age 4.2s ratio 0.46 seg 20 err 1/2"},
      {"rtp adds nothing", [](Snapshot& s) { s.Transport.RTP = source::RTPStats{}; }, false, main},
      {"hostile text escaped",
       [](Snapshot& s) {
         s.Name = "\x1b[2J";
         // Unescaped, the line break in this detail would start a second output line that looks
         // like a genuine report. Escaping keeps one snapshot to one line.
         s.Status.Detail = "publisher conectado (streamid \r\n01:00:00.000 [RECEIVING]\x07)";
       },
       true,
       "\\x1b[2J (udp://:5000) 01:13:20.250 [RECEIVING] publisher conectado (streamid "
       "\\r\\n01:00:00.000 [RECEIVING]\\a) | rx 10.46 Mbps 995 pps | ts: 12345 pkts, cc_err 3 "
       "(~17 perdidos), null 12.3%"},
  };
  for (const auto& c : cases) {
    Snapshot s = sample();
    c.edit(s);
    std::string out;
    TextSink sink(collect(out), c.showID);
    sink.Update(s);
    sink.Flush();
    EXPECT_EQ(out, c.want + "\n") << c.name;
  }
}

// With a single command-line URL the identifier appears as soon as a second stream is monitored
// (one from the state file, say) and goes again when the stream is removed.
TEST(TextSinkTest, IdentifiersWhileMoreThanOneStream) {
  std::string out;
  // Identifiers are off at the start, so those seen later come from the sink's own knowledge of
  // the streams.
  TextSink sink(collect(out), false);
  Snapshot a = sample();
  Snapshot b = sample();
  b.SourceID = b.URI = "udp://:5001";
  sink.Update(a);
  sink.NoteStreams({"udp://:5000", "udp://:5001"});
  sink.Update(a);
  sink.Update(b);
  sink.RemoveSource("udp://:5001");
  sink.Update(a);
  sink.Flush();
  std::vector<std::string> prefixes;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    // Everything up to the first space is the time when no identifier is shown and the URI when
    // one is, which is enough to tell the two forms apart.
    prefixes.push_back(out.substr(at, out.find(' ', at) - at));
    at = nl + 1;
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"01:13:20.250", "udp://:5000", "udp://:5001",
                                                "01:13:20.250"}));
}

// Standard output that nobody reads: Update never waits for it, lines beyond the queue are
// dropped and counted, what was written comes out whole and in order, and closing gives up
// after its grace.
TEST(LineSinkTest, BlockedPipeNeverHoldsTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineSink::Options o;
  // At roughly 2 KB a line, the 3000 snapshots below come to about 6 MB, far more than this queue
  // and the pipe can hold together, so some must be dropped.
  o.MaxQueuedBytes = 16 * 1024;
  o.Grace = 50 * kMillisecond;
  auto sink = std::make_unique<JSONSink>(FDWriter(fds[1]), o);
  for (int i = 0; i < 3000; ++i) {
    Snapshot s = sample();  // a fresh one: a snapshot's encoding is cached
    s.TS.TotalPackets = static_cast<uint64_t>(i);
    sink->Update(s);
  }
  EXPECT_GT(sink->Dropped(), 0u);
  // The sink has to be closed before its descriptor is, as its task may still be writing to it.
  sink->Close();  // returns although the pipe is still full

  ::close(fds[1]);
  std::string got;
  char buf[65536];
  // The loop ends at end of file, which comes only because the write end is already closed;
  // otherwise read would wait forever once the pipe was empty.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int64_t last = -1;
  size_t lines = 0;
  for (size_t at = 0; at < got.size();) {
    const size_t nl = got.find('\n', at);
    if (nl == std::string::npos) break;  // the write cut short by the stop
    const Json j = Json::parse(got.substr(at, nl - at));
    const int64_t n = j["TS"]["TotalPackets"].get<int64_t>();
    // Numbers may skip, since dropped lines leave gaps, but they must never repeat or go back.
    EXPECT_GT(n, last);
    last = n;
    lines++;
    at = nl + 1;
  }
  EXPECT_GT(lines, 0u);
}

// Every stream reports in the same tick: the writer task is woken for the tick, not for each
// line, and the lines leave in a few large writes, whole and in order.
TEST(LineSinkTest, OneTicksLinesLeaveInFewWrites) {
  std::string out;
  int writes = 0;
  JSONSink sink([&](std::string_view b, const std::stop_token&) {
    out += b;
    writes++;
    return WriteStatus::Ok;
  });
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) {
    Snapshot s = sample();
    s.TS.TotalPackets = static_cast<uint64_t>(i);
    sink.Update(s);
  }
  sink.Flush();
  // About 4 MB, so some 20 writes of 256 KiB; one write per line before.
  EXPECT_LE(writes, kLines / 10);
  int64_t want = 0;
  for (size_t at = 0; at < out.size(); want++) {
    const size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    // The numbers must follow one another without a gap, so a lost, doubled or misplaced line
    // fails here. This burst must fit the default options without drops.
    EXPECT_EQ(Json::parse(out.substr(at, nl - at))["TS"]["TotalPackets"].get<int64_t>(), want);
    at = nl + 1;
  }
  EXPECT_EQ(want, kLines);
}

// Fed in batches that the producer ends (the ticker's): each batch is written once it ends,
// without a Flush, and so is a line that no batch end follows (after at most the linger cap).
TEST(LineSinkTest, BatchesAreWrittenAsTheyEnd) {
  std::mutex mu;
  std::string out;
  JSONSink sink([&](std::string_view b, const std::stop_token&) {
    std::lock_guard lock(mu);
    out += b;
    return WriteStatus::Ok;
  });
  auto lines = [&] {
    std::lock_guard lock(mu);
    return std::count(out.begin(), out.end(), '\n');
  };
  auto waitFor = [&](long n) {
    for (int i = 0; i < 5000 && lines() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lines();
  };
  sink.BatchEnd();  // nothing queued: nothing to write
  for (long batch = 1; batch <= 3; ++batch) {
    for (int i = 0; i < 50; ++i) sink.Update(sample());
    sink.BatchEnd();
    EXPECT_EQ(waitFor(50 * batch), 50 * batch);
  }
  sink.Update(sample());
  EXPECT_EQ(waitFor(151), 151);
}

// A regular file takes a batch whole; what it gets is exactly what was queued.
TEST(LineSinkTest, RegularFileGetsEveryByte) {
  // A writable array, because mkstemp replaces the X's in place with the name it picked.
  char path[] = "/tmp/sw-linesink-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string want;
  {
    TextSink sink(FDWriter(fd), true);
    for (int i = 0; i < 3000; ++i) {
      Snapshot s = sample();
      s.SourceID = s.URI = "udp://:" + std::to_string(5000 + i % 7);
      sink.Update(s);
      // The same formatter gives the expected text, so this test checks delivery only; the format
      // itself is checked in LineFormats.
      want += FormatTextLine(s, true) + "\n";
    }
    sink.Flush();
  }
  std::string got;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  // The sink wrote through this same descriptor, so its offset was at the end until the seek
  // above.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);
  EXPECT_EQ(got, want);
}

// The reader went away (`| head -1`): the sink says so once and writes nothing more.
TEST(LineSinkTest, ClosedOutputReportedOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Atomic because the callback may run on the writer task while the test thread reads the count.
  std::atomic<int> closed{0};
  LineSink::Options o;
  o.OnClosed = [&] { ++closed; };
  TextSink sink(FDWriter(fds[1]), false, o);
  // Flushing after each line gives every round its own chance to fail. The first write meets the
  // closed pipe; the four later rounds must add no report, and their Flush must still return.
  for (int i = 0; i < 5; ++i) {
    sink.Update(sample());
    sink.Flush();
  }
  EXPECT_EQ(closed, 1);
  ::close(fds[1]);
}

TEST(JSONSinkTest, EnvelopeKeys) {
  Snapshot s = sample();
  s.Health = Health::Degraded;
  std::string out;
  JSONSink sink(collect(out));
  sink.Update(s);
  sink.Flush();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The only line break is the last character, so a reader can split the output by lines.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  Json j = Json::parse(out);
  // The state appears twice: "Health" as a number and "health" as its name. The keys differ only
  // in case.
  EXPECT_EQ(j["Health"], 4);
  EXPECT_EQ(j["health"], "DEGRADED");
  EXPECT_FALSE(j.contains("status_error"));
  EXPECT_TRUE(j["Status"]["Err"].is_null());
  EXPECT_EQ(j["At"], "2023-11-15T01:13:20.25Z");
  EXPECT_EQ(j["TS"]["TotalPackets"], 12345);
  EXPECT_TRUE(j["TS"]["PIDs"].is_null());
  EXPECT_FALSE(j["TS"].contains("PTSSamples"));
  EXPECT_TRUE(j["Transport"]["SRT"].is_null());
  EXPECT_TRUE(j["Thresholds"].contains("pcr_jitter_max_ms"));
  EXPECT_TRUE(j["Recent"].contains("cc_tei"));
  EXPECT_TRUE(j["Audio"]["MuteChannels"].is_null());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order counts as well as the names: the added "health" comes after the snapshot's own
  // fields.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"SourceID", "Name", "URI", "At", "Uptime", "Health",
                                      "HealthDetail", "Status", "Transport", "TS", "Taps", "Audio",
                                      "SRTUnrecovered", "Thresholds", "Recent", "health"}));

  s.Health = Health::FromInt(42);
  s.Status.Err = Error("udp: bind :5000: address already in use");
  j = SnapshotEnvelope(s);
  EXPECT_EQ(j["health"], "UNKNOWN");
  EXPECT_EQ(j["status_error"], "udp: bind :5000: address already in use");
  // The error object itself carries no text, so the message is found only in status_error.
  EXPECT_EQ(j["Status"]["Err"], Json::object());
}

TEST(MarshalSnapshotTest, EncodedOncePerSnapshot) {
  Snapshot s = sample();
  auto a = MarshalSnapshot(s);
  auto b = MarshalSnapshot(s);
  ASSERT_TRUE(a && b);
  // Compares the pointers, not the text: the second call must hand back the stored string instead
  // of encoding again.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->find('\n'), std::string::npos);

  // A copy must not take over the stored encoding, or the new name below would be missing from its
  // output.
  Snapshot copy = s;
  copy.Name = "otro";
  auto c = MarshalSnapshot(copy);
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_NE((*c)->find("\"otro\""), std::string::npos);
}

// Writes each call to a log shared by all the recorders, so the order between sinks can be checked
// too. This base class takes updates only; the classes below add removing and pausing.
class Recorder : public monitor::Sink {
 public:
  Recorder(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void Update(const Snapshot& s) override { log_->push_back(name_ + " update " + s.SourceID); }

 protected:
  std::vector<std::string>* log_;
  std::string name_;
};
class Remover : public Recorder, public monitor::SinkRemover {
 public:
  using Recorder::Recorder;
  void RemoveSource(const std::string& id) override { log_->push_back(name_ + " remove " + id); }
};
class Pauser : public Remover, public monitor::SinkPauser {
 public:
  using Remover::Remover;
  void PauseSource(const std::string& id) override { log_->push_back(name_ + " pause " + id); }
};

// An idle stream's snapshot patched into its previous encoding reads exactly as encoded afresh,
// whatever its texts hold; a base that is not an encoding is ignored.
TEST(MarshalSnapshotTest, TimesPatchedIntoAnEarlierEncoding) {
  Snapshot first = sample();
  first.Name = R"(canal "At":"x","Uptime":5 \)";
  first.Uptime = 7s;
  auto base = MarshalSnapshot(first);
  ASSERT_TRUE(base.ok());
  for (Duration later : {500ms, 1h + 250ms}) {
    Snapshot next = first;
    next.At = first.At + later;
    next.Uptime = first.Uptime + later;
    next.Encoded.SetBase(*base);
    auto got = MarshalSnapshot(next);
    ASSERT_TRUE(got.ok());
    const std::string want = SnapshotEnvelope(next).dump();
    EXPECT_EQ(**got, want) << FormatDuration(later);

    // The same bytes kept as the base with the times put in, and through a JSON line sink.
    Snapshot viaLine = next;
    viaLine.Encoded.SetBase(*base);
    auto line = MarshalLine(viaLine);
    ASSERT_TRUE(line.ok());
    std::string appended;
    line->AppendTo(appended);
    EXPECT_EQ(appended, want);
    EXPECT_EQ(line->size(), want.size());
    EXPECT_EQ(*line->Whole(), want);
    std::string out;
    {
      JSONSink sink(collect(out));
      sink.Update(viaLine);
      sink.Flush();
    }
    EXPECT_EQ(out, want + "\n");

    // The place of the times noted on the first patch serves the next snapshots of the base.
    const uint64_t hint = next.Encoded.BaseHint();
    EXPECT_NE(hint, 0u);
    Snapshot hinted = next;
    hinted.Encoded.SetBase(*base, hint);
    auto again = MarshalLine(hinted);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again->Whole(), want);
  }
  Snapshot other = first;
  other.Encoded.SetBase(std::make_shared<const std::string>("{}"));
  EXPECT_EQ(**MarshalSnapshot(other), SnapshotEnvelope(other).dump());
}

TEST(MultiSinkTest, FansOutInOrderAndPausesOrRemoves) {
  std::vector<std::string> log;
  MultiSink m;
  m.Add(std::make_shared<Recorder>(&log, "plain"));
  m.Add(std::make_shared<Pauser>(&log, "pauser"));
  m.Add(std::make_shared<Remover>(&log, "remover"));
  m.Update(sample());
  m.PauseSource("x");
  m.RemoveSource("y");
  // A pause reaches a sink that can pause as a pause, and one that can only remove as a removal.
  // The plain sink gets neither call, and within each call the sinks are served in the order they
  // were added.
  EXPECT_EQ(log,
            (std::vector<std::string>{"plain update udp://:5000", "pauser update udp://:5000",
                                      "remover update udp://:5000", "pauser pause x",
                                      "remover remove x", "pauser remove y", "remover remove y"}));
}

}  // namespace
}  // namespace sw::ui
