/*
 * Checks that a stream's fall from good health leaves a recording on disk. Snapshots go into
 * Update; when one starts a recording, the capturer takes the buffered bytes of the stream as
 * pre-roll, appends what arrives on a live tap, writes a JSON description beside the file and
 * calls its callback. Recording runs apart from the test thread, so the tests wait on counters
 * before they look at files. FakeStreams stands in for the ring and the tap, except in the last
 * test, which uses a real manager and UDP. The objects that callbacks refer to are declared before
 * the capturer, so they outlive it.
 */
#include "capture/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "capture/media_fixture.h"
#include "monitor/manager.h"
#include "source/udp/udp.h"
#include "support/process.h"

namespace sw::capture {
namespace {

namespace fs = std::filesystem;
using monitor::Health;
using testing::WaitUntil;

// Builds n transport stream packets of 188 bytes: sync byte 0x47, payload only, and a continuity
// counter that wraps after 16. The filler is 0xFF, so the sync value appears just at packet starts
// and an alignment search cannot lock on elsewhere.
std::vector<uint8_t> packets(size_t n) {
  std::vector<uint8_t> d;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x01;
    p[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
    d.insert(d.end(), p.begin(), p.end());
  }
  return d;
}

// A scratch path named after the process and the running test, so parallel runs do not collide.
// The constructor removes leftovers but does not create the directory; tests that need it before
// the capturer exists create it themselves.
class Dir {
 public:
  Dir() {
    path = (fs::temp_directory_path() /
            ("sw_capture_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(path);
  }
  ~Dir() { fs::remove_all(path); }
  // Sorted, because directory iteration has no defined order. A missing directory gives an empty
  // list.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (!fs::exists(path)) return out;
    for (auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

// A stream source whose ring and tap the test controls.
struct FakeStreams {
  std::vector<uint8_t> ring;
  // One queue serves all taps and cancelling any of them closes it, so a recording that starts
  // after an earlier one has ended gets a closed queue and has to live off the ring.
  std::shared_ptr<monitor::TapQueue> q = std::make_shared<monitor::TapQueue>(64);
  // Atomic because the recording side changes them while the test thread polls.
  std::atomic<int> taps{0}, cancels{0};
  // The callbacks keep a pointer to this object, so it must outlive the capturer that receives
  // them.
  Source Src() {
    return Source{[this](const std::string&) { return ring; },
                  [this](const std::string&) -> std::optional<monitor::TapSubscription> {
                    ++taps;
                    return monitor::TapSubscription{q, [this] {
                                                      ++cancels;
                                                      q->Close();
                                                    }};
                  }};
  }
};

// Collects the log's lines while it lives (or until Stop).
struct Warnings {
  Warnings() {
    SetLogWriter([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  ~Warnings() { Stop(); }
  // Call this before reading lines without the mutex; after it no new line reaches the vector. A
  // second call, as from the destructor, does no harm.
  void Stop() { SetLogWriter(nullptr); }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The default time is fixed, which makes the names of the recordings predictable.
monitor::Snapshot snap(const std::string& id, Health h, Time at = Time::FromUnix(1700000000)) {
  monitor::Snapshot s;
  s.SourceID = id;
  s.Health = h;
  s.At = at;
  return s;
}

TEST(CaptureTest, NamesAndTriggers) {
  // 2023-11-14 22:13:20 UTC; FNV-1a of "a" is e40c292c.
  EXPECT_EQ(FileName(Time::FromUnix(1700000000, 5), "a"), "20231114-221320-e40c292c.ts");
  // Empty input leaves the 32-bit FNV-1a starting value as it is.
  EXPECT_EQ(FNV1a(""), 0x811c9dc5u);
  // A recording starts on the step out of Receiving into Degraded, Stalled or Down. Getting worse
  // from Degraded to Down belongs to the same fault, and a stream that was never receiving has not
  // fallen.
  struct Case {
    Health prev, next;
    bool fires;
  } cases[] = {
      {Health::Receiving, Health::Degraded, true}, {Health::Receiving, Health::Stalled, true},
      {Health::Receiving, Health::Down, true},     {Health::Degraded, Health::Down, false},
      {Health::Connecting, Health::Down, false},   {Health::Receiving, Health::Receiving, false},
      {Health::NoData, Health::Stalled, false},    {Health::Receiving, Health::NoData, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Triggers(c.prev, c.next), c.fires) << c.prev.String() << "->" << c.next.String();
  }
}

TEST(CaptureTest, PreRollOnlyWhenItEndsOnAPacket) {
  // Dropping 100 of 1880 bytes leaves an 88-byte tail and 9 whole packets; the tail is discarded.
  std::vector<uint8_t> p = packets(10);
  std::vector<uint8_t> shifted(p.begin() + 100, p.end());  // starts mid-packet
  EXPECT_EQ(AlignedPreRoll(shifted).size(), 9 * 188u);
  EXPECT_EQ(AlignedPreRoll(shifted).front(), 0x47);
  // Live packets are appended straight after the pre-roll, so a pre-roll with a partial last
  // packet would shift everything behind it off the 188-byte grid. It is dropped whole instead.
  std::vector<uint8_t> cut(p.begin(), p.end() - 7);  // ends mid-packet
  EXPECT_TRUE(AlignedPreRoll(cut).empty());
  EXPECT_TRUE(AlignedPreRoll(std::vector<uint8_t>(2 * 188, 0x47)).empty());  // only two syncs
}

TEST(CaptureTest, CreatingTheDirectoryFails) {
  Dir d;
  fs::create_directories(d.path);
  // A regular file in the middle of the path makes creation fail whatever the user's rights, so
  // the test also holds when run as root.
  std::ofstream(d.path + "/file") << "x";
  auto c = Capturer::New(Context::Background(), d.path + "/file/sub", 1s, 0, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "capture: no se pudo crear " + d.path + "/file/sub: Not a directory");
}

TEST(CaptureTest, RecordsOncePerFallWithPreRollPostRollAndDescription) {
  Dir d;
  FakeStreams streams;
  streams.ring = packets(20);
  streams.ring.erase(streams.ring.begin(),
                     streams.ring.begin() + 50);  // as a wrapped ring: mid-packet start
  std::atomic<int> notified{0};
  // The duration is the length of the live part: the description must report at least 0.3 seconds
  // further down.
  auto c = Capturer::New(Context::Background(), d.path, 300ms, 0, [&] { ++notified; });
  ASSERT_TRUE(c) << c.error().Message();
  // Dir left the path absent, so both the directory and its owner-only mode come from New.
  ASSERT_EQ(fs::status(d.path).permissions() & fs::perms::all, fs::perms::owner_all);
  (*c)->SetSource(streams.Src());

  (*c)->Update(snap("udp://a", Health::Receiving));
  // The name and detail set on this snapshot must reappear in the description, so they are taken
  // from the snapshot that triggered the recording.
  monitor::Snapshot fall = snap("udp://a", Health::Degraded);
  fall.Name = "Canal 1";
  fall.HealthDetail = "errores de continuidad/TEI recientes";
  (*c)->Update(fall);
  // Falling again while the first recording runs starts nothing.
  (*c)->Update(snap("udp://a", Health::Receiving));
  (*c)->Update(snap("udp://a", Health::Down));
  std::vector<uint8_t> live = packets(7);
  // The queue exists from the start, so these packets wait in it even if the recording has not
  // taken its tap yet.
  streams.q->TrySend(source::Buffer::Copy(live));

  // The callback marks the end of a recording: both files are read after it without closing the
  // capturer.
  ASSERT_TRUE(WaitUntil([&] { return notified == 1; }));
  EXPECT_EQ(streams.taps, 1);
  EXPECT_EQ(streams.cancels, 1);
  const std::string name = FileName(fall.At, "udp://a");
  // The description replaces the three characters of ".ts" with ".json" and sorts first. The exact
  // list also proves that no temporary file stays behind.
  EXPECT_EQ(d.Names(), (std::vector<std::string>{name.substr(0, name.size() - 3) + ".json", name}));
  std::string body = testing::ReadFile(d.path + "/" + name);
  // The ring began with 138 bytes of a cut packet, which are dropped, so 19 of its 20 packets
  // remain, followed by the 7 live ones.
  ASSERT_EQ(body.size(), 19 * 188u + 7 * 188u);
  EXPECT_EQ(body.substr(19 * 188), std::string(live.begin(), live.end()));
  struct stat st {};
  ASSERT_EQ(::stat((d.path + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<Meta> list = (*c)->List();
  ASSERT_EQ(list.size(), 1u);
  Json j = list[0];
  // Compares the whole text, so the order of the keys is part of the check. The duration is
  // measured at run time and therefore taken from the list itself.
  EXPECT_EQ(j.dump(),
            fmt::format("{{\"file\":\"{}\",\"source\":\"udp://a\",\"name\":\"Canal "
                        "1\",\"health\":\"DEGRADED\",\"detail\":\"errores de "
                        "continuidad/TEI recientes\",\"at\":{},\"bytes\":{},\"seconds\":{}}}",
                        name, Json(fall.At).dump(), body.size(), list[0].Seconds));
  EXPECT_GE(list[0].Seconds, 0.3);
  // Indented by two spaces.
  EXPECT_NE(testing::ReadFile(d.path + "/" + name.substr(0, name.size() - 3) + ".json")
                .find("\n  \"file\""),
            std::string::npos);
}

// The pre-roll is asked from lead-in before the fault began: the first error of the episode
// (counted after the snapshot before it) for DEGRADED, the last packet for STALLED.
TEST(CaptureTest, PreRollStartsLeadInBeforeTheFault) {
  const Time t0 = Time::FromUnix(1700000000);
  auto at = [&](int ms) { return t0 + ms * kMillisecond; };
  // One snapshot: its time and that of the last packet in milliseconds after t0, and the running
  // total of continuity errors.
  struct Step {
    int ms;
    Health h;
    uint64_t cc;
    int lastPacketMs;
  };
  // In the first case the total rises from 0 to 3 between 500 and 1000, so the fault is dated to
  // 500 and a 3000 ms lead-in asks for -2500, before t0. In the second the stall is noticed at
  // 4500 but the last packet came at 2200, which gives -800.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Time want;
  } cases[] = {
      {"degraded",
       {{0, Health::Receiving, 0, 0},
        {500, Health::Receiving, 0, 500},
        {1000, Health::Receiving, 3, 1000},
        {2500, Health::Receiving, 9, 2500},
        {4000, Health::Degraded, 20, 4000}},
       at(500 - 3000)},
      {"stalled",
       {{0, Health::Receiving, 0, 0},
        {2000, Health::Receiving, 0, 2000},
        {4500, Health::Stalled, 0, 2200}},
       at(2200 - 3000)},
  };
  for (const Case& c : cases) {
    Dir d;
    FakeStreams streams;
    streams.ring = packets(20);
    std::mutex mu;
    std::optional<Time> from;
    Source src = streams.Src();
    // Keeps the requested start and returns the ring unchanged, since the request is all this test
    // looks at. It may run on another thread than the polling below, hence the mutex.
    src.CaptureSince = [&](const std::string& id, Time f) {
      std::lock_guard lock(mu);
      from = f;
      return streams.ring;
    };
    auto cap = Capturer::New(Context::Background(), d.path, 100ms, 0, nullptr);
    ASSERT_TRUE(cap);
    (*cap)->SetSource(src);
    (*cap)->SetLeadIn(3s, 3s);
    for (const Step& st : c.steps) {
      monitor::Snapshot s = snap("udp://a", st.h, at(st.ms));
      s.TS.CCErrors = st.cc;
      s.Transport.LastPacketAt = at(st.lastPacketMs);
      (*cap)->Update(s);
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return from.has_value();
    })) << c.name;
    (*cap)->Close();
    EXPECT_EQ(*from, c.want) << c.name << ": " << (*from - t0).count();
  }
}

TEST(CaptureTest, NothingToWriteLeavesNoFile) {
  Dir d;
  FakeStreams streams;
  // 563 bytes that end inside a packet give no pre-roll, and no live data is sent either, so there
  // is nothing to record.
  streams.ring = packets(3);
  streams.ring.pop_back();  // cannot be aligned to its end
  auto c = Capturer::New(Context::Background(), d.path, 100ms, 0, nullptr);
  ASSERT_TRUE(c);
  (*c)->SetSource(streams.Src());
  (*c)->Update(snap("s", Health::Receiving));
  (*c)->Update(snap("s", Health::Stalled));
  // The cancelled tap is the sign that the attempt is over, as no recording comes out of it.
  ASSERT_TRUE(WaitUntil([&] { return streams.cancels == 1; }));
  // The active mark was cleared: the next fall tries again.
  (*c)->Update(snap("s", Health::Receiving));
  (*c)->Update(snap("s", Health::Stalled));
  ASSERT_TRUE(WaitUntil([&] { return streams.cancels == 2; }));
  (*c)->Close();
  EXPECT_TRUE(d.Names().empty());
}

TEST(CaptureTest, RecordingsTheDiskRefusesAreSaidOnceWithTheCountLost) {
  Dir d;
  FakeStreams streams;
  streams.ring = packets(5);
  // Declared before the capturer, so the log writer is still valid while the capturer shuts down.
  Warnings log;
  std::vector<std::string>& warnings = log.lines;
  auto c = Capturer::New(Context::Background(), d.path, 100ms, 0, nullptr);
  ASSERT_TRUE(c);
  (*c)->SetSource(streams.Src());
  // New has already created the directory, so the failure now comes when the recording file is
  // opened.
  fs::remove_all(d.path);  // nowhere to write
  // Two falls are lost, yet one warning is expected for both: the first failure speaks, the second
  // is just counted, and the count appears in the message about recovery.
  for (int i = 1; i <= 2; i++) {
    (*c)->Update(snap("s", Health::Receiving));
    (*c)->Update(snap("s", Health::Stalled));
    ASSERT_TRUE(WaitUntil([&] { return (*c)->Lost() == uint64_t(i); }));
    ASSERT_TRUE(WaitUntil([&] { return streams.cancels == i; }));
  }
  fs::create_directories(d.path);
  (*c)->Update(snap("s", Health::Receiving));
  (*c)->Update(snap("s", Health::Stalled));
  ASSERT_TRUE(WaitUntil([&] { return streams.cancels == 3; }));
  (*c)->Close();
  log.Stop();
  // Just the third recording reached the disk; the two lost ones are not written later.
  EXPECT_EQ(d.Names().size(), 2u);  // the recording and its description
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("aviso: captura: no se pudo grabar " + d.path + "/"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find(": No such file or directory; las capturas se pierden"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("aviso: captura: las capturas vuelven a grabarse; 2 perdida(s)"),
            std::string::npos)
      << warnings[1];
}

// A fault that hits every stream at once (a switch, a link) must not start a recording, a thread
// and a tap per stream: at most -capture-max record at a time, the rest are counted and said.
TEST(CaptureTest, AtMostMaxRecordAtOnceTheRestAreCountedAndSaid) {
  Dir d;
  FakeStreams streams;
  streams.ring = packets(5);
  Warnings log;
  std::vector<std::string>& warnings = log.lines;
  std::atomic<int> notified{0};
  // Half a second of live recording keeps the first two running while the other streams fall.
  auto c = Capturer::New(Context::Background(), d.path, 500ms, 0, [&] { ++notified; });
  ASSERT_TRUE(c);
  (*c)->SetSource(streams.Src());
  (*c)->SetMaxActive(2);
  // All four streams must be receiving before the first one falls, or the later steps would not
  // count as falls. With room for two, a and b record while c and d are skipped.
  for (const char* id : {"a", "b", "c", "d"}) (*c)->Update(snap(id, Health::Receiving));
  for (const char* id : {"a", "b", "c", "d"}) (*c)->Update(snap(id, Health::Stalled));
  // Read without waiting, so the limit has to be decided inside Update and not later on a
  // recording thread.
  EXPECT_EQ((*c)->Skipped(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return notified == 2; }));
  EXPECT_EQ(streams.taps, 2);
  // Room again: the next fall is recorded, and the end of the episode is said with its count.
  (*c)->Update(snap("c", Health::Receiving));
  (*c)->Update(snap("c", Health::Stalled));
  ASSERT_TRUE(WaitUntil([&] { return notified == 3; }));
  (*c)->Close();
  log.Stop();
  // The total stays at 2 after it has been announced; a recorded fall does not reset it.
  EXPECT_EQ((*c)->Skipped(), 2u);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("aviso: captura: 2 grabaciones en curso (máximo de -capture-max)"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("aviso: captura: se graba de nuevo; 2 caída(s) sin grabar"),
            std::string::npos)
      << warnings[1];
}

TEST(CaptureTest, RetentionKeepsTheNewestFifty) {
  Dir d;
  // The old recordings have to be in place before the capturer is created. They lie one second
  // apart, which makes the order of removal certain.
  fs::create_directories(d.path);
  // 50 older recordings, the oldest first.
  for (int i = 0; i < 50; ++i) {
    Meta m;
    m.At = Time::FromUnix(1600000000 + i);
    m.File = FileName(m.At, "old");
    m.Source = "old";
    m.Health = "DOWN";
    std::ofstream(d.path + "/" + m.File) << "x";
    std::ofstream(d.path + "/" + m.File.substr(0, m.File.size() - 3) + ".json") << Json(m).dump();
  }
  // A description naming a file outside the directory is never followed.
  Meta evil;
  // Older than all the others, so pruning by age would reach this entry first; its file name
  // points to the parent directory.
  evil.At = Time::FromUnix(1500000000);
  evil.File = "../outside.ts";
  std::ofstream(d.path + "/evil.json") << Json(evil).dump();
  std::ofstream(fs::path(d.path).parent_path() / "outside.ts") << "keep";

  FakeStreams streams;
  streams.ring = packets(10);
  std::atomic<int> notified{0};
  auto c = Capturer::New(Context::Background(), d.path, 50ms, 0, [&] { ++notified; });
  ASSERT_TRUE(c);
  (*c)->SetSource(streams.Src());
  (*c)->Update(snap("new", Health::Receiving, Time::FromUnix(1700000000)));
  (*c)->Update(snap("new", Health::Down, Time::FromUnix(1700000000)));
  ASSERT_TRUE(WaitUntil([&] { return notified == 1; }));
  std::vector<Meta> list = (*c)->List();
  // The new recording makes 51 real ones, one over the limit, so the oldest is removed.
  ASSERT_EQ(list.size(), 51u);  // 50 real ones plus the evil description
  EXPECT_EQ(list[0].Source, "new");
  // The list runs from newest to oldest: entry 0 is the new recording and entry 49 the oldest one
  // kept, one second after the one removed.
  EXPECT_EQ(list[49].At, Time::FromUnix(1600000001));
  // The oldest real recording went with its description.
  const std::string oldest = FileName(Time::FromUnix(1600000000), "old");
  EXPECT_FALSE(fs::exists(d.path + "/" + oldest));
  EXPECT_FALSE(fs::exists(d.path + "/" + oldest.substr(0, oldest.size() - 3) + ".json"));
  EXPECT_TRUE(fs::exists(fs::path(d.path).parent_path() / "outside.ts"));
  // This file lies beside the scratch directory, so the destructor of Dir would not remove it.
  fs::remove(fs::path(d.path).parent_path() / "outside.ts");
}

TEST(CaptureTest, PathAndDeleteStayInsideTheDirectory) {
  Dir d;
  // Neither level of this path exists yet, so New has to create both. The extra level leaves room
  // for a file outside the capture directory but still inside the scratch path.
  auto c = Capturer::New(Context::Background(), d.path + "/caps", 1s, 0, nullptr);
  ASSERT_TRUE(c);
  const std::string dir = d.path + "/caps";
  std::ofstream(dir + "/good.ts") << "ts";
  std::ofstream(dir + "/good.json") << "{}";
  std::ofstream(d.path + "/secret.ts") << "secret";
  // A description without a recording: it exists, so its refusal below is due to its name and not
  // to a missing file.
  std::ofstream(dir + "/meta.json") << "{}";
  // A directory and a symbolic link with valid recording names, which shows that the kind of entry
  // is checked as well as the name. The link leads to a file outside.
  fs::create_directory(dir + "/sub.ts");
  fs::create_symlink(d.path + "/secret.ts", dir + "/link.ts");
  const std::string absolute = d.path + "/secret.ts";
  // Accepted names are plain ones that end in .ts and belong to a regular file in the directory.
  // Path answers others with an empty string and Delete with false, and neither touches the file.
  for (const std::string& bad :
       {std::string(), std::string("../secret.ts"), std::string("caps/../../secret.ts"),
        std::string("/etc/passwd"), absolute, std::string("sub/good.ts"), std::string("./good.ts"),
        std::string("meta.json"), std::string("good.json"), std::string("missing.ts"),
        std::string("sub.ts"), std::string("link.ts"), std::string("good.ts.part")}) {
    EXPECT_EQ((*c)->Path(bad), "") << bad;
    EXPECT_FALSE((*c)->Delete(bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(d.path + "/secret.ts"));
  EXPECT_TRUE(fs::exists(dir + "/meta.json"));
  EXPECT_EQ((*c)->Path("good.ts"), dir + "/good.ts");
  // Takes the description along with the recording; a second call finds nothing and returns false.
  EXPECT_TRUE((*c)->Delete("good.ts"));
  EXPECT_FALSE(fs::exists(dir + "/good.ts"));
  EXPECT_FALSE(fs::exists(dir + "/good.json"));
  EXPECT_FALSE((*c)->Delete("good.ts"));
}

TEST(CaptureTest, ListSkipsWhatDoesNotDecode) {
  Dir d;
  auto c = Capturer::New(Context::Background(), d.path, 1s, 0, nullptr);
  ASSERT_TRUE(c);
  std::ofstream(d.path + "/broken.json") << "{not json";
  // Valid JSON that names no recording, and next to it one whose file is a number; both are
  // skipped without spoiling the rest of the list.
  std::ofstream(d.path + "/nofile.json") << R"({"source":"x"})";
  std::ofstream(d.path + "/wrongtype.json") << R"({"file":3})";
  std::ofstream(d.path + "/ok.json") << R"({"file":"ok.ts","at":"2024-01-01T00:00:00Z"})";
  std::vector<Meta> list = (*c)->List();
  // The file ok.ts was never created, so the list is built from the descriptions alone.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].File, "ok.ts");
  // A directory that vanishes gives an empty list, not an error.
  fs::remove_all(d.path);
  EXPECT_TRUE((*c)->List().empty());
}

// A real stream over UDP, watched by a real manager, spoilt by its sender: one recording that
// starts on a packet boundary, holds clean packets from before the fault and spoilt ones from
// after it, and that ffprobe reads.
TEST(CaptureTest, RealStreamThatDegradesIsRecorded) {
  if (mediatool::FFmpegPath().empty() || !testing::HaveProgram("ffprobe")) {
    GTEST_SKIP() << "ffmpeg missing";
  }
  Dir d;
  std::string ts = testing::H264TS(4);
  ASSERT_GT(ts.size(), 100000u);
  const int port = testing::FreeUDPPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);

  Context run = Context::Background();
  std::atomic<int> notified{0};
  auto c = Capturer::New(run, d.path, 1500ms, 0, [&] { ++notified; });
  ASSERT_TRUE(c);
  monitor::Options base;
  base.Interval = 100ms;
  base.DegradeAfter = 200ms;
  base.CaptureBytes = 4 << 20;
  auto factory = [](const std::string& u) -> Result<std::shared_ptr<source::StreamSource>> {
    return std::shared_ptr<source::StreamSource>(
        std::make_shared<source::udp::Source>(source::udp::Options{u.substr(6), 0}));
  };
  // The manager is given the capturer to report to, and the capturer's source calls back into the
  // manager, so each needs the other while the stream runs.
  auto mgr = std::make_unique<monitor::Manager>(run, *c, factory, base, base.Thresholds,
                                                [](const std::string&) { return Ok(); });
  (*c)->SetSource(Source{[&](const std::string& id) { return mgr->Capture(id); },
                         [&](const std::string& id) { return mgr->Tap(id); }});
  ASSERT_TRUE(mgr->Add(url, "prueba"));
  {
    // The sender lives in its own block: it keeps sending through the post-roll and is gone before
    // the shutdown starts.
    testing::PacedSender sender(ts, 4, port);
    // Clean for two seconds (a pre-roll of known content), then spoilt.
    std::this_thread::sleep_for(2s);
    sender.Spoil = true;
    ASSERT_TRUE(WaitUntil([&] { return notified >= 1; }, 60s));
  }
  // Because the two refer to each other, the order matters: cancel the context, wait for the
  // manager, close the capturer, and only then destroy the manager that its callbacks use.
  run.Cancel();
  mgr->Wait();
  (*c)->Close();
  mgr.reset();

  std::vector<Meta> list = (*c)->List();
  ASSERT_EQ(list.size(), 1u);
  const Meta& m = list[0];
  EXPECT_EQ(m.Source, url);
  EXPECT_EQ(m.Name, "prueba");
  EXPECT_EQ(m.Health, "DEGRADED");
  EXPECT_GE(m.Seconds, 1.4);
  std::string body = testing::ReadFile((*c)->Path(m.File));
  ASSERT_EQ(static_cast<int64_t>(body.size()), m.Bytes);
  ASSERT_EQ(body.size() % 188, 0u);
  size_t clean = 0, spoilt = 0;
  bool spoiltSeen = false, cleanFirst = true;
  // Walks the file packet by packet; a sync byte out of place would mean that the join between
  // pre-roll and live data broke the grid.
  for (size_t o = 0; o < body.size(); o += 188) {
    ASSERT_EQ(static_cast<uint8_t>(body[o]), 0x47) << o;
    // The top bit of the second byte is the transport error indicator, which is how the spoilt
    // packets are recognised.
    bool tei = (static_cast<uint8_t>(body[o + 1]) & 0x80) != 0;
    if (tei) {
      ++spoilt;
      spoiltSeen = true;
    } else if (!spoiltSeen) {
      // Counts just the run of clean packets before the first spoilt one. Later clean packets
      // belong to the fault and would inflate the pre-roll.
      ++clean;
    }
    if (o == 0) cleanFirst = !tei;
  }
  EXPECT_TRUE(cleanFirst);
  // About two seconds before the fault, and post-roll after it: the sender spoils two packets of
  // every datagram, about 57 a second, so 1.5 s of post-roll holds some 85 of them.
  EXPECT_GT(clean * 188, ts.size() / 4);
  EXPECT_GT(spoilt, 50u) << "clean " << clean << " of " << body.size() / 188;
  Json streams = testing::Probe((*c)->Path(m.File));
  ASSERT_TRUE(streams.is_array()) << "ffprobe failed";
  bool video = false;
  // Other kinds of stream may be present, but at least one must be video, and it must have kept
  // its codec and width through the recording.
  for (const Json& s : streams) {
    if (s["codec_type"] == "video") {
      video = true;
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["width"], 320);
    }
  }
  EXPECT_TRUE(video);
}

}  // namespace
}  // namespace sw::capture
