/*
 * Tests the plain UDP source over loopback, and the receiver below it both through the source and
 * on a bare socket. A datagram waits in the kernel's socket buffer, is metered by the receiver and
 * then enters a bounded chunk queue. It can be lost at either stage, and the last two tests force
 * each case and check that the counters account for what was sent. The others cover truncation,
 * address and bind errors, the receive buffer text, and closing by call or by context.
 */
#include "source/udp/udp.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "source/dgram/receiver.h"
#include "support/net.h"
#include "support/process.h"

namespace sw::source::udp {
namespace {

using sw::testing::Datagram;
using sw::testing::FreeUDPPort;
using sw::testing::UDPSender;
using sw::testing::WaitUntil;

// Gives an empty result when 10 s pass or the queue closes, so callers assert on it before using
// the chunk.
std::optional<Chunk> next(Source& s) { return s.Chunks()->RecvFor(Context::Background(), 10s); }

TEST(UDPSource, ReceivesDatagramsSkipsEmptyAndTruncates) {
  int port = FreeUDPPort();
  // With no host before the colon the source binds every IPv4 address, which the state shows as
  // 0.0.0.0.
  Source src({":" + std::to_string(port), 0});
  EXPECT_EQ(src.State().State, ConnState::Connecting);
  ASSERT_TRUE(src.Open(Context::Background()).ok());
  Status st = src.State();
  EXPECT_EQ(st.State, ConnState::Connected);
  EXPECT_EQ(st.Detail, "bound 0.0.0.0:" + std::to_string(port));
  EXPECT_FALSE(st.Err.has_value());

  UDPSender tx("127.0.0.1", port);
  auto d1 = Datagram(1316, 1);
  // Sent first on purpose: if it were forwarded, the first chunk read below would be empty instead
  // of d1.
  ASSERT_TRUE(tx.Send(std::vector<uint8_t>{}));  // zero-length: neither counted nor forwarded
  ASSERT_TRUE(tx.Send(d1));
  ASSERT_TRUE(tx.Send(Datagram(10000, 2)));

  auto c = next(src);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::vector<uint8_t>(c->Data.begin(), c->Data.end()), d1);
  EXPECT_FALSE(c->Discontinuity);
  EXPECT_FALSE(c->ReceivedAt.IsZero());
  c = next(src);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Data.size(), dgram::kMaxDatagram);
  auto d2 = Datagram(10000, 2);
  EXPECT_EQ(c->Data, Buffer::Copy(std::span(d2).first(dgram::kMaxDatagram)));

  TransportStats ts = src.Stats();
  EXPECT_EQ(ts.PacketsReceived, 2u);
  // Bytes are metered after truncation, so the second datagram adds kMaxDatagram and not 10000.
  EXPECT_EQ(ts.BytesReceived, 1316u + dgram::kMaxDatagram);
  EXPECT_FALSE(ts.LastPacketAt.IsZero());
  EXPECT_TRUE(ts.SocketDropsSupported);
  EXPECT_EQ(ts.SocketDrops, 0u);
  EXPECT_FALSE(ts.RTP.has_value());
}

TEST(UDPSource, OpenErrors) {
  int port = FreeUDPPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Source first({addr, 0});
  ASSERT_TRUE(first.Open(Context::Background()).ok());
  EXPECT_EQ(first.State().Detail, "bound " + addr);

  // The first source is still open and holds the port, so this bind has to fail with the system's
  // own error text and keep it as the cause.
  Source second({addr, 0});
  auto r = second.Open(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "udp: bind " + addr + ": Address already in use");
  ASSERT_TRUE(r.error().Cause().has_value());

  Source noPort({"127.0.0.1", 0});
  r = noPort.Open(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("udp: dirección \"127.0.0.1\": "))
      << r.error().what();
}

// A URL writes an IPv6 zone as %25 (udp://[fe80::1%25eth0]:5000); the source binds with it.
TEST(UDPSource, LinkLocalAddressWithZone) {
  // Resolving needs no such address on the machine. It turns %25 back into the zone separator and
  // stores the index of lo as the scope.
  auto a = dgram::ResolveUDP("[fe80::1%25lo]:5000");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(a->sa())->sin6_scope_id, if_nametoindex("lo"));

  // Binding needs the address on an interface: lo of a private namespace gets it.
  auto ns = sw::testing::PrivateNetns::Enter();
  if (!ns) GTEST_SKIP() << "network namespaces are not available";
  // The nodad flag makes the address usable at once instead of after duplicate address detection.
  ASSERT_EQ(ns->Run({"ip", "-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"}), 0);
  int port = FreeUDPPort();
  Source src({"[fe80::1%25lo]:" + std::to_string(port), 0});
  auto r = src.Open(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(src.State().Detail, "bound [fe80::1]:" + std::to_string(port));
}

