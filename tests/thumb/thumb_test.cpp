#include "thumb/thumb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "mediatool/ffmpeg.h"

namespace sw::thumb {
namespace {

using mediatool::FFmpegOutput;
using mediatool::FFmpegPath;

std::vector<uint8_t> packets(size_t n, size_t scrambledEvery, size_t prefix = 0) {
  std::vector<uint8_t> d(prefix, 0x47);  // junk that looks like sync but is not aligned
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x01;
    p[3] = (scrambledEvery > 0 && i % scrambledEvery == 0) ? 0x90 : 0x10;
    d.insert(d.end(), p.begin(), p.end());
  }
  return d;
}

TEST(ScrambledTest, MoreThanAFifthOfThePackets) {
  struct Case {
    std::vector<uint8_t> data;
    bool scrambled;
  } cases[] = {
      {packets(100, 0), false},
      {packets(100, 1), true},
      {packets(100, 5), false},     // exactly a fifth
      {packets(100, 4), true},      // a quarter
      {packets(100, 1, 50), true},  // realigned after a partial packet
      {packets(2, 1), false},       // too short to find sync
      {std::vector<uint8_t>(1000, 0), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Scrambled(cases[i].data), cases[i].scrambled) << i;
  }
}

TEST(IsJPEGTest, StartAndEndMarkers) {
  struct Case {
    std::string out;
    bool jpeg;
  } cases[] = {
      {"\xFF\xD8\x01\xFF\xD9", true},  {"\xFF\xD8\xFF\xD9", false},  // not longer than 4 bytes
      {"\xFF\xD8\x01\x01\x01", false}, {"x\xFF\xD8\xFF\xD9", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJPEG(c.out), c.jpeg);
}

TEST(ThumbnailerTest, IntervalHasAFloor) {
  Thumbnailer t("", {}, nullptr, 200ms);
  EXPECT_EQ(t.Interval(), 1s);
  t.SetInterval(30s);
  EXPECT_EQ(t.Interval(), 30s);
  t.SetInterval(200ms);
  EXPECT_EQ(t.Interval(), 1s);
}

// A stand-in for the tool, written as a script.
std::string script(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

struct Streams {
  std::mutex mu;
  std::map<std::string, std::vector<uint8_t>> rings;
  Provider P() {
    return Provider{[this] {
                      std::lock_guard lock(mu);
                      std::vector<monitor::StreamSpec> out;
                      for (auto& [id, _] : rings) {
                        monitor::StreamSpec spec;
                        spec.URL = id;
                        out.push_back(spec);
                      }
                      return out;
                    },
                    [this](const std::string& id) {
                      std::lock_guard lock(mu);
                      return rings[id];
                    }};
  }
};

TEST(ThumbnailerTest, CycleKeepsRemovesAndSkips) {
  // A complete picture followed by a failure still counts.
  std::string tool =
      script("fake-jpeg", "cat >/dev/null; printf '\\377\\330pic\\377\\331'; exit 1");
  Streams s;
  s.rings["clear"] = packets(100, 0);
  s.rings["short"] = std::vector<uint8_t>(18799, 0x47);
  s.rings["scrambled"] = packets(100, 1);
  std::vector<std::string> updated;
  Thumbnailer t(tool, s.P(), [&](const std::string& id) { updated.push_back(id); });
  Context ctx = Context::Background();
  t.Cycle(ctx);
  EXPECT_EQ(updated, std::vector<std::string>{"clear"});
  auto pic = t.Image("clear");
  ASSERT_TRUE(pic);
  EXPECT_EQ(*pic->JPEG, "\xFF\xD8pic\xFF\xD9");
  EXPECT_FALSE(t.Image("short"));
  EXPECT_FALSE(t.Image("scrambled"));

  // The clear stream becomes scrambled: its last clear picture stays.
  s.rings["clear"] = packets(100, 1);
  t.Cycle(ctx);
  ASSERT_TRUE(t.Image("clear"));
  EXPECT_EQ(t.Image("clear")->At, pic->At);

  // A stream that left the list loses its picture at the next cycle.
  s.rings.erase("clear");
  t.Cycle(ctx);
  EXPECT_FALSE(t.Image("clear"));
  std::remove(tool.c_str());
}

// With many streams the cycle never rests between pictures; the CPU share paces it: after each
// run of the tool the cycle pauses for the tool's CPU time times (1 / share - 1).
TEST(ThumbnailerTest, CPUSharePacesTheCycle) {
  // A stand-in that spends some CPU before answering.
  std::string tool = script("busy",
                            "cat >/dev/null; i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done; "
                            "printf '\\377\\330pic\\377\\331'");
  Streams s;
  for (int i = 0; i < 3; ++i) s.rings["s" + std::to_string(i)] = packets(100, 0);
  Context ctx = Context::Background();
  struct Case {
    double share;
    double pauseOverCPU;
  };
  for (const Case c : {Case{1.0, 0.0}, Case{0.25, 3.0}, Case{0.5, 1.0}}) {
    SCOPED_TRACE(c.share);
    Thumbnailer t(tool, s.P(), nullptr);
    t.SetCPUShare(c.share);
    const auto start = std::chrono::steady_clock::now();
    t.Cycle(ctx);
    const auto wall = std::chrono::steady_clock::now() - start;
    const Thumbnailer::Usage u = t.Costs();
    EXPECT_EQ(u.Runs, 3u);
    EXPECT_TRUE(t.Image("s2"));
    ASSERT_GT(u.ToolCPU, 0ms);
    EXPECT_NEAR(static_cast<double>(u.Paused.count()) / static_cast<double>(u.ToolCPU.count()),
                c.pauseOverCPU, 0.01);
    // The pauses were really waited, beside the tool's own time.
    EXPECT_GE(wall, u.ToolCPU + u.Paused);
  }
  std::remove(tool.c_str());
}

TEST(ThumbnailerTest, FailuresKeepThePreviousPicture) {
  // The stand-in answers with a picture until the mode file says otherwise.
  std::string mode = ::testing::TempDir() + "/thumb-mode-" + std::to_string(getpid());
  std::string tool = script("modal", "cat >/dev/null; case $(cat " + mode +
                                         " 2>/dev/null) in\n"
                                         "  garbage) printf 'not a picture';;\n"
                                         "  fail) exit 1;;\n"
                                         "  *) printf '\\377\\330one\\377\\331';;\n"
                                         "esac");
  Streams s;
  s.rings["a"] = packets(100, 0);
  Thumbnailer t(tool, s.P(), nullptr);
  t.Cycle(Context::Background());
  auto first = t.Image("a");
  ASSERT_TRUE(first);
  for (const char* m : {"garbage", "fail"}) {
    std::ofstream(mode) << m;
    t.Cycle(Context::Background());
    ASSERT_TRUE(t.Image("a")) << m;
    EXPECT_EQ(t.Image("a")->At, first->At) << m;
  }
  std::remove(mode.c_str());
  std::remove(tool.c_str());
}

TEST(ThumbnailerTest, AToolThatHangsIsStoppedAtTheLimit) {
  std::string tool = script("hang", "printf '\\377\\330late\\377\\331'; exec sleep 60");
  Streams s;
  s.rings["a"] = packets(100, 0);
  Thumbnailer t(tool, s.P(), nullptr);
  MonoTime began = MonoNow();
  t.Cycle(Context::Background());
  // Killed by the limit, yet its complete picture counts.
  ASSERT_TRUE(t.Image("a"));
  EXPECT_EQ(*t.Image("a")->JPEG, "\xFF\xD8late\xFF\xD9");
  EXPECT_GE(MonoNow() - began, kLimit);
  std::remove(tool.c_str());
}

TEST(ThumbnailerTest, RealStreamGivesADecodableJPEG) {
  if (FFmpegPath().empty()) GTEST_SKIP() << "ffmpeg missing";
  std::string ts = FFmpegOutput({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:d=3", "-c:v",
                                 "mpeg2video", "-g", "12", "-f", "mpegts", "pipe:1"});
  ASSERT_GT(ts.size(), kMinBytes);
  Streams s;
  // As a ring holds it: starting in the middle of a packet.
  s.rings["udp://:5000"] = std::vector<uint8_t>(ts.begin() + 100, ts.end());
  Thumbnailer t(FFmpegPath(), s.P(), nullptr);
  t.Cycle(Context::Background());
  auto pic = t.Image("udp://:5000");
  ASSERT_TRUE(pic);
  std::string path = ::testing::TempDir() + "/thumb-" + std::to_string(getpid()) + ".jpg";
  std::ofstream(path, std::ios::binary) << *pic->JPEG;
  std::vector<std::string> log = mediatool::FFmpegLog({"-i", path, "-f", "null", "-"});
  std::remove(path.c_str());
  bool found = false;
  for (const std::string& l : log) {
    if (l.find("Video: mjpeg") != std::string::npos) {
      found = true;
      EXPECT_NE(l.find("320x180"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(found);
}

TEST(ThumbnailerTest, RunEndsWithTheContext) {
  Streams s;
  Thumbnailer t("/bin/false", s.P(), nullptr);
  Context ctx = Context::Background();
  std::thread run([&] { t.Run(ctx); });
  ctx.Cancel();
  run.join();
}

}  // namespace
}  // namespace sw::thumb
