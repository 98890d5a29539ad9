// The agent fed over UDP with what is not a plain 188-byte transport stream: a real ffmpeg stream
// rewritten with 192-byte (timecode) and 204-byte (parity) packets, and random bytes at full rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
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
using testing::FreeUDPPort;
using testing::HaveProgram;
using testing::Process;

std::optional<Json> waitForLine(const Process& p, const std::function<bool(const Json&)>& pred) {
  return testing::WaitForJSONLine(p, pred, 60 * kSecond);
}

// Sends datagrams from make() every 2 ms on a thread until destroyed.
class Pacer {
 public:
  Pacer(int port, std::function<Bytes(size_t)> make)
      : th_([this, port, make = std::move(make)] {
          testing::UDPSender tx("127.0.0.1", port);
          for (size_t i = 0; !stop_; ++i) {
            tx.Send(make(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Pacer() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Three seconds of H.264 and AAC from ffmpeg, as 188-byte packets.
Bytes FFmpegClip() {
  const fs::path path =
      fs::temp_directory_path() / ("sw-e2e-ts-" + std::to_string(getpid()) + ".ts");
  return testing::FFmpegOutput(testing::FFmpegClip(path.string(), 3), path.string(), 120 * kSecond);
}

TEST(TSE2E, TimecodeAndParityPacketsAreAnalysed) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const Bytes clip = FFmpegClip();
  ASSERT_GT(clip.size(), 100u * 188);
  for (size_t stride : {192u, 204u}) {
    SCOPED_TRACE(stride);
    const Bytes stream = testing::Restride(clip, stride);
    const size_t perDatagram = 7 * stride;
    const int port = FreeUDPPort();
    Process agent(
        {AGENT_BIN, "-o", "json", "-interval", "200ms", "udp://127.0.0.1:" + std::to_string(port)});
    // The clip loops; each datagram holds seven packets.
    Pacer pacer(port, [&](size_t i) {
      const size_t n = stream.size() / perDatagram;
      const size_t off = (i % n) * perDatagram;
      return Bytes(stream.begin() + static_cast<ptrdiff_t>(off),
                   stream.begin() + static_cast<ptrdiff_t>(off + perDatagram));
    });
    auto line = waitForLine(agent, [](const Json& j) {
      return j["health"] == "RECEIVING" && !j["TS"]["Video"].is_null() &&
             !j["TS"]["Programs"].is_null();
    });
    ASSERT_TRUE(line) << agent.Stdout().substr(0, 3000) << agent.Stderr();
    EXPECT_EQ((*line)["TS"]["PacketSize"], stride);
    EXPECT_EQ((*line)["TS"]["Video"][0]["Width"], 320);
    EXPECT_EQ((*line)["TS"]["Video"][0]["Height"], 240);
    EXPECT_EQ((*line)["TS"]["SyncLosses"], 0);
  }
}

TEST(TSE2E, RandomBytesAreNotReceiving) {
  const int port = FreeUDPPort();
  Process agent(
      {AGENT_BIN, "-o", "json", "-interval", "200ms", "udp://127.0.0.1:" + std::to_string(port)});
  std::mt19937 rng(11);
  Bytes block(1316 * 64);
  for (auto& b : block) b = static_cast<uint8_t>(rng());
  Pacer pacer(port, [&](size_t i) {
    const size_t off = (i % 64) * 1316;
    return Bytes(block.begin() + static_cast<ptrdiff_t>(off),
                 block.begin() + static_cast<ptrdiff_t>(off + 1316));
  });
  // Once data flows (past the first interval), every line says it has no packet sync.
  auto line = waitForLine(
      agent, [](const Json& j) { return j["TS"]["BytesDiscarded"].get<uint64_t>() > 100'000; });
  ASSERT_TRUE(line) << agent.Stdout().substr(0, 3000) << agent.Stderr();
  auto later = waitForLine(agent, [&](const Json& j) {
    return j["TS"]["BytesDiscarded"].get<uint64_t>() >
           (*line)["TS"]["BytesDiscarded"].get<uint64_t>() + 1'000'000;
  });
  ASSERT_TRUE(later) << agent.Stderr();
  EXPECT_EQ((*later)["health"], "DEGRADED");
  EXPECT_EQ((*later)["HealthDetail"],
            "sin sincronismo TS: los datos recibidos no son transport stream");
}

}  // namespace
}  // namespace sw
