/*
 * Checks live preview from the bottom up: finding a random access point in raw TS bytes, waiting
 * for one with a deadline, condensing a tool's stderr, choosing an encoder, building ffmpeg
 * arguments, and finally whole sessions. The lower layers run on hand-built packets, literal
 * tables and instants passed in by the test, so they need neither a tool nor a sleep. Session
 * tests give a Muxer a fake stream source with a ring and live taps. A tap exists once Open has
 * asked for it, so Open comes before Feed. Tests that need the real ffmpeg skip when it is
 * missing.
 */
#include "preview/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "capture/media_fixture.h"
#include "mediatool/children.h"
#include "mediatool/ffmpeg.h"
#include "support/process.h"

namespace sw::preview {
namespace {

using testing::WaitUntil;

// One packet of pid; rai sets an adaptation field with random_access_indicator.
std::vector<uint8_t> pkt(uint16_t pid, bool pusi, bool rai, uint8_t tag = 0) {
  // The tag fills the whole packet and the header then overwrites the first bytes, so byte 187
  // still holds it for startTag to read.
  std::vector<uint8_t> p(188, tag);
  p[0] = 0x47;
  // The PID's high bits are not masked, so pid must fit in 13 bits. PID 300 (0x12C) with pusi
  // gives 0x41 here and 0x2C in the next byte.
  p[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid & 0xFF);
  if (rai) {
    // Adaptation field followed by payload. The length of 7 covers the flags byte and six more, so
    // the payload starts at byte 12; 0x40 is the random access flag alone.
    p[3] = 0x30;
    p[4] = 7;
    p[5] = 0x40;
  } else {
    p[3] = 0x10;
  }
  return p;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These filler packets carry tag 0 and no flags. They make a PID dominant by count, and a cut that
// wrongly began on one would show up as 0.
std::vector<uint8_t> many(uint16_t pid, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    auto p = pkt(pid, false, false);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Which packet (by its tag byte) a cut starts with; -1 when empty.
int startTag(std::span<const uint8_t> cut) { return cut.empty() ? -1 : cut[187]; }

// Each row gives the tag expected when cutting at the first random access point and at the last
// one; -1 means no cut was found. The rows vary which PID carries the flag against which PID has
// the most packets.
TEST(FromRAITest, Cases) {
  auto v = [](bool pusi, bool rai, uint8_t tag) { return pkt(256, pusi, rai, tag); };
  // Fifty bytes without a 0x47 also shift the later packets off the 188-byte grid, so the scan has
  // to find the alignment again.
  std::vector<uint8_t> garbage(50, 0x00);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int first, last;
  } cases[] = {
      {"two random access points", cat({v(true, true, 1), many(256, 3), v(true, true, 2)}), 1, 2},
      {"only PIDs 0 to 31", cat({pkt(0, true, true, 1), pkt(17, true, true, 2), many(31, 3)}), -1,
       -1},
      {"flag on a minor PID only", cat({pkt(300, true, true, 1), many(256, 4)}), -1, -1},
      {"flag without unit start", cat({v(false, true, 1), many(256, 3)}), -1, -1},
      {"tie goes to the lower PID",
       cat({pkt(257, true, true, 1), pkt(256, true, true, 2), pkt(0, false, false)}), 2, 2},
      {"null packets do not count", cat({many(8191, 9), v(true, true, 3), many(256, 1)}), 3, 3},
      {"starts mid-packet",
       [&] {
         auto d = cat({many(256, 1), v(true, true, 4), many(256, 3)});
         // Leaves 88 bytes of the first packet, so the first whole packet starts at offset 88
         // instead of 0.
         d.erase(d.begin(), d.begin() + 100);
         return d;
       }(),
       4, 4},
      {"garbage between packets is skipped",
       cat({v(true, true, 5), many(256, 3), garbage, v(true, true, 6), many(256, 3)}), 5, 6},
      {"too short to align", cat({v(true, true, 1), v(true, true, 2)}), -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startTag(FromRAI(c.data, false)), c.first) << c.name;
    EXPECT_EQ(startTag(FromRAI(c.data, true)), c.last) << c.name;
  }
  // The cut runs to the end of the last whole packet.
  auto d = cat({many(256, 2), v(true, true, 1), many(256, 2)});
  // A lone sync byte after five whole packets. The cut starts at the third packet and must leave
  // this byte out: 3 × 188 = 564 bytes.
  d.push_back(0x47);
  EXPECT_EQ(FromRAI(d, true).size(), 3 * 188u);
}

// The clock is an argument of Add and Tick, so each deadline is tested at its exact instant. An
// empty optional means keep waiting; a value is the data to start with.
TEST(RAIWaitTest, StartsAsSoonAsItCanOrGivesUp) {
  MonoTime t0{};
  const auto plain = many(256, 400);  // 75 KiB without any flag
  {
    // A random access point found at the first try (64 KiB).
    RAIWait w(t0);
    // 100 packets are 18,800 bytes, still short of the 64 KiB needed for the first try.
    EXPECT_FALSE(w.Add(many(256, 100), t0 + 1s));
    // The total is now 401 packets, 75,388 bytes, so the search runs. The 100 packets before the
    // flagged one are dropped, which leaves 301.
    auto got = w.Add(cat({pkt(256, true, true, 9), many(256, 300)}), t0 + 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 301 * 188u);
  }
  {
    // No flag at all: after 2 s with whatever arrived.
    RAIWait w(t0);
    EXPECT_FALSE(w.Add(plain, t0 + 1s));
    // Next gives the instant at which Tick is due. It is 2 s while no flag has been seen and moves
    // to 15 s once one turns up on another PID.
    EXPECT_EQ(w.Next(), t0 + 2s);
    auto got = w.Tick(t0 + 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), plain.size());
  }
  {
    // Flags on another PID: keep waiting until 15 s.
    RAIWait w(t0);
    EXPECT_FALSE(w.Add(cat({pkt(300, true, true), plain}), t0 + 1s));
    EXPECT_FALSE(w.Tick(t0 + 2s));
    EXPECT_EQ(w.Next(), t0 + 15s);
    EXPECT_FALSE(w.Tick(t0 + 14s));
    auto got = w.Tick(t0 + 15s);
    ASSERT_TRUE(got);
    // Giving up returns everything from the start, including the flagged packet of PID 300, with
    // no cut made.
    EXPECT_EQ(got->size(), plain.size() + 188);
  }
  {
    // Nothing arrived at all: the live tap alone after 2 s.
    RAIWait w(t0);
    auto got = w.Tick(t0 + 3s);
    // The optional holds a value even though the vector is empty: "start now with nothing" differs
    // from "keep waiting".
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

// The bracketed prefix is removed before lines are compared, so the same message from two
// addresses counts once. Blank lines and outer spaces are dropped, and a bracket that never closes
// stays as text.
TEST(ErrTailTest, LastTwoDistinctLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[h264 @ 0x55] A\n[h264 @ 0x56] A\nB\n", "A · B"},
      {"one\n\n  two  \nthree\n", "two · three"},
      {"only\n", "only"},
      {"[no closing bracket\n", "[no closing bracket"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ErrTail t;
    t.Write(c.in);
    EXPECT_EQ(t.Err(), c.out) << c.in;
  }
  // Only the last 4096 bytes are kept; the result is cut to 300 bytes on a character boundary.
  ErrTail t;
  t.Write("first line lost\n");
  // This write is 4091 bytes, so the 4096-byte tail keeps just the last five of the earlier line,
  // "lost" and its newline.
  t.Write(std::string(4090, 'x') + "\n");
  std::string err = t.Err();
  EXPECT_EQ(err.find("first"), std::string::npos);
  EXPECT_EQ(err.size(), 300u);
  ErrTail u;
  // The ñ takes two bytes in UTF-8, so the line is 301 bytes long. Cutting at 300 would split it,
  // and the result falls back to 299.
  u.Write(std::string(299, 'a') + "ñ\n");
  EXPECT_EQ(u.Err(), std::string(299, 'a'));
}

// A probe that answers from a table.
Probe fakeProbe(std::optional<std::set<std::string>> listed,
                std::map<std::string, std::string> fails) {
  // Both lambdas capture their tables by value, so the probe stays valid after the arguments are
  // gone. No list at all stands for a listing command that failed.
  return Probe{[listed]() -> Result<std::set<std::string>> {
                 if (!listed) return Error("exit status 1");
                 return *listed;
               },
               [fails](const Encoder& e) -> Result<void> {
                 // An encoder absent from the table passes its test.
                 if (auto it = fails.find(e.Name); it != fails.end()) return Error(it->second);
                 return Ok();
               }};
}

TEST(ResolveEncoderTest, Table) {
  // h264_amf is left out on purpose: asking for amf must report an encoder that is not compiled
  // in.
  const std::set<std::string> all = {"libx264", "h264_vaapi", "h264_nvenc", "h264_qsv"};
  // Listed but unusable, as on a machine with no such device. An explicit request then falls back
  // to software, while auto goes on to the next candidate.
  const std::map<std::string, std::string> vaapiFails = {
      {"h264_vaapi", "Failed to initialise VAAPI connection"}};
  struct Case {
    std::string ffmpeg, hwenc;
    std::optional<std::set<std::string>> listed;
    std::map<std::string, std::string> fails;
    std::string msg, name;
  } cases[] = {
      {"", "nvenc", all, {}, "", ""},
      {"ff", "off", all, {}, "", ""},
      {"ff", "", all, {}, "", ""},
      {"ff", " LibX264", all, {}, "", ""},
      {"ff", "software", all, {}, "", ""},
      {"ff",
       "H264_NVENC ",
       all,
       {},
       "vista en vivo: transcode por HW nvenc (h264_nvenc)",
       "h264_nvenc"},
      {"ff",
       "cuda",
       all,
       {},
       "encoder \"cuda\" desconocido; opciones: amf, nvenc, qsv, rkmpp, v4l2m2m, vaapi, "
       "videotoolbox. Usando software (libx264)",
       ""},
      {"ff",
       "vaapi",
       std::nullopt,
       {},
       "no se pudo listar los encoders de ffmpeg (exit status 1); usando software",
       ""},
      {"ff",
       "amf",
       all,
       {},
       "el encoder h264_amf (para -hwenc amf) no está compilado en este ffmpeg; usando software "
       "(libx264)",
       ""},
      {"ff", "vaapi", all, vaapiFails,
       "el encoder h264_vaapi no funcionó en este equipo (Failed to initialise VAAPI connection); "
       "usando software (libx264)",
       ""},
      {"ff",
       "auto",
       std::nullopt,
       {},
       "no se pudo listar los encoders de ffmpeg (exit status 1); vista en vivo con software",
       ""},
      // vaapi comes before qsv and nvenc, but fails its test.
      {"ff", "Auto", all, vaapiFails,
       "vista en vivo: transcode por HW qsv (h264_qsv), autodetectado", "h264_qsv"},
      {"ff", "auto", std::set<std::string>{"libx264", "h264_vaapi"}, vaapiFails,
       "vista en vivo: sin encoder por HW disponible; transcode por software (libx264)", ""},
  };
  // An empty expected name means software. An empty message goes with having no ffmpeg or with
  // software being what was asked for, where there is nothing to report.
  for (const Case& c : cases) {
    auto [msg, enc] = ResolveEncoder(c.ffmpeg, c.hwenc, fakeProbe(c.listed, c.fails));
    EXPECT_EQ(msg, c.msg) << c.hwenc;
    EXPECT_EQ(enc.Name, c.name) << c.hwenc;
  }
}

TEST(ResolveEncoderTest, ListingParse) {
  std::string text =
      "Encoders:\n V..... = Video\n A..... = Audio\n ------\n"
      " V....D libx264              libx264 H.264 (codec h264)\n"
      " V..... h264_vaapi           H.264/AVC (VAAPI) (codec h264)\n"
      " A....D aac                  AAC (Advanced Audio Coding)\n"
      " VF.... mjpeg\n V.... short\n";
  // The legend row "V..... = Video" has the shape of an encoder row, so "=" is in the set. Audio
  // rows are left out, and so is "short", whose flags field has five characters instead of six.
  EXPECT_EQ(ParseEncoders(text), (std::set<std::string>{"=", "libx264", "h264_vaapi", "mjpeg"}));
}

// Called without a probe argument, ResolveEncoder here works against the real ffmpeg. The last two
// checks hold where no hardware encoder works.
TEST(ResolveEncoderTest, RealToolOnThisMachine) {
  const std::string ff = mediatool::FFmpegPath();
  if (ff.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto listed = ListEncoders(Context::Background(), ff);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->contains("libx264"));
  // The software encoder passes the smoke test; an encoder the tool lacks fails it with the
  // tool's own first line.
  EXPECT_TRUE(SmokeTest(Context::Background(), ff, Encoder{"x", "libx264", {}, "", {}}));
  auto bad = SmokeTest(Context::Background(), ff, Encoder{"x", "no_such_encoder", {}, "", {}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("no_such_encoder"), std::string::npos)
      << bad.error().Message();
  // No hardware encoder works in this container: auto falls back to software.
  auto [msg, enc] = ResolveEncoder(ff, "auto");
  EXPECT_TRUE(enc.Software());
  EXPECT_EQ(msg, "vista en vivo: sin encoder por HW disponible; transcode por software (libx264)");
}

TEST(ArgsTest, CopySoftwareAndHardware) {
  const std::string head = "-hide_banner -loglevel error ";
  const std::string in = "-probesize 1M -analyzeduration 1M -fflags +genpts -f mpegts -i pipe:0 ";
  const std::string tail =
      " -af aresample=async=1 -c:a aac -b:a 128k -movflags "
      "frag_keyframe+empty_moov+default_base_moof+omit_tfhd_offset -frag_duration 400000 -f mp4 "
      "pipe:1";
  // Picked by position: reordering the encoder table so that vaapi is no longer third breaks the
  // expected strings below.
  const Encoder vaapi = Encoders()[2];
  // Argument order matters to ffmpeg: the device and the input options must come before -i. The
  // backslash in min(720\,ih) keeps the comma from being read as a separator between filters.
  struct Case {
    bool transcode;
    Encoder enc;
    std::string want;
  } cases[] = {
      {false, {}, head + in + "-c:v copy" + tail},
      {false, vaapi, head + in + "-c:v copy" + tail},  // hardware only matters to transcodes
      {true,
       {},
       head + in +
           "-vf yadif=deint=interlaced,scale=-2:min(720\\,ih) -fps_mode cfr -c:v libx264 -preset "
           "veryfast" +
           tail},
      {true, vaapi,
       head + "-vaapi_device /dev/dri/renderD128 " + in +
           "-vf yadif=deint=interlaced,scale=-2:min(720\\,ih),format=nv12,hwupload -fps_mode cfr "
           "-c:v h264_vaapi -b:v 4M" +
           tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", fmt::join(Args(c.transcode, c.enc), " ")), c.want);
  }
  // With a backlog from the ring, the analysis reads that much (within 32 KiB and 1 MB) instead
  // of waiting for a megabyte of live input.
  struct Probe {
    // This local Probe hides the encoder probe type of the same name for the rest of the test.
    size_t backlog;
    std::string want;
  } probes[] = {{500000, "500000"}, {1000, "32768"}, {5000000, "1000000"}};
  for (const Probe& p : probes) {
    std::string args = fmt::format("{}", fmt::join(Args(false, {}, p.backlog), " "));
    EXPECT_NE(args.find("-probesize " + p.want + " -analyzeduration 1M"), std::string::npos)
        << args;
  }
}

// A stream source whose ring and tap the test controls.
struct FakeStreams {
  // Guards taps and the copy taken of ring. Tests fill ring before calling Open, so they do so
  // without the lock.
  std::mutex mu;
  std::vector<uint8_t> ring;
  // In the order they were opened; the queues are shared with the subscriptions handed out, so a
  // test can still feed or close one.
  std::vector<std::shared_ptr<monitor::TapQueue>> taps;
  std::atomic<int> cancels{0};
  // The callbacks capture this, so a FakeStreams must outlive the Muxer that uses it; each test
  // declares it first.
  Source Src() {
    return Source{[this](const std::string&) {
                    std::lock_guard lock(mu);
                    return ring;
                  },
                  [this](const std::string& id) -> std::optional<monitor::TapSubscription> {
                    // This id plays a stream that offers no tap, which makes Open fail.
                    if (id == "missing") return std::nullopt;
                    auto q = std::make_shared<monitor::TapQueue>(4096);
                    std::lock_guard lock(mu);
                    taps.push_back(q);
                    return monitor::TapSubscription{q, [this, q] {
                                                      // Counts every call, repeated ones too, so a test
                                                      // can tell whether a session cancelled its tap
                                                      // exactly once.
                                                      ++cancels;
                                                      q->Close();
                                                    }};
                  }};
  }
  // Sends data to the newest tap in 1316-byte chunks.
  void Feed(const std::string& data) {
    std::shared_ptr<monitor::TapQueue> q;
    {
      std::lock_guard lock(mu);
      // Needs at least one tap: back() on an empty vector is undefined.
      q = taps.back();
    }
    // 1316 is seven packets of 188 bytes; substr shortens the last chunk when the data is not a
    // multiple of it.
    for (size_t o = 0; o < data.size(); o += 1316) {
      q->TrySend(source::Buffer::Copy(std::string_view(data).substr(o, 1316)));
    }
  }
};

std::string script(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is run. The process id in its name keeps parallel test runs apart.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

TEST(MuxerTest, LimitsAndFailures) {
  // Swallows its input and prints nothing, so sessions stay open until closed. With exec, cat
  // replaces the shell and no second process is left behind.
  std::string tool = script("idle-tool", "exec cat >/dev/null");
  FakeStreams fs;
  Muxer m(tool, fs.Src(), {});
  // Eight sessions in total, of which two may transcode.
  m.SetLimits(8, 2);
  Context ctx = Context::Background();
  std::vector<std::shared_ptr<Session>> open;
  for (int i = 0; i < 2; ++i) {
    auto s = m.Open(ctx, "a", true);
    ASSERT_TRUE(s) << s.error().Message();
    open.push_back(*s);
  }
  auto third = m.Open(ctx, "a", true);
  ASSERT_FALSE(third);
  EXPECT_TRUE(IsBusy(third.error()));
  EXPECT_EQ(third.error().Message(),
            "vista en vivo: ya hay 2 recodificando (el máximo de este equipo, porque cada una "
            "cuesta hasta un tercio de un núcleo); cerrá alguna y reintentá");
  // Copies do not use up transcode slots: six more fit beside the two transcodes and reach the
  // total of eight.
  for (int i = 0; i < 6; ++i) {
    auto s = m.Open(ctx, "a", false);
    ASSERT_TRUE(s) << s.error().Message();
    open.push_back(*s);
  }
  // With both limits reached, a transcode request gets the message about the total, not the one
  // about transcodes.
  for (bool tx : {false, true}) {
    auto ninth = m.Open(ctx, "a", tx);
    ASSERT_FALSE(ninth);
    EXPECT_TRUE(IsBusy(ninth.error()));
    EXPECT_EQ(ninth.error().Message(),
              "vista en vivo: ya hay 8 abiertas (el máximo de este equipo); cerrá alguna y "
              "reintentá");
  }
  // The pair is all open sessions, then those transcoding.
  EXPECT_EQ(m.Active(), std::make_pair(8, 2));
  // Closing twice releases the slot once.
  open[0]->Close();
  open[0]->Close();
  EXPECT_EQ(m.Active(), std::make_pair(7, 1));
  auto again = m.Open(ctx, "a", true);
  ASSERT_TRUE(again);
  open.push_back(*again);

  // A stream without a tap, and a tool that cannot start: not busy, and the slot is released.
  open.back()->Close();
  auto missing = m.Open(ctx, "missing", false);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsBusy(missing.error()));
  EXPECT_EQ(missing.error().Message(), "vista en vivo no disponible");
  Muxer broken("/no/such/ffmpeg", fs.Src(), {});
  auto failed = broken.Open(ctx, "a", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "vista en vivo: No such file or directory");
  // The slot taken for the attempt was given back when the tool failed to start.
  EXPECT_EQ(broken.Active(), std::make_pair(0, 0));
  EXPECT_EQ(m.Active(), std::make_pair(7, 1));
  Muxer off("", fs.Src(), {});
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.Open(ctx, "a", false).error().Message(), "vista en vivo no disponible");

  // Two of these sessions are already closed, so this again relies on a repeated Close leaving the
  // counts alone.
  for (auto& s : open) s->Close();
  EXPECT_EQ(m.Active(), std::make_pair(0, 0));
  std::remove(tool.c_str());
}

// Reads a session until it holds at least n bytes or ends.
std::string readAtLeast(Session& s, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < n) {
    size_t got = s.Read(buf);
    // Zero bytes means the session's output has ended, so the result can be shorter than n. It can
    // also be longer, since a read may return up to 64 KiB.
    if (got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), got);
  }
  return out;
}

bool noChildren() {
  // Polls because a tool may take a moment to disappear after Close. The list covers the whole
  // process, not one session.
  return WaitUntil([] { return mediatool::Children().empty(); }, 10s);
}

class RealMuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mediatool::FFmpegPath().empty() || !sw::testing::HaveProgram("ffprobe")) {
      GTEST_SKIP() << "ffmpeg missing";
    }
    // Generated once per process, on the first test that gets past the skip, and then copied into
    // each fixture.
    static const std::string kTS = sw::testing::H264TS(4, "640x360");
    ts = kTS;
  }
  Json probe(const std::string& mp4) {
    std::string path = ::testing::TempDir() + "/preview-" + std::to_string(getpid()) + ".mp4";
    // The stream is closed at the end of this statement, so the whole file is on disk before
    // ffprobe opens it.
    std::ofstream(path, std::ios::binary) << mp4;
    Json j = sw::testing::Probe(path);
    std::remove(path.c_str());
    return j;
  }
  std::string ts;
};

