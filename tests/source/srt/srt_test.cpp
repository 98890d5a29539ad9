// The SRT source against real peers on loopback: srt-live-transmit (fed with UDP datagrams by the
// test) and ffmpeg as publishers or as a listener, and a bare libsrt listener that refuses every
// caller.
#include "source/srt/srt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/text.h"
#include "support/ffmpeg.h"
#include "support/net.h"
#include "support/process.h"

// libsrt 1.5.1 leaves the OpenSSL cipher state of refused encrypted handshakes behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace sw::source::srt {
namespace {

using sw::testing::Process;

constexpr Duration kPatience = 20 * kSecond;

template <class Pred>
bool eventually(Pred pred, Duration d = kPatience) {
  return sw::testing::WaitUntil(pred, d);
}

// Seven TS packets (one SRT payload) whose first payload byte is tag.
std::string tsPayload(uint8_t tag) {
  std::string p(7 * 188, '\xff');
  for (size_t i = 0; i < p.size(); i += 188) {
    p[i] = 0x47;
    p[i + 1] = 0x1f;
    p[i + 2] = static_cast<char>(0xff);
    p[i + 3] = 0x10;
    p[i + 4] = static_cast<char>(tag);
  }
  return p;
}

void sendUDP(int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

Options opts(std::string mode, std::string address, std::string passphrase = "",
             std::string streamID = "", Duration latency = Duration(0)) {
  Options o;
  o.Mode = std::move(mode);
  o.Address = std::move(address);
  o.Passphrase = std::move(passphrase);
  o.StreamID = std::move(streamID);
  o.Latency = latency;
  return o;
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

class SRTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sw::testing::HaveProgram("srt-live-transmit")) GTEST_SKIP() << "srt-tools missing";
  }
  void TearDown() override {
    if (src_) {
      EXPECT_TRUE(src_->Close().ok());
    }
  }

  void open(Options o) {
    auto s = Source::New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    src_ = *s;
    auto r = src_->Open(ctx_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::string detail() const { return src_->State().Detail; }

  // A publisher: srt-live-transmit forwarding what the test sends to udpPort as an SRT caller.
  // A refused one gives up (-a:no) and exits; exitAfter bounds how long it may try at all.
  std::unique_ptr<Process> publisher(int udpPort, int srtPort, const std::string& query,
                                     int exitAfter = 0) {
    return std::make_unique<Process>(std::vector<std::string>{
        "srt-live-transmit", "-a:no", "-ll:error", "-t:" + std::to_string(exitAfter),
        "udp://127.0.0.1:" + std::to_string(udpPort),
        "srt://127.0.0.1:" + std::to_string(srtPort) + "?mode=caller" + query});
  }

  // Sends tagged payloads to udpPort until one arrives as a chunk; returns its tag.
  int pump(int udpPort, uint8_t tag) {
    auto c = pumpChunk(udpPort, tag);
    if (!c) return -2;
    if (c->Data.size() != 7 * 188 || c->Data[0] != 0x47) return -1;
    return c->Data[4];
  }
  std::optional<Chunk> pumpChunk(int udpPort, uint8_t tag) {
    auto deadline = MonoNow() + kPatience;
    while (MonoNow() < deadline) {
      sendUDP(udpPort, tsPayload(tag));
      if (auto c = src_->Chunks()->RecvFor(ctx_, 50 * kMillisecond)) return c;
    }
    return std::nullopt;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Source> src_;
};

TEST(SRTSourceTest, BackoffAndConstruction) {
  std::vector<Duration> waits;
  for (Duration d = kFirstBackoff; waits.size() < 6; d = NextBackoff(d)) waits.push_back(d);
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 8s, 8s}));

