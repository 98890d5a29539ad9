// Datagram streams on the receive pool, end to end through the Manager: streams added, paused,
// resumed and removed while their neighbours carry traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "monitor/manager.h"
#include "source/udp/udp.h"
#include "support/net.h"
#include "support/process.h"

namespace sw::monitor {
namespace {

using sw::testing::FreeUDPPort;
using sw::testing::UDPSender;
using sw::testing::WaitUntil;

// Keeps the newest snapshot per source. The mutex lets the test thread poll Get while updates
// arrive, and Get returns a copy that stays valid after the lock is released.
class LastSnapshots : public Sink {
 public:
  void Update(const Snapshot& s) override {
    std::lock_guard lock(mu_);
    last_[s.SourceID] = s;
  }
  std::optional<Snapshot> Get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = last_.find(id);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Snapshot> last_;
};

// One datagram of 7 TS packets on PID 0x100 continuing the continuity counter cc.
std::vector<uint8_t> tsDatagram(uint8_t& cc) {
  std::vector<uint8_t> d(7 * 188, 0xff);
  for (int i = 0; i < 7; i++) {
    uint8_t* p = d.data() + i * 188;
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    // 0x10 marks a packet with payload and no adaptation field; the low four bits carry the
    // counter. The byte wraps at 256, a multiple of 16, so the sequence 14, 15, 0 continues
    // unbroken across the wrap.
    p[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0f));
  }
  return d;
}

TEST(ReceivePoolStreams, AddPauseResumeRemoveWhileNeighboursFlow) {
  auto sink = std::make_shared<LastSnapshots>();
  SourceFactory factory =
      [](const std::string& url) -> Result<std::shared_ptr<source::StreamSource>> {
    return std::shared_ptr<source::StreamSource>(
        std::make_shared<source::udp::Source>(source::udp::Options{url.substr(6), 1 << 20}));
  };
  Options base;
  base.Interval = 50 * kMillisecond;
  Context run = Context::Background().Child();
  auto mgr = std::make_unique<Manager>(run, sink, factory, base, Thresholds{},
                                       [](const std::string&) { return Ok(); });

  constexpr int kNeighbours = 3;
  std::vector<int> ports;
  std::vector<std::string> urls;
  // The bound is inclusive: three neighbours take indexes 0 to 2, and index 3 is the stream that
  // gets churned.
  for (int i = 0; i <= kNeighbours; i++) {
    ports.push_back(FreeUDPPort());
    urls.push_back("udp://127.0.0.1:" + std::to_string(ports.back()));
  }
  for (int i = 0; i < kNeighbours; i++) ASSERT_TRUE(mgr->Add(urls[i], "")) << urls[i];
  const std::string& churn = urls[kNeighbours];

  std::atomic<bool> stop{false};
  // Plain integers are enough because the sender thread alone writes them and the test reads them
  // only after the join.
  std::vector<uint64_t> sent(kNeighbours + 1, 0);
  std::thread sender([&] {
    std::vector<std::unique_ptr<UDPSender>> tx;
    for (int p : ports) tx.push_back(std::make_unique<UDPSender>("127.0.0.1", p));
    // Each stream has its own continuity counter; a shared one would show up as gaps on every
    // stream.
    std::vector<uint8_t> cc(ports.size(), 0);
    while (!stop) {
      for (size_t i = 0; i < tx.size(); i++) {
        tx[i]->Send(tsDatagram(cc[i]));
        sent[i]++;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  for (int round = 0; round < 10; round++) {
    ASSERT_TRUE(mgr->Add(churn, "")) << round;
    ASSERT_TRUE(WaitUntil([&] {
      auto s = sink->Get(churn);
      return s && s->Health == Health::Receiving;
    })) << round;
    ASSERT_TRUE(mgr->SetPaused(churn, true).second) << round;
    ASSERT_TRUE(mgr->SetPaused(churn, false).second) << round;
    ASSERT_TRUE(mgr->Remove(churn)) << round;
  }
  stop = true;
  // The join makes the sent totals final and visible to this thread before they are compared.
  sender.join();

  for (int i = 0; i < kNeighbours; i++) {
    SCOPED_TRACE(urls[i]);
    // Declared outside the lambda so the checks below examine the same snapshot that satisfied the
    // wait.
    std::optional<Snapshot> s;
    EXPECT_TRUE(WaitUntil([&] {
      s = sink->Get(urls[i]);
      // Polled because the last datagrams show up only in a later snapshot. Equality means none
      // was lost: with 1000 sent, the source must reach 1000 and the analyzer 7000 TS packets.
      return s && s->Transport.PacketsReceived == sent[i];
    })) << (s ? s->Transport.PacketsReceived : 0)
        << " of " << sent[i];
    ASSERT_TRUE(s);
    // What the source counted is exactly what the analyzer saw, in order.
    EXPECT_EQ(s->TS.TotalPackets, 7 * s->Transport.PacketsReceived);
    // Matching totals alone would not reveal reordering; an unbroken continuity counter does.
    EXPECT_EQ(s->TS.CCErrors, 0u);
    EXPECT_EQ(s->Transport.SocketDrops, 0u);
    EXPECT_EQ(s->Health, Health::Receiving);
  }
  // The manager goes first, while the context it was built with is still live.
  mgr.reset();
  run.Cancel();
}

}  // namespace
}  // namespace sw::monitor
