#include "source/pool/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "source/dgram/receiver.h"
#include "support/net.h"
#include "support/process.h"

namespace sw::source::pool {
namespace {

using sw::testing::Datagram;
using sw::testing::FreeUDPPort;
using sw::testing::UDPSender;
using sw::testing::WaitUntil;

// A UDP socket bound to an ephemeral loopback port.
struct Sock {
  int fd = -1;
  int port = 0;
  explicit Sock(int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) dgram::ConfigureRcvBuf(fd, rcvbuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Sock() { ::close(fd); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
};

uint32_t seqOf(const uint8_t* d) {
  uint32_t s;
  std::memcpy(&s, d + 1, 4);
  return s;
}

// Records what the pool hands over; every recorder of a test may share one arrival log.
class Recorder : public Handler {
 public:
  explicit Recorder(char tag = '?', std::vector<char>* log = nullptr) : tag_(tag), log_(log) {}

  void OnBatch(const Batch& b) override {
    if (hold) hold();
    std::lock_guard lock(mu);
    for (size_t i = 0; i < b.lens.size(); i++) {
      seqs.push_back(seqOf(b.data[i]));
      if (log_) log_->push_back(tag_);
    }
    if (b.drops >= 0) drops = b.drops;
  }
  void OnEnd(std::optional<Error> err) override {
    std::lock_guard lock(mu);
    ended = true;
    endErr = err ? err->Message() : "";
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seqs.size();
  }
  bool hasEnded() {
    std::lock_guard lock(mu);
    return ended;
  }

  std::function<void()> hold;
  std::mutex mu;
  std::vector<uint32_t> seqs;
  int64_t drops = -1;
  bool ended = false;
  std::string endErr;

 private:
  char tag_;
  std::vector<char>* log_;
};

// Holds the pool thread inside a handler until released, the way a long analysis would.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A backlog of a fast stream and a few datagrams of a slow one, both waiting on one thread: the
// slow one is served in the first turn instead of after the whole backlog.
TEST(ReceivePool, BusySocketDoesNotStarveQuietOneOnSameThread) {
  Pool p(1);
  std::vector<char> log;
  Gate gate;
  Sock g, fast(4 << 20), slow;
  auto gh = std::make_shared<Recorder>();
  gh->hold = [&] { gate.pass(); };
  auto fh = std::make_shared<Recorder>('F', &log);
  auto sh = std::make_shared<Recorder>('S', &log);
  Registration gr = p.Add(g.fd, gh);
  UDPSender("127.0.0.1", g.port).Send(Datagram(188, 0));
  gate.waitEntered();
  Registration fr = p.Add(fast.fd, fh);
  Registration sr = p.Add(slow.fd, sh);

  // The 100 Mbit/s stream has a second of backlog, the 1 Mbit/s one what it sent meanwhile.
  constexpr uint32_t kFast = 1500, kSlow = 10;
  UDPSender ft("127.0.0.1", fast.port), st("127.0.0.1", slow.port);
  for (uint32_t i = 0; i < kFast; i++) ASSERT_TRUE(ft.Send(Datagram(1316, i)));
  for (uint32_t i = 0; i < kSlow; i++) ASSERT_TRUE(st.Send(Datagram(1316, i)));
  gate.release();

  ASSERT_TRUE(WaitUntil([&] { return fh->count() + std::max<int64_t>(fh->drops, 0) >= kFast; }));
  ASSERT_TRUE(WaitUntil([&] { return sh->count() == kSlow; }));
  EXPECT_EQ(fh->drops, -1) << "the backlog overflowed the socket";
  EXPECT_EQ(fh->count(), kFast);
  size_t fastBeforeLastSlow = 0, slowSeen = 0;
  {
    std::lock_guard lock(sh->mu);  // the log is written on the pool thread under the handlers'
    for (char c : log) {           // locks; the thread is idle now
      if (c == 'S' && ++slowSeen == kSlow) break;
      if (c == 'F') fastBeforeLastSlow++;
    }
  }
  EXPECT_LE(fastBeforeLastSlow, 2 * kBatch) << "the slow socket waited behind the backlog";
  for (auto* r : {&gr, &fr, &sr}) p.Remove(*r);
}

// The kernel's overflow count of a socket whose thread was busy elsewhere still reaches the
// statistics: received plus dropped is what was sent.
TEST(ReceivePool, KernelDropsCountedWhileThreadIsHeld) {
  auto p = std::make_shared<Pool>(1);
  Gate gate;
  Sock g, small(4096);
  auto gh = std::make_shared<Recorder>();
  gh->hold = [&] { gate.pass(); };
  Registration gr = p->Add(g.fd, gh);
  dgram::Receiver rx(kChunkQueueCap * 4, p);
  rx.Start(small.fd);
  ASSERT_TRUE(rx.DropsSupported());
  UDPSender("127.0.0.1", g.port).Send(Datagram(188, 0));
  gate.waitEntered();

  UDPSender tx("127.0.0.1", small.port);
  uint32_t sent = 0;
  for (; sent < 200; sent++) tx.Send(Datagram(1316, sent));
  gate.release();
  // The count travels with datagrams queued after the overflow.
  EXPECT_TRUE(WaitUntil([&] {
    tx.Send(Datagram(1316, sent++));
    return rx.Drops() > 0;
  }));
  TransportStats ts;
  EXPECT_TRUE(WaitUntil([&] {
    rx.Fill(ts, Time::Now());
    return ts.PacketsReceived + ts.SocketDrops == sent;
  })) << ts.PacketsReceived
      << " + " << ts.SocketDrops << " != " << sent;
  EXPECT_GT(ts.SocketDrops, 100u);
  rx.Stop();
  p->Remove(gr);
}

// A socket that ends on its own is reported once and dropped from the thread; its neighbour on
// the same thread goes on.
TEST(ReceivePool, SocketThatFailsEndsAloneAndNeighboursGoOn) {
  struct Case {
    const char* name;
    std::function<void(Sock&)> fail;
    std::string err;
  };
  const Case cases[] = {
      {"shut down", [](Sock& s) { ::shutdown(s.fd, SHUT_RD); }, ""},
      {"receive error",
       [](Sock& s) {
         // A connected socket learns from ICMP that nobody listens: its next receive fails.
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         to.sin_port = htons(static_cast<uint16_t>(FreeUDPPort()));
         ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
         ::send(s.fd, "x", 1, 0);
       },
       "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool p(1);
    Sock bad, good;
    auto bh = std::make_shared<Recorder>();
    auto nh = std::make_shared<Recorder>();
    Registration br = p.Add(bad.fd, bh);
    Registration nr = p.Add(good.fd, nh);
    c.fail(bad);
    ASSERT_TRUE(WaitUntil([&] { return bh->hasEnded(); }));
    EXPECT_EQ(bh->endErr, c.err);
    EXPECT_EQ(p.Sockets(), std::vector<size_t>{1});

    UDPSender tx("127.0.0.1", good.port);
    tx.Send(Datagram(188, 7));
    ASSERT_TRUE(WaitUntil([&] { return nh->count() == 1; }));
    p.Remove(br);  // after the end: harmless
    p.Remove(nr);
    EXPECT_EQ(p.Sockets(), std::vector<size_t>{0});
  }
}

// Streams come and go, each removed while its own traffic still flows, next to neighbours that
// keep receiving: nothing is lost or reordered on the neighbours, and no handler runs after its
// removal (the sanitizer sees any late call).
TEST(ReceivePool, StreamsAddedAndRemovedWhileNeighboursFlow) {
  auto p = std::make_shared<Pool>(2);
  constexpr int kNeighbours = 3;
  std::vector<std::unique_ptr<Sock>> socks;
  std::vector<std::shared_ptr<Recorder>> recs;
  std::vector<Registration> regs;
  for (int i = 0; i < kNeighbours; i++) {
    socks.push_back(std::make_unique<Sock>(1 << 20));
    recs.push_back(std::make_shared<Recorder>());
    regs.push_back(p->Add(socks.back()->fd, recs.back()));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> churnPort{0};
  std::vector<uint32_t> sent(kNeighbours, 0);
  std::thread sender([&] {
    std::vector<std::unique_ptr<UDPSender>> tx;
    for (auto& s : socks) tx.push_back(std::make_unique<UDPSender>("127.0.0.1", s->port));
    uint32_t churnSeq = 0;
    while (!stop) {
      for (int i = 0; i < kNeighbours; i++) tx[i]->Send(Datagram(1316, sent[i]++));
      if (int port = churnPort.load(); port != 0) {
        UDPSender("127.0.0.1", port).Send(Datagram(1316, churnSeq++));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  for (int round = 0; round < 60; round++) {
    Sock s;
    dgram::Receiver rx(kChunkQueueCap, p);
    std::atomic<size_t> got{0};
    rx.Attach([&](std::span<Chunk> b) { got += b.size(); }, [] {});
    rx.Start(s.fd);
    churnPort = s.port;
    ASSERT_TRUE(WaitUntil([&] { return got > 0; })) << "round " << round;
    rx.Stop();
    churnPort = 0;
  }
  stop = true;
  sender.join();

  for (int i = 0; i < kNeighbours; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(recs[i]->mu);
      return recs[i]->seqs.size() + std::max<int64_t>(recs[i]->drops, 0) >= sent[i];
    }));
    std::lock_guard lock(recs[i]->mu);
    EXPECT_EQ(recs[i]->drops, -1) << "kernel drops on a neighbour";
    for (size_t k = 0; k < recs[i]->seqs.size(); k++) ASSERT_EQ(recs[i]->seqs[k], k);
  }
  for (auto& r : regs) p->Remove(r);
}

}  // namespace
}  // namespace sw::source::pool