  struct Case {
    Options o;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {opts("Caller", ":6000"), "srt: modo inválido \"Caller\" (caller|listener)"},
           {opts("", ":6000"), "srt: modo inválido \"\" (caller|listener)"},
           {opts("listener", ""), "srt: falta dirección"},
       }) {
    auto s = Source::New(c.o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
  }
  auto s = Source::New(opts("caller", "127.0.0.1:1"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->State().State, ConnState::Connecting);
  EXPECT_FALSE((*s)->Stats().SRT.has_value());
}

TEST_F(SRTTest, ListenFailures) {
  int port = sw::testing::FreeUDPPort();
  open(opts("listener", local(port)));
  EXPECT_EQ(detail(), "listening on 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(src_->Stats().SRT.has_value());

  struct Case {
    Options o;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           {opts("listener", local(port)), "srt listen " + local(port) + ": "},
           {opts("listener", local(sw::testing::FreeUDPPort()), "short"), "srt listen 127.0.0.1:"},
       }) {
    auto s = Source::New(c.o);
    ASSERT_TRUE(s.ok());
    auto r = (*s)->Open(ctx_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(HasPrefix(r.error().Message(), c.prefix)) << r.error().Message();
  }
}

TEST_F(SRTTest, ListenerWithFFmpegPublisher) {
  if (!sw::testing::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  int port = sw::testing::FreeUDPPort();
  open(opts("listener", local(port), "", "cam/1", 200 * kMillisecond));
  Process ff(sw::testing::FFmpegTestPattern("srt://127.0.0.1:" + std::to_string(port) +
                                            "?mode=caller&streamid=cam/1"));
  auto c = src_->Chunks()->RecvFor(ctx_, kPatience);
  ASSERT_TRUE(c.has_value()) << ff.Stderr();
  EXPECT_EQ(c->Data[0], 0x47);
  EXPECT_EQ(c->Data.size() % 188, 0u);
  Status st = src_->State();
  EXPECT_EQ(st.State, ConnState::Connected);
  EXPECT_TRUE(HasPrefix(st.Detail, "publisher 127.0.0.1:")) << st.Detail;
  EXPECT_TRUE(HasSuffix(st.Detail, " (streamid=cam/1)")) << st.Detail;

  TransportStats ts = src_->Stats();
  ASSERT_TRUE(ts.SRT.has_value());
  EXPECT_EQ(ts.SRT->MsRecvTsbPdDelay, 200u);  // ours wins over ffmpeg's 120ms
  EXPECT_GT(ts.SRT->PktRecv, 0u);
  EXPECT_GE(ts.PacketsReceived, 1u);
}

TEST_F(SRTTest, ListenerRejectsThenAcceptsAndSurvivesDisconnects) {
  int port = sw::testing::FreeUDPPort();
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(port);
  open(opts("listener", local(port), "correct-horse-1", "cam1"));
  EXPECT_EQ(detail(), listening);

  for (std::string query :
       {"&passphrase=wrong-horse-22&streamid=cam1", "&streamid=cam1",
        "&passphrase=correct-horse-1&streamid=cam2", "&passphrase=correct-horse-1&streamid=CAM1"}) {
    SCOPED_TRACE(query);
    int udp = sw::testing::FreeUDPPort();
    auto pub = publisher(udp, port, query, 10);
    EXPECT_GE(pub->Wait(kPatience), 0) << pub->Stdout() << pub->Stderr();
    EXPECT_EQ(src_->State().State, ConnState::Connecting);
    EXPECT_EQ(detail(), listening);
    EXPECT_EQ(src_->Chunks()->Len(), 0u);
  }

  // The right publisher, then after it leaves, another one on the same open queue.
  for (uint8_t round : {1, 2}) {
    SCOPED_TRACE(round);
    int udp = sw::testing::FreeUDPPort();
    auto pub = publisher(udp, port, "&passphrase=correct-horse-1&streamid=cam1");
    EXPECT_EQ(pump(udp, round), round);
    EXPECT_TRUE(HasPrefix(detail(), "publisher 127.0.0.1:")) << detail();
    EXPECT_TRUE(src_->Stats().SRT.has_value());
    pub.reset();
    ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Connecting; }));
    EXPECT_EQ(detail(), "publisher desconectado, esperando");
    EXPECT_TRUE(src_->State().Err.has_value());
    EXPECT_FALSE(src_->Stats().SRT.has_value());
    EXPECT_FALSE(src_->Chunks()->Closed());
    while (src_->Chunks()->TryRecv()) {
    }
  }
  ASSERT_TRUE(src_->Close().ok());
  EXPECT_EQ(src_->State().State, ConnState::Closed);
  EXPECT_EQ(detail(), "cerrado");
  EXPECT_TRUE(src_->Chunks()->Closed());
}

