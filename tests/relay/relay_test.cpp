// Senders, supervisors and the controller against real receivers on loopback: a UDP socket, a
// closed UDP port, and srt-live-transmit as an SRT listener writing what it receives to a file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "relay/controller.h"
#include "relay/sender.h"
#include "relay/supervisor.h"
#include "support/net.h"
#include "support/process.h"

// libsrt 1.5.1 leaves the OpenSSL cipher state of encrypted connections behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace sw::relay {
namespace {

using sw::testing::Process;
using sw::testing::WaitUntil;

constexpr Duration kPatience = 30 * kSecond;
constexpr Duration kFastRetry = 200 * kMillisecond;

// The relayed stream as the test feeds it: every tap handed out gets the chunks pushed after it.
class FakeStream {
 public:
  TapFunc Func() {
    return [this]() -> std::optional<monitor::TapSubscription> {
      std::lock_guard lock(mu_);
      if (!running_) return std::nullopt;
      auto q = std::make_shared<monitor::TapQueue>(256);
      cur_ = q;
      taps_++;
      return monitor::TapSubscription{q, [q] { q->Close(); }};
    };
  }
  // Queues one chunk on the current tap (dropped when there is none or it is full).
  bool Push(source::Buffer b) {
    std::lock_guard lock(mu_);
    return cur_ && cur_->TrySend(std::move(b));
  }
  int Taps() {
    std::lock_guard lock(mu_);
    return taps_;
  }
  void SetRunning(bool on) {
    std::lock_guard lock(mu_);
    running_ = on;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<monitor::TapQueue> cur_;
  int taps_ = 0;
  bool running_ = true;
};

// n bytes of a pattern that differs at every offset of a long run (so misplaced bytes show).
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

class UDPReceiver {
 public:
  UDPReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPReceiver() { ::close(fd_); }
  int Port() const { return port_; }
  // One datagram; empty on time-out.
  std::vector<uint8_t> Recv() {
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Dest mustParse(const std::string& url) {
  Result<Dest> d = ParseURL(url);
  EXPECT_TRUE(d.ok()) << url;
  return d.value_or(Dest{});
}

TEST(RefusalsTest, RunsOfRefusals) {
  Time t0 = Time::FromUnix(1000);
  Refusals r;
  EXPECT_TRUE(r.Since(t0).IsZero());
  r.Note(t0);
  r.Note(t0 + 2 * kSecond);
  r.Note(t0 + 4 * kSecond);  // each within 3 s of the previous: the run goes on
  EXPECT_EQ(r.Count(), 3u);
  EXPECT_EQ(r.Since(t0 + 5 * kSecond), t0);
  // Nothing refused for more than 3 s: receiving again.
  EXPECT_TRUE(r.Since(t0 + 7100 * kMillisecond).IsZero());
  // A later refusal starts a new run.
  r.Note(t0 + 10 * kSecond);
  EXPECT_EQ(r.Since(t0 + 10 * kSecond), t0 + 10 * kSecond);
  EXPECT_EQ(r.Count(), 4u);
}

TEST(StuckRuleTest, GivesUpWhenTheStackStopsAdvancing) {
  Time t0 = Time::FromUnix(1000);
  StuckRule s;
  EXPECT_FALSE(s.Refused(50, t0));                        // the count moved (0 -> 50)
  EXPECT_FALSE(s.Refused(50, t0 + kSecond));              // stuck from here
  EXPECT_FALSE(s.Refused(50, t0 + 3 * kSecond));          // 2 s
  EXPECT_FALSE(s.Refused(60, t0 + 4500 * kMillisecond));  // moved again: cleared
  EXPECT_FALSE(s.Refused(60, t0 + 5 * kSecond));
  s.Accepted();  // a message taken clears it too
  EXPECT_FALSE(s.Refused(60, t0 + 7 * kSecond));
  EXPECT_FALSE(s.Refused(60, t0 + 9 * kSecond));
  EXPECT_TRUE(s.Refused(60, t0 + 10 * kSecond));  // 3 s without progress
}

TEST(SenderTest, DatagramsAreCutExactlyAcrossChunks) {
  UDPReceiver rx;
  auto q = std::make_shared<monitor::TapQueue>(16);
  Context ctx = Context::Background();
  auto s = Sender::Start(ctx, q, "", mustParse("udp://127.0.0.1:" + std::to_string(rx.Port())));
  ASSERT_TRUE(s.ok()) << s.error().Message();

  std::vector<uint8_t> a = pattern(2000, 1), b = pattern(632, 2), c = pattern(3 * 1316 + 5, 3);
  ASSERT_TRUE(q->TrySend(source::Buffer::Copy(a)));
  std::vector<uint8_t> d1 = rx.Recv();
  EXPECT_EQ(d1, std::vector<uint8_t>(a.begin(), a.begin() + 1316));
  ASSERT_TRUE(WaitUntil([&] { return (*s)->Status().Sent == 1316; }));  // 684 bytes wait

  ASSERT_TRUE(q->TrySend(source::Buffer::Copy(b)));
  std::vector<uint8_t> want(a.begin() + 1316, a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(rx.Recv(), want);

  ASSERT_TRUE(q->TrySend(source::Buffer::Copy(c)));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(rx.Recv(), std::vector<uint8_t>(c.begin() + i * 1316, c.begin() + (i + 1) * 1316));
  }
  EXPECT_TRUE(WaitUntil([&] { return (*s)->Status().Sent == 5 * 1316; }));

  // A closed queue ends the sender without an error.
  q->Close();
  (*s)->Wait();
  EXPECT_FALSE((*s)->Err().has_value());
}

// The direct path: chunks handed over on the receiving thread through the stream's taps, sent at
// each flush and cut exactly as on the queued path (across chunks, and past one sendmmsg batch);
// the stream's end ends the sender without an error.
TEST(SenderTest, DirectSenderCutsExactlyAndEndsWithTheStream) {
  UDPReceiver rx;
  monitor::TapSet taps;
  auto s = Sender::StartDirect(Context::Background(),
                               mustParse("udp://127.0.0.1:" + std::to_string(rx.Port())));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::function<void()> remove = taps.Direct((*s)->Direct());
  EXPECT_EQ(taps.Stats().Active, 1);

  std::vector<uint8_t> a = pattern(2000, 1), b = pattern(632, 2),
                       c = pattern((kDirectBatch + 6) * 1316 + 5, 3);
  taps.Fanout(source::Buffer::Copy(a));
  taps.Flush();
  EXPECT_EQ(rx.Recv(), std::vector<uint8_t>(a.begin(), a.begin() + 1316));
  EXPECT_EQ((*s)->Status().Sent, 1316u);  // 684 bytes wait

  taps.Fanout(source::Buffer::Copy(b));
  taps.Fanout(source::Buffer::Copy(c));
  taps.Flush();
  std::vector<uint8_t> want(a.begin() + 1316, a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(rx.Recv(), want);
  for (size_t i = 0; i < kDirectBatch + 6; i++) {
    ASSERT_EQ(rx.Recv(), std::vector<uint8_t>(c.begin() + static_cast<ptrdiff_t>(i * 1316),
                                              c.begin() + static_cast<ptrdiff_t>((i + 1) * 1316)))
        << i;
  }
  EXPECT_EQ((*s)->Status().Sent, (kDirectBatch + 8) * 1316u);
  EXPECT_EQ((*s)->Status().Dropped, 0u);

  taps.CloseAll();
  (*s)->Wait();
  EXPECT_FALSE((*s)->Err().has_value());
  EXPECT_EQ(taps.Stats().Active, 0);
  remove();  // harmless after the end
}

TEST(SenderTest, DialErrors) {
  auto q = std::make_shared<monitor::TapQueue>(1);
  Context ctx = Context::Background();
  Dest bad = mustParse("udp://239.1.1.1:5000?localaddr=192.0.2.77");
  auto s = Sender::Start(ctx, q, "", bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "abriendo el socket hacia 239.1.1.1:5000: bind: Cannot assign requested address");

  if (!sw::testing::HaveProgram("srt-live-transmit")) GTEST_SKIP() << "srt-tools missing";
  int port = sw::testing::FreeUDPPort();
  auto srt = Sender::Start(ctx, q, "", mustParse("srt://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(srt.ok());
  EXPECT_TRUE(HasPrefix(srt.error().Message(),
                        "conectando por srt a 127.0.0.1:" + std::to_string(port) + ": "))
      << srt.error().Message();
}

// Feeds chunks of 1316 bytes to the stream at about rate bytes per second until stopped.
class Feeder {
 public:
  Feeder(FakeStream& st, size_t bytesPerSec) : st_(st) {
    th_ = std::thread([this, bytesPerSec] {
      uint32_t seq = 0;
      const auto gap = std::chrono::microseconds(1316 * 1000000 / bytesPerSec);
      while (!stop_) {
        std::vector<uint8_t> c = pattern(1316, seq);
        c[0] = 0x47;
        {
          std::lock_guard lock(mu_);
          if (st_.Push(source::Buffer::Copy(c))) fed_.insert(fed_.end(), c.begin(), c.end());
        }
        seq++;
        std::this_thread::sleep_for(gap);
      }
    });
  }
  ~Feeder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  std::vector<uint8_t> Fed() {
    std::lock_guard lock(mu_);
    return fed_;
  }

 private:
  FakeStream& st_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint8_t> fed_;
  std::thread th_;
};

TEST(SupervisorTest, ClosedUDPPortIsRefusedAndStillCounted) {
  FakeStream st;
  int port = sw::testing::FreeUDPPort();
  Context ctx = Context::Background();
  auto sup = StartSupervisorAuth(ctx, "udp://127.0.0.1:" + std::to_string(port), st.Func(), "");
  ASSERT_TRUE(sup.ok()) << sup.error().Message();
  Feeder feed(st, 200'000);
  ASSERT_TRUE(WaitUntil([&] { return (*sup)->Status().Refused >= 5; }, kPatience));
  Status first = (*sup)->Status();
  EXPECT_TRUE(first.Running);
  EXPECT_FALSE(first.RefusedSince.IsZero());
  EXPECT_GT(first.SentBytes, 0u);
  ASSERT_TRUE(WaitUntil([&] { return (*sup)->Status().Refused >= first.Refused + 20; }, kPatience));
  Status later = (*sup)->Status();
  EXPECT_EQ(later.RefusedSince, first.RefusedSince);  // the run goes on
  EXPECT_GT(later.SentBytes, first.SentBytes);        // refused datagrams count as sent
  EXPECT_TRUE(later.ConnError.empty());
  (*sup)->Stop();
}

class SRTRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sw::testing::HaveProgram("srt-live-transmit")) GTEST_SKIP() << "srt-tools missing";
    port_ = sw::testing::FreeUDPPort();
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override { SetLogWriter(nullptr); }

  // An SRT listener writing what it receives to its standard output (captured to a file).
  std::unique_ptr<Process> listener(const std::string& passphrase) {
    std::string q = "?mode=listener";
    if (!passphrase.empty()) q += "&passphrase=" + passphrase;
    return std::make_unique<Process>(
        std::vector<std::string>{"srt-live-transmit", "-q", "-ll:error",
                                 "srt://:" + std::to_string(port_) + q, "file://con"});
  }
  std::string dest() const { return "srt://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  int port_ = 0;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(SRTRelayTest, EncryptedRelayIsBitExactAndSurvivesTheListenerGoingAway) {
  const std::string pass = "una-clave-larga";
  FakeStream st;
  Context ctx = Context::Background();
  auto rx = listener(pass);
  auto sup = StartSupervisorAuth(ctx, dest() + "?pbkeylen=32", st.Func(), pass, kFastRetry);
  ASSERT_TRUE(sup.ok()) << sup.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return (*sup)->Status().Running; }, kPatience));

  {
    Feeder feed(st, 500'000);
    // The listener's output is block-buffered: compare what it flushed with the same span fed.
    ASSERT_TRUE(WaitUntil([&] { return rx->Stdout().size() >= 256 * 1024; }, kPatience));
    feed.Stop();
    std::string got = rx->Stdout();
    std::vector<uint8_t> fed = feed.Fed();
    ASSERT_GE(fed.size(), got.size());
    // SRT loses nothing on loopback: the listener wrote exactly the bytes fed to the tap.
    EXPECT_EQ(std::memcmp(got.data(), fed.data(), got.size()), 0);
  }
  uint64_t before = (*sup)->Status().SentBytes;

  // The listener goes away: the connection error is reported and logged once while retrying.
  rx.reset();
  Feeder feed(st, 200'000);
  ASSERT_TRUE(WaitUntil([&] { return !(*sup)->Status().ConnError.empty(); }, kPatience));
  Status down = (*sup)->Status();
  EXPECT_FALSE(down.Running);
  EXPECT_FALSE(down.ConnErrorAt.IsZero());
  EXPECT_TRUE(HasPrefix(down.ConnError, "conectando por srt a 127.0.0.1:")) << down.ConnError;
  int tapsWhileDown = st.Taps();
  ASSERT_TRUE(WaitUntil([&] { return st.Taps() >= tapsWhileDown + 2; }, kPatience));  // retries
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find(" salida " + dest() + "?pbkeylen=32: conectando por srt a ") == 19)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (se reintenta cada 200ms)")) << lines[0];

  // It comes back: the counters go on from their totals.
  rx = listener(pass);
  ASSERT_TRUE(WaitUntil([&] { return (*sup)->Status().Running; }, kPatience));
  ASSERT_TRUE(WaitUntil([&] { return !rx->Stdout().empty(); }, kPatience));
  Status up = (*sup)->Status();
  EXPECT_TRUE(up.ConnError.empty());
  EXPECT_TRUE(up.ConnErrorAt.IsZero());
  EXPECT_GT(up.SentBytes, before);
  (*sup)->Stop();
}

TEST(ControllerTest, FollowsTheSettingsOfEachSnapshot) {
  UDPReceiver rx;
  FakeStream st;
  std::mutex mu;
  std::map<std::string, std::pair<std::string, bool>> cfg;
  std::map<std::string, std::string> sec;
  Controller c(Context::Background(), kFastRetry);
  monitor::Snapshot snap;
  snap.SourceID = "udp://:5000";
  c.Update(snap);  // nothing wired yet: nothing happens
  EXPECT_TRUE(c.All().empty());

  c.SetSource([&](const std::string& id) -> std::optional<monitor::TapSubscription> {
    EXPECT_EQ(id, "udp://:5000");
    return st.Func()();
  });
  c.SetConfig([&](const std::string& id) {
    std::lock_guard lock(mu);
    return cfg[id];
  });
  c.SetPassphrase([&](const std::string& id) {
    std::lock_guard lock(mu);
    return sec[id];
  });
  auto set = [&](std::string url, bool on, std::string pass = "") {
    std::lock_guard lock(mu);
    cfg[snap.SourceID] = {std::move(url), on};
    sec[snap.SourceID] = std::move(pass);
  };

  // A bad destination: its error is reported and retried with every snapshot.
  set("udp://127.0.0.1:1?ttl=3", true);
  c.Update(snap);
  auto [bad, found] = c.Status(snap.SourceID);
  ASSERT_TRUE(found);
  EXPECT_EQ(bad.Error, "ttl solo aplica a multicast; 127.0.0.1 es unicast");
  EXPECT_TRUE(c.All().empty());

  // A good one runs; the same settings in every snapshot leave it untouched.
  std::string url = "udp://127.0.0.1:" + std::to_string(rx.Port());
  set(url, true);
  c.Update(snap);
  Feeder feed(st, 200'000);
  ASSERT_TRUE(WaitUntil([&] { return c.Status(snap.SourceID).first.SentBytes >= 20 * 1316; }));
  EXPECT_TRUE(c.Status(snap.SourceID).first.Error.empty());
  for (int i = 0; i < 5; i++) c.Update(snap);
  EXPECT_EQ(st.Taps(), 1);
  EXPECT_EQ(c.All().at(snap.SourceID).Dest, url);
  EXPECT_GE(c.All().at(snap.SourceID).SentBytes, 20u * 1316);

  // A new passphrase replaces the supervisor (its counters start again).
  set(url, true, "otra-clave-cualquiera");
  c.Update(snap);
  EXPECT_LT(c.Status(snap.SourceID).first.SentBytes, 20u * 1316);
  ASSERT_TRUE(WaitUntil([&] { return st.Taps() == 2; }));

  // Disabled: no status, no error.
  set(url, false);
  c.Update(snap);
  EXPECT_FALSE(c.Status(snap.SourceID).second);
  EXPECT_TRUE(c.All().empty());

  // Removed stream: forgotten.
  set(url, true);
  c.Update(snap);
  EXPECT_TRUE(c.Status(snap.SourceID).second);
  c.RemoveSource(snap.SourceID);
  EXPECT_FALSE(c.Status(snap.SourceID).second);
}

TEST(StatusTest, JSONLeavesOutWhatIsUnset) {
  Status s;
  s.Dest = "udp://239.1.1.1:5000";
  EXPECT_EQ(
      Json(s).dump(),
      R"({"dest":"udp://239.1.1.1:5000","running":false,"sent_bytes":0,"bps":0.0,"refused":0})");
  s.Dropped = 3;
  s.Error = "e";
  s.ConnError = "c";
  s.RefusedSince = Time::FromUnix(0);
  s.ConnErrorAt = Time::FromUnix(0);
  Json j = s;
  for (const char* k : {"refused_since", "dropped", "error", "conn_error", "conn_error_at"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
}

}  // namespace
}  // namespace sw::relay

namespace sw::relay {
namespace {

TEST_F(SRTRelayTest, AFrozenReceiverEndsTheSender) {
  FakeStream st;
  Context ctx = Context::Background();
  auto rx = listener("");
  auto sup = StartSupervisorAuth(ctx, dest(), st.Func(), "", kFastRetry);
  ASSERT_TRUE(sup.ok()) << sup.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return (*sup)->Status().Running; }, kPatience));
  Feeder feed(st, 4'000'000);
  ASSERT_TRUE(WaitUntil([&] { return (*sup)->Status().SentBytes > 100 * 1316; }, kPatience));
  rx->Signal(SIGSTOP);
  int taps = st.Taps();
  // libsrt's live sender discards what the frozen peer never acknowledges, so its queue does
  // not fill; the peer's silence ends the connection, and the supervisor starts over at once.
  ASSERT_TRUE(WaitUntil([&] { return st.Taps() > taps; }, kPatience));
  EXPECT_FALSE((*sup)->Status().SentBytes == 0);  // the totals outlive the sender
  rx->Signal(SIGCONT);
  (*sup)->Stop();
}

}  // namespace
}  // namespace sw::relay