TEST_F(RealMuxerTest, CopyFromTheRingIsFragmentedMP4) {
  FakeStreams fs;
  // 1000 bytes is five packets and 60 bytes, so the ring begins in the middle of the sixth.
  fs.ring.assign(ts.begin() + 1000, ts.end());  // a ring starts anywhere
  Muxer m(mediatool::FFmpegPath(), fs.Src(), {});
  Context ctx = Context::Background();
  auto s = m.Open(ctx, "a", false);
  ASSERT_TRUE(s) << s.error().Message();
  fs.Feed(ts);  // the live tap follows the ring
  std::string out = readAtLeast(**s, 50000);
  (*s)->Close();
  // An MP4 box starts with a four-byte size, then its type; moof further on shows that the file is
  // fragmented.
  EXPECT_EQ(out.substr(4, 4), "ftyp");
  EXPECT_NE(out.find("moov"), std::string::npos);
  EXPECT_NE(out.find("moof"), std::string::npos);
  // What was read is a prefix of an unfinished file. It can still be probed because the moov box
  // comes before the fragments.
  Json streams = probe(out);
  ASSERT_TRUE(streams.is_array());
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], 640);
  EXPECT_EQ(streams[0]["height"], 360);
  EXPECT_TRUE(noChildren());
}

TEST_F(RealMuxerTest, TranscodeWaitsOnTheTapWhenTheRingHasNoVideo) {
  FakeStreams fs;
  fs.ring = many(0, 50);  // PAT packets only: no dominant PID
  Muxer m(mediatool::FFmpegPath(), fs.Src(), {});
  Context ctx = Context::Background();
  auto s = m.Open(ctx, "a", true);
  ASSERT_TRUE(s) << s.error().Message();
  fs.Feed(ts);
  std::string out = readAtLeast(**s, 30000);
  (*s)->Close();
  EXPECT_EQ(out.substr(4, 4), "ftyp");
  Json streams = probe(out);
  ASSERT_TRUE(streams.is_array());
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  // The scale filter takes the smaller of 720 and the input height, so a 360-line picture is not
  // enlarged.
  EXPECT_EQ(streams[0]["height"], 360);
  EXPECT_TRUE(noChildren());
}