TEST_F(SRTTest, CallerToSrtLiveTransmitListener) {
  int port = sw::testing::FreeUDPPort();
  int udp = sw::testing::FreeUDPPort();
  auto listener = [&] {
    return std::make_unique<Process>(std::vector<std::string>{
        "srt-live-transmit", "-ll:fatal", "udp://127.0.0.1:" + std::to_string(udp),
        "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener"});
  };
  auto peer = listener();
  Options o = opts("caller", local(port));
  // The peer may not listen yet: retry quickly instead of backing off for seconds.
  o.Wait = [](const Context& ctx, Duration) { return ctx.SleepFor(50 * kMillisecond); };
  open(o);
  ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Connected; }))
      << detail() << " " << peer->Stderr();
  EXPECT_EQ(detail(), "connected to 127.0.0.1:" + std::to_string(port));
  auto first = pumpChunk(udp, 7);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Data[4], 7);
  EXPECT_TRUE(first->Discontinuity);  // a new connection continues nothing
  while (auto c = src_->Chunks()->TryRecv()) EXPECT_FALSE(c->Discontinuity);
  TransportStats ts = src_->Stats();
  ASSERT_TRUE(ts.SRT.has_value());
  EXPECT_EQ(ts.SRT->MsRecvTsbPdDelay, 120u);  // nobody asked for more than the default
  EXPECT_GT(ts.SRT->PktRecv, 0u);
  EXPECT_EQ(ts.SRT->PktFlowWindow > 0, true);

  // The peer goes away: why the connection dropped stays in the status while redialling.
  peer.reset();
  ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Connecting; }));
  Status st = src_->State();
  EXPECT_EQ(st.Detail, "conexión perdida, reconectando");
  EXPECT_TRUE(st.Err.has_value());
  ASSERT_TRUE(eventually([&] {
    st = src_->State();
    return HasPrefix(st.Detail, "dialing ");
  }));
  EXPECT_TRUE(st.Err.has_value()) << st.Detail;

  // Back again: the error goes with the new connection, whose first chunk is marked too.
  peer = listener();
  ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Connected; })) << detail();
  EXPECT_FALSE(src_->State().Err.has_value());
  while (src_->Chunks()->TryRecv()) {
  }
  first = pumpChunk(udp, 9);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Discontinuity);
}

// A caller that connects and sends nothing cannot hold the only publisher slot: after the stall
// time a new publisher takes its place.
TEST_F(SRTTest, SilentPublisherGivesWay) {
  int port = sw::testing::FreeUDPPort();
  Options o = opts("listener", local(port));
  o.Stall = 500 * kMillisecond;
  open(o);

  SRTSOCKET squatter = srt_create_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_NE(srt_connect(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), SRT_ERROR)
      << srt_getlasterror_str();
  ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Connected; }));
  const std::string squatted = detail();
  // Past the stall time, so that the publisher's first dial already finds the slot free to take
  // (a refused srt-live-transmit retries on its own schedule, which a loaded machine stretches).
  std::this_thread::sleep_for(2 * o.Stall);

  int udp = sw::testing::FreeUDPPort();
  auto pub = std::make_unique<Process>(std::vector<std::string>{
      "srt-live-transmit", "-a:yes", "-ll:fatal", "udp://127.0.0.1:" + std::to_string(udp),
      "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller"});
  EXPECT_EQ(pump(udp, 5), 5) << pub->Stderr();
  EXPECT_TRUE(HasPrefix(detail(), "publisher 127.0.0.1:")) << detail();
  EXPECT_NE(detail(), squatted);
  srt_close(squatter);
}

// A caller whose every dial is refused retries with the back-off, showing each wait.
TEST_F(SRTTest, CallerRetryTexts) {
  srt_startup();
  SRTSOCKET lsn = srt_create_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = sw::testing::FreeUDPPort();
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_NE(srt_bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a), SRT_ERROR);
  ASSERT_NE(
      srt_listen_callback(
          lsn, [](void*, SRTSOCKET, int, const sockaddr*, const char*) { return -1; }, nullptr),
      SRT_ERROR);
  ASSERT_NE(srt_listen(lsn, 1), SRT_ERROR);

  std::vector<std::string> seen;
  std::vector<Duration> waits;
  std::vector<bool> srtRecord;
  Options o = opts("caller", local(port));
  o.Wait = [&](const Context&, Duration d) {
    seen.push_back(src_->State().Detail);
    EXPECT_TRUE(src_->State().Err.has_value());
    srtRecord.push_back(src_->Stats().SRT.has_value());
    waits.push_back(d);
    return waits.size() < 5;
  };
  open(o);
  ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Closed; }));
  srt_close(lsn);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"dial falló, reintento en 1s", "dial falló, reintento en 2s",
                                      "dial falló, reintento en 4s", "dial falló, reintento en 8s",
                                      "dial falló, reintento en 8s"}));
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 8s}));
  EXPECT_EQ(srtRecord, std::vector<bool>(5, false));
  EXPECT_EQ(detail(), "cerrado");
  EXPECT_TRUE(src_->Chunks()->Closed());
}

}  // namespace
}  // namespace sw::source::srt
