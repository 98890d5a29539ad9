// Audio measurement through the sigwarden binary, on a stream that ffmpeg sends over UDP.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/ffmpeg.h"
#include "support/json_lines.h"
#include "support/process.h"

namespace sw {
namespace {

using testing::FreeUDPPort;
using testing::HaveProgram;
using testing::Process;

const std::string kAgent = AGENT_BIN;

// The audio record needs a few seconds of measurement before it fills.
std::optional<Json> waitForLine(const Process& p, const std::function<bool(const Json&)>& pred) {
  // The predicate sees one JSON line at a time, and the result is empty when none has matched
  // after 60 seconds, so callers assert it before they read from it.
  return testing::WaitForJSONLine(p, pred, 60 * kSecond);
}

// A -20 dBFS tone on the left channel, the right one mute.
std::vector<std::string> sender(int port) {
  return testing::FFmpegRealtime(
      {"testsrc=size=320x240:rate=25", "aevalsrc=0.1*sin(1000*2*PI*t)|0:s=48000:c=stereo"},
      {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts", testing::UDPTarget(port)});
}

TEST(AudioE2E, LoudnessAndDeadChannelInTheJSONLines) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int port = FreeUDPPort();
  // The one-second hold lets the mute right channel be reported after a short wait.
  Process agent({kAgent, "-o", "json", "-interval", "200ms", "-audio", "-audio-silence-hold", "1s",
                 "udp://127.0.0.1:" + std::to_string(port)});
  Process send(sender(port));
  // Loudness and channel silence come from separate filters, so either can fill first; waiting for
  // a line that has both keeps the checks below from reading a half-filled record.
  auto line = waitForLine(agent, [](const Json& j) {
    const Json& a = j["Audio"];
    return a["HasLoudness"] == true && a["MuteChannels"].is_array() && !a["MuteChannels"].empty();
  });
  ASSERT_TRUE(line) << agent.Stderr();
  const Json& a = (*line)["Audio"];
  EXPECT_EQ(a["Measuring"], true);
  EXPECT_EQ(a["Codec"], "MPEG-1 Audio");
  // Channels count from zero, so the right one is 1.
  EXPECT_EQ(a["MuteChannels"], Json::array({1}));
  // An amplitude of 0.1 is 20*log10(0.1) = -20 dBFS; the margin of 1 dB leaves room for the lossy
  // mp2 coding.
  EXPECT_NEAR(a["TruePeakDBFS"].get<double>(), -20, 1);
  EXPECT_EQ(a["Silent"], false);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
}

TEST(AudioE2E, MissingToolWarnsOnceAndTheAgentRunsOn) {
  const int port = FreeUDPPort();
  Process agent({kAgent, "-o", "json", "-interval", "100ms", "-audio", "-ffmpeg", "/no/such/ffmpeg",
                 "udp://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(waitForLine(agent, [](const Json& j) { return j["Health"] == 1; }));
  // A second wait for a later line gives a repeated warning time to show up before stderr is
  // compared.
  auto lines = waitForLine(agent, [](const Json& j) { return j["Uptime"].get<int64_t>() > 5e8; });
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)["Audio"]["Measuring"], false);
  const std::string warn =
      "aviso: ffmpeg no encontrado — thumbnails, vista en vivo y medición de audio desactivados "
      "(instalar ffmpeg o usar -ffmpeg)\n";
  // The comparison covers the whole of stderr, so a second copy of the warning or any other
  // message fails here.
  EXPECT_EQ(agent.Stderr(), warn);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
}  // namespace sw
