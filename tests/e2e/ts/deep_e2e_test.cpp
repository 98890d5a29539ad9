// The agent fed over UDP with a real ffmpeg stream: the service names ffmpeg writes in its SDT
// reach the JSON output, and when the video payload is replaced by null packets while the PCR
// goes on, the opt-in check turns the stream DEGRADED with its own text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/json.h"
#include "support/ffmpeg.h"
#include "support/json_lines.h"
#include "support/net.h"
#include "support/process.h"
#include "support/ts_builder.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Process;

constexpr double kClipSeconds = 24;
const std::string kService =
    "Canal \xC3\x91"
    "and\xC3\xBA";  // "Canal Ñandú"
const std::string kProvider = "Prov Uno";

Bytes ffmpegClip() {
  const fs::path path =
      fs::temp_directory_path() / ("sw-e2e-deep-" + std::to_string(getpid()) + ".ts");
  return testing::FFmpegOutput(
      testing::FFmpegClip(path.string(), static_cast<int>(kClipSeconds),
                          {"-metadata", "service_name=" + kService, "-metadata",
                           "service_provider=" + kProvider, "-muxrate", "2000000"}),
      path.string(), 180 * kSecond);
}

// The clip with every payload of `pid` removed: packets that carry a PCR keep their adaptation
// field (stuffed to the packet's end), the others become null packets.
Bytes withoutPayload(const Bytes& clip, uint16_t pid) {
  Bytes out = clip;
  for (size_t off = 0; off + 188 <= out.size(); off += 188) {
    uint8_t* p = out.data() + off;
    if ((((p[1] & 0x1F) << 8) | p[2]) != pid) continue;
    const bool pcr = (p[3] & 0x20) != 0 && p[4] >= 7 && (p[5] & 0x10) != 0;
    if (!pcr) {
      const Bytes null = testing::MakePacket(testing::PacketSpec{.pid = 0x1FFF, .payload = false});
      std::copy(null.begin(), null.end(), p);
      continue;
    }
    p[1] &= 0xBF;                                         // no PES starts here any more
    p[3] = static_cast<uint8_t>((p[3] & 0xCF) | 0x20);    // adaptation only, counter kept
    for (size_t i = 5 + p[4]; i < 188; ++i) p[i] = 0xFF;  // stuffing after the PCR
    p[4] = 183;
  }
  return out;
}

// Sends the clip at its own rate, seven packets per datagram, switching to `after` from
// `switchAt` seconds on; stops at the end of the clip.
class Player {
 public:
  Player(int port, const Bytes& before, const Bytes& after, double switchAt)
      : th_([=, this] {
          testing::UDPSender tx("127.0.0.1", port);
          const size_t n = before.size() / 1316;
          const auto step = std::chrono::duration<double>(kClipSeconds / static_cast<double>(n));
          const auto start = std::chrono::steady_clock::now();
          for (size_t i = 0; i < n && !stop_; ++i) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * i));
            const bool late = static_cast<double>(i) * step.count() >= switchAt;
            const Bytes& src = late ? after : before;
            tx.Send(Bytes(src.begin() + static_cast<ptrdiff_t>(i * 1316),
                          src.begin() + static_cast<ptrdiff_t>((i + 1) * 1316)));
          }
        }) {}
  ~Player() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST(DeepE2E, ServiceNamesAndStoppedVideo) {
  if (!testing::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const Bytes clip = ffmpegClip();
  ASSERT_GT(clip.size(), 1000u * 188);
  const int port = testing::FreeUDPPort();
  Process agent({AGENT_BIN, "-o", "json", "-interval", "250ms", "-es-stopped-max", "2000",
                 "udp://127.0.0.1:" + std::to_string(port)});
  // Video (ffmpeg's PID 0x100) stops 12 s in, after the grace period of the first connection.
  Player player(port, clip, withoutPayload(clip, 0x100), 12);

  auto named = testing::WaitForJSONLine(
      agent,
      [](const Json& j) {
        return !j["TS"]["Programs"].is_null() && j["TS"]["Programs"][0]["Service"] != "";
      },
      60 * kSecond);
  ASSERT_TRUE(named) << agent.Stdout().substr(0, 2000) << agent.Stderr();
  EXPECT_EQ((*named)["TS"]["Programs"][0]["Service"], kService);
  EXPECT_EQ((*named)["TS"]["Programs"][0]["Provider"], kProvider);
  EXPECT_EQ((*named)["TS"]["TR"]["SIExpected"], true);
  EXPECT_EQ((*named)["TS"]["TR"]["CRCError"], 0);

  auto stopped = testing::WaitForJSONLine(
      agent, [](const Json& j) { return j["health"] == "DEGRADED"; }, 60 * kSecond);
  ASSERT_TRUE(stopped) << agent.Stderr();
  const std::string detail = (*stopped)["HealthDetail"];
  EXPECT_EQ(detail.rfind("el video dejó de llegar: sin PES en PID 0x100 hace ", 0), 0u) << detail;
  EXPECT_NE(detail.find("(" + kService + ")"), std::string::npos) << detail;
  // The transport saw nothing wrong: no continuity error, the PCR kept coming.
  EXPECT_EQ((*stopped)["TS"]["CCErrors"], 0);
  EXPECT_EQ((*stopped)["TS"]["TR"]["PCRError"], 0);
}

}  // namespace
}  // namespace sw
