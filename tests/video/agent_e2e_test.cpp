// The picture check through the sigwarden binary, on an H.264 stream that ffmpeg sends over UDP:
// a moving test pattern that freezes, moves again, goes black and comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "support/ffmpeg.h"
#include "support/json_lines.h"
#include "support/process.h"
#include "support/sqlite_cli.h"

namespace sw {
namespace {

using testing::FreeUDPPort;
using testing::HaveProgram;
using testing::Process;

// AGENT_BIN is a macro that the build must define as the path of the agent binary.
const std::string kAgent = AGENT_BIN;

// At 25 fps with a key frame every second: moving until 8 s, frozen (frames 200-450) until 18 s,
// moving, black from 24 s to 32 s, moving again.
std::vector<std::string> sender(int port) {
  // freezeframes takes two inputs, the stream to alter and the one that supplies the replacement,
  // so split feeds the same picture to both. With no scene-cut key frames and no B-frames, a key
  // frame falls on exactly every 25th frame, even at the cuts to and from black.
  return testing::FFmpegRealtime(
      {"testsrc=size=640x360:rate=25"},
      {"-filter_complex",
       "[0]split[a][b];[a][b]freezeframes=first=200:last=450:replace=199,"
       "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='between(t,24,32)'",
       "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold",
       "0", "-bf", "0", "-f", "mpegts", testing::UDPTarget(port)});
}

const Json& video(const Json& j) {
  // The empty object is static because a reference to it is returned. It lets the predicates call
  // value() on lines that have no Video record.
  static const Json none = Json::object();
  auto it = j.find("Video");
  return it == j.end() ? none : *it;
}

TEST(VideoE2E, FrozenAndBlackStartAndEndInTheJSONLinesAndTheHistory) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int port = FreeUDPPort();
  // The process id in the name keeps runs that overlap from sharing a database.
  const std::string db = std::filesystem::temp_directory_path() /
                         ("sw-video-e2e-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(db);
  // The holds of 3 s and 2 s are well under the 10 s freeze and the 8 s of black, so both states
  // are reported before the sender ends them.
  Process agent({kAgent, "-o", "json", "-interval", "250ms", "-events", db, "-video-check",
                 "-video-frozen-after", "3s", "-video-black-after", "2s",
                 "udp://127.0.0.1:" + std::to_string(port)});
  Process send(sender(port));
  auto wait = [&](const std::function<bool(const Json&)>& pred) {
    return testing::WaitForJSONLine(agent, pred, 90 * kSecond);
  };

  auto frozen = wait([](const Json& j) { return video(j).value("Frozen", false); });
  ASSERT_TRUE(frozen) << agent.Stderr();
  EXPECT_EQ(video(*frozen)["Measuring"], true);
  EXPECT_EQ(video(*frozen)["Codec"], "H.264/AVC");
  EXPECT_EQ(video(*frozen)["Black"], false);
  // The defaults are picked to fail: a line without a Video record reads as 0 freezes and still
  // frozen, so it can't pass for the end of the freeze.
  ASSERT_TRUE(wait([](const Json& j) {
    return video(j).value("Freezes", 0) == 1 && !video(j).value("Frozen", true);
  })) << agent.Stderr();

  auto black = wait([](const Json& j) { return video(j).value("Black", false); });
  ASSERT_TRUE(black) << agent.Stderr();
  EXPECT_EQ(video(*black)["Frozen"], false) << "a black picture is not also frozen";
  auto back = wait([](const Json& j) {
    return video(j).value("Blacks", 0) == 1 && !video(j).value("Black", true);
  });
  ASSERT_TRUE(back) << agent.Stderr();
  // The count is still 1 after the black stretch, so eight seconds of an unchanging black picture
  // did not add a second freeze.
  EXPECT_EQ(video(*back)["Freezes"], 1) << "the moving picture never froze";

  // The agent must exit with 0 before the database is read and removed.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
  // Ordering by id gives the order of insertion, so this checks the sequence as well as the set:
  // both freeze events come before both black ones.
  EXPECT_EQ(
      testing::SQLiteCLI(db, "SELECT kind, category FROM events WHERE kind >= 8 ORDER BY id;"),
      "8|video_frozen\n9|video_frozen\n10|video_black\n11|video_black\n");
  std::filesystem::remove(db);
}

TEST(VideoE2E, OffByDefaultLeavesTheRecordOut) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int port = FreeUDPPort();
  // Audio measuring is switched on, so the test covers an agent that does other optional work on
  // the stream while -video-check is absent.
  Process agent({kAgent, "-o", "json", "-interval", "200ms", "-audio",
                 "udp://127.0.0.1:" + std::to_string(port)});
  Process send(testing::FFmpegTestPattern(testing::UDPTarget(port)));
  // Long enough after the PMT for a check to have started, had it been on.
  auto line = testing::WaitForJSONLine(
      agent,
      [](const Json& j) {
        // A line from before the programs are known would lack the record in either case and prove
        // nothing.
        return !j["TS"]["Programs"].empty() && j["Uptime"].get<int64_t>() > 5'000'000'000;
      },
      90 * kSecond);
  ASSERT_TRUE(line) << agent.Stderr();
  EXPECT_FALSE(line->contains("Video"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
}  // namespace sw
