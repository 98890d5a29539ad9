// The web dashboard's back end through the built binary: live frames of two real UDP streams on
// /events, the embedded page, /api/config and /api/self.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "http/client.h"
#include "support/net.h"
#include "support/process.h"
#include "web/sse_client.h"

namespace sw {
namespace {

using testing::EventClient;
using testing::FreeTCPPort;
using testing::FreeUDPPort;
using testing::Get;
using testing::Process;
using testing::WaitUntil;

TEST(WebE2E, LiveFramesOfTwoStreamsAndTheSinksEndpoints) {
  std::string home = ::testing::TempDir() + "/web-e2e-" + std::to_string(getpid());
  std::filesystem::create_directories(home);
  int port = FreeTCPPort();
  int p1 = FreeUDPPort(), p2 = FreeUDPPort();
  std::string u1 = "udp://127.0.0.1:" + std::to_string(p1);
  std::string u2 = "udp://127.0.0.1:" + std::to_string(p2);
  Process a({"env", "-u", "WEB_AUTH", "HOME=" + home, testing::SigwardenPath(), "-o", "none",
             "-events", "off", "-web", "127.0.0.1:" + std::to_string(port), u1, u2});
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/healthz").has_value(); }, 30 * kSecond))
      << a.Stderr();

  std::atomic<bool> stop{false};
  std::jthread send([&] {
    testing::UDPSender s1("127.0.0.1", p1), s2("127.0.0.1", p2);
    for (uint32_t seq = 0; !stop; ++seq) {
      s1.Send(testing::Datagram(1316, seq));
      s2.Send(testing::Datagram(1316, seq));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  EventClient events(port);
  ASSERT_TRUE(events.ReadHeaders());
  EXPECT_EQ(events.Header["content-type"], "text/event-stream");
  std::set<std::string> live;
  while (live.size() < 2) {
    auto f = events.Next(30 * kSecond);
    ASSERT_TRUE(f) << a.Stderr();
    if (!f->starts_with("data: ")) continue;
    Json j = Json::parse(f->substr(6));
    if (j["Transport"]["PacketsReceived"].get<uint64_t>() > 0) live.insert(j["SourceID"]);
  }
  EXPECT_EQ(live, (std::set<std::string>{u1, u2}));

  auto page = Get(port, "/");
  EXPECT_EQ(page->Status, 200);
  EXPECT_NE(page->Body.find("<html"), std::string::npos);
  Json cfg = Json::parse(Get(port, "/api/config")->Body);
  EXPECT_EQ(cfg["role"], "admin");
  EXPECT_EQ(cfg["self"], true);
  EXPECT_EQ(cfg["web_open"], false);
  Json self = Json::parse(Get(port, "/api/self")->Body);
  EXPECT_EQ(self["streams"], 2);
  EXPECT_GT(self["rss_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(self["tasks"].get<int>(), 1);

  stop = true;
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(30 * kSecond), 0) << a.Stderr();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace sw