TEST(UDPSource, CloseTwiceAndCancelledContext) {
  {
    Source src({"127.0.0.1:" + std::to_string(FreeUDPPort()), 0});
    ASSERT_TRUE(src.Open(Context::Background()).ok());
    auto q = src.Chunks();
    EXPECT_TRUE(src.Close().ok());
    EXPECT_TRUE(src.Close().ok());
    EXPECT_EQ(src.State().State, ConnState::Closed);
    EXPECT_EQ(src.State().Detail, "socket cerrado");
    EXPECT_TRUE(q->Closed());
    // Recv on a closed and empty queue returns nothing instead of blocking, which is how a reader
    // learns that the source has ended.
    EXPECT_FALSE(q->Recv().has_value());
  }
  {
    Context ctx = Context::Background().Child();
    Source src({"127.0.0.1:" + std::to_string(FreeUDPPort()), 0});
    ASSERT_TRUE(src.Open(ctx).ok());
    ctx.Cancel();
    // Cancellation is handled in the background, so the state and the queue are each polled. An
    // explicit Close afterwards must still succeed.
    EXPECT_TRUE(WaitUntil([&] { return src.State().State == ConnState::Closed; }));
    EXPECT_EQ(src.State().Detail, "socket cerrado");
    EXPECT_TRUE(WaitUntil([&] { return src.Chunks()->Closed(); }));
    EXPECT_FALSE(src.Chunks()->Recv().has_value());
    EXPECT_TRUE(src.Close().ok());
  }
}

// Yields 0 when the file cannot be opened or parsed; the caller rejects that before deriving sizes
// from it.
int64_t rmemMax() {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int64_t v = 0;
  f >> v;
  return v;
}

TEST(UDPSource, ReceiveBufferSuffix) {
  int64_t max = rmemMax();
  ASSERT_GT(max, 0);
  // Above the system maximum: capped, and the detail says so.
  Source big({"127.0.0.1:" + std::to_string(FreeUDPPort()), max * 4});
  ASSERT_TRUE(big.Open(Context::Background()).ok());
  // The request of four times the limit is cut to the limit, and Linux reports double the size it
  // grants. With a limit of 212992 the text shows 425984.
  EXPECT_TRUE(big.State().Detail.ends_with(
      fmt::format(" (rcvbuf {}) ¡RECORTADO por el kernel (net.core.rmem_max)!", 2 * max)))
      << big.State().Detail;
  // A modest request is granted (the kernel reports twice the size).
  if (max >= 65536) {
    Source ok({"127.0.0.1:" + std::to_string(FreeUDPPort()), 65536});
    ASSERT_TRUE(ok.Open(Context::Background()).ok());
    EXPECT_TRUE(ok.State().Detail.ends_with(" (rcvbuf 131072)")) << ok.State().Detail;
  }
}

TEST(Receiver, KernelDropCounterWhenNobodyReads) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  auto addr = dgram::ResolveUDP("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  ASSERT_EQ(::bind(fd, addr->sa(), addr->len), 0);
  std::string local = dgram::LocalAddr(fd);
  int port = std::stoi(local.substr(local.rfind(':') + 1));
  // The buffer must be shrunk before the burst, or far more of the 200 datagrams would fit and
  // fewer would be dropped.
  dgram::ConfigureRcvBuf(fd, 4096);

  // The receive queue holds a few datagrams; the rest overflow before anyone reads.
  UDPSender tx("127.0.0.1", port);
  for (uint32_t i = 0; i < 200; i++) tx.Send(Datagram(1316, i));

  dgram::Receiver rx;
  rx.Start(fd);
  ASSERT_TRUE(rx.DropsSupported());
  // The count travels with datagrams queued after the overflow.
  uint32_t sent = 200;
  EXPECT_TRUE(WaitUntil([&] {
    tx.Send(Datagram(1316, sent++));
    return rx.Drops() > 0;
  }));
  TransportStats st;
  // Datagrams still queued in the socket are in neither counter yet, so the sum is polled until
  // the receiver has caught up.
  EXPECT_TRUE(WaitUntil([&] {
    rx.Fill(st, Time::Now());
    return st.PacketsReceived + st.SocketDrops == sent;
  })) << st.PacketsReceived
      << " + " << st.SocketDrops << " != " << sent;
  EXPECT_GT(st.SocketDrops, 100u);
  // The receiver stops before the descriptor is closed, so it does not go on reading a number the
  // system may hand out again.
  rx.Stop();
  ::close(fd);
}

TEST(Receiver, FullQueueDropsButMeterCounts) {
  int port = FreeUDPPort();
  // The large socket buffer moves the loss to the chunk queue, which is the stage under test here.
  Source src({"127.0.0.1:" + std::to_string(port), 1 << 20});
  ASSERT_TRUE(src.Open(Context::Background()).ok());
  UDPSender tx("127.0.0.1", port);
  // The 100 extra datagrams overflow the chunk queue, and also leave room for up to 100 socket
  // drops before it would fail to fill.
  const uint32_t n = kChunkQueueCap + 100;
  for (uint32_t i = 0; i < n; i++) tx.Send(Datagram(188, i));
  // Nobody drains the queue: it fills to its capacity, the meter counts every datagram.
  EXPECT_TRUE(WaitUntil([&] {
    TransportStats st = src.Stats();
    return st.PacketsReceived + st.SocketDrops == n;
  }));
  EXPECT_EQ(src.Chunks()->Len(), kChunkQueueCap);
}

}  // namespace
}  // namespace sw::source::udp