TEST_F(RealMuxerTest, ToolThatFailsTellsWhy) {
  // Neither the ring nor the tap carry a transport stream.
  FakeStreams fs;
  // Zeros contain no sync byte, so no packet can be found in the ring, and the 0x01 bytes fed
  // below have none either.
  fs.ring.assign(300000, 0x00);
  Muxer m(mediatool::FFmpegPath(), fs.Src(), {});
  auto s = m.Open(Context::Background(), "a", false);
  ASSERT_TRUE(s);
  fs.Feed(std::string(300000, '\x01'));
  // Ends the input, so the tool stops waiting for more data and exits with its error.
  fs.taps.back()->Close();  // the stream's reader ended
  EXPECT_EQ(readAtLeast(**s, 1), "");
  // The output may end before the error text is available, so it is polled for.
  EXPECT_TRUE(WaitUntil([&] { return !(*s)->Err().empty(); }));
  (*s)->Close();
  EXPECT_TRUE(noChildren());
}

TEST_F(RealMuxerTest, CancellingTheRequestEndsTheTool) {
  FakeStreams fs;
  fs.ring.assign(ts.begin(), ts.end());
  Muxer m(mediatool::FFmpegPath(), fs.Src(), {});
  // A child context, so that cancelling it stays within this request.
  Context req = Context::Background().Child();
  auto s = m.Open(req, "a", false);
  ASSERT_TRUE(s);
  fs.Feed(ts);
  // Output proves that the tool is running before the request is cancelled.
  ASSERT_FALSE(readAtLeast(**s, 1).empty());
  req.Cancel();
  // The pending reads end: the tool was killed.
  std::vector<uint8_t> buf(65536);
  // Ends when Read returns zero; if cancelling left the tool alive, this loop would not finish.
  while ((*s)->Read(buf) > 0) {
  }
  (*s)->Close();
  // Both the cancelled request and Close end the session, yet the tap is cancelled once.
  EXPECT_EQ(fs.cancels, 1);
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace sw::preview
