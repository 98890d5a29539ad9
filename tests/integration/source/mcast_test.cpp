/*
 * Runs a multicast source over real sockets, covering any-source and source-specific joins, a join
 * on a named interface, and leaving by Close or by context cancellation. A test builds a source
 * with New, opens it, compares the state text and then has a UDPSender push datagrams until one
 * reaches the chunk queue. The fixture enters the network namespace before the test body and drops
 * it afterwards, so interfaces and memberships belong to one test. Open has to succeed before
 * anything is sent, since a datagram for a group nobody has joined is lost.
 */
#include "source/mcast/mcast.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/net.h"
#include "support/process.h"

namespace sw::source::mcast {
namespace {

using sw::testing::Datagram;
using sw::testing::FreeUDPPort;
using sw::testing::PrivateNetns;
using sw::testing::UDPSender;
using sw::testing::WaitUntil;

// Every join happens in a private network namespace, so no membership report ever leaves the
// machine; lo there routes 224.0.0.0/4.
class MulticastNet : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so the bodies use ns_ without checking it
  // for null.
  void SetUp() override {
    ns_ = PrivateNetns::Enter();
    if (!ns_) GTEST_SKIP() << "network namespaces are not available";
  }
  void TearDown() override { ns_.reset(); }

  // Sends datagrams until one arrives in src's queue or the time-out passes.
  static bool receives(Source& src, UDPSender& tx, Duration wait = 5s) {
    auto q = src.Chunks();
    bool got = false;
    // Each round sends one datagram and waits up to 20 ms for it, so a single lost datagram does
    // not fail the test and the wait itself paces the loop.
    WaitUntil(
        [&] {
          tx.Send(Datagram(1316, 1));
          got = q->RecvFor(Context::Background(), 20ms).has_value();
          return got;
        },
        wait);
    return got;
  }

  std::unique_ptr<PrivateNetns> ns_;
};

TEST_F(MulticastNet, AnySourceJoinReceivesAndLeavesOnClose) {
  int port = FreeUDPPort();
  std::string addr = "239.10.0.1:" + std::to_string(port);
  // The five values are the group, the group with its port, the interface, the permitted sender
  // and the receive buffer size. Empty strings and 0 add nothing to the state text.
  auto src = New({"239.10.0.1", addr, "", "", 0});
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE((*src)->Open(Context::Background()).ok());
  EXPECT_EQ((*src)->State().State, ConnState::Connected);
  EXPECT_EQ((*src)->State().Detail, "joined " + addr);

  UDPSender tx("239.10.0.1", port, "127.0.0.1");
  ASSERT_TRUE(receives(**src, tx));
  TransportStats st = (*src)->Stats();
  EXPECT_GE(st.PacketsReceived, 1u);
  EXPECT_TRUE(st.SocketDropsSupported);

  ASSERT_TRUE((*src)->Close().ok());
  EXPECT_EQ((*src)->State().State, ConnState::Closed);
  EXPECT_EQ((*src)->State().Detail, "left 239.10.0.1");
  EXPECT_TRUE((*src)->Chunks()->Closed());
  ASSERT_TRUE((*src)->Close().ok());

  // The group was left: a fresh socket on the same group and port rejoins without trouble.
  auto again = New({"239.10.0.1", addr, "", "", 0});
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Open(Context::Background()).ok());
  EXPECT_TRUE(receives(**again, tx));
}

TEST_F(MulticastNet, SourceSpecificJoinFollowsOnlyItsSource) {
  int port = FreeUDPPort();
  std::string addr = "232.1.1.1:" + std::to_string(port);
  auto good = New({"232.1.1.1", addr, "", "127.0.0.1", 1 << 20});
  // Both sources hold the same group and port at once, which Linux allows only when the sockets
  // share the address. They differ in the permitted sender, so the datagrams sent below match just
  // the first.
  auto other = New({"232.1.1.1", addr, "", "10.0.0.9", 0});
  ASSERT_TRUE(good.ok() && other.ok());
  ASSERT_TRUE((*good)->Open(Context::Background()).ok());
  ASSERT_TRUE((*other)->Open(Context::Background()).ok());
  // Only the start is compared, because the buffer size after "rcvbuf" depends on the kernel's
  // limit.
  EXPECT_TRUE(
      (*good)->State().Detail.starts_with("joined " + addr + " (SSM from 127.0.0.1) (rcvbuf "))
      << (*good)->State().Detail;
  EXPECT_EQ((*other)->State().Detail, "joined " + addr + " (SSM from 10.0.0.9)");

  UDPSender tx("232.1.1.1", port, "127.0.0.1");
  ASSERT_TRUE(receives(**good, tx));
  // Everything sent so far reached the right socket; the other saw none of it.
  EXPECT_EQ((*other)->Stats().PacketsReceived, 0u);
  EXPECT_EQ((*other)->Chunks()->Len(), 0u);
}

TEST_F(MulticastNet, ContextEndClosesAndLeaves) {
  int port = FreeUDPPort();
  Context ctx = Context::Background().Child();
  auto src = New({"239.10.0.2", "239.10.0.2:" + std::to_string(port), "", "", 0});
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE((*src)->Open(ctx).ok());
  ctx.Cancel();
  // Cancellation takes effect in the background, hence the wait. State is then read without a
  // second wait, so it must already be final when the queue reports closed.
  EXPECT_TRUE(WaitUntil([&] { return (*src)->Chunks()->Closed(); }));
  EXPECT_EQ((*src)->State().State, ConnState::Closed);
  EXPECT_EQ((*src)->State().Detail, "left 239.10.0.2");
}

TEST_F(MulticastNet, JoinOnNamedInterface) {
  if (!sw::testing::HaveProgram("ip")) GTEST_SKIP() << "ip (iproute2) missing";
  // Failing to create the pair means the system lacks support, so the test skips; the later set-up
  // steps are asserted, since they should work once the pair exists.
  if (ns_->Run({"ip", "link", "add", "swv0", "type", "veth", "peer", "name", "swv1"}) != 0) {
    GTEST_SKIP() << "veth pairs are not available";
  }
  ASSERT_EQ(ns_->Run({"ip", "addr", "add", "10.200.0.1/24", "dev", "swv0"}), 0);
  ASSERT_EQ(ns_->Run({"ip", "addr", "add", "10.200.0.2/24", "dev", "swv1"}), 0);
  ASSERT_EQ(ns_->Run({"ip", "link", "set", "swv0", "up"}), 0);
  ASSERT_EQ(ns_->Run({"ip", "link", "set", "swv1", "up"}), 0);
  // Both ends live in this namespace: let swv1 take datagrams from a local source address.
  std::ofstream("/proc/sys/net/ipv4/conf/swv1/accept_local") << "1";

  int port = FreeUDPPort();
  std::string addr = "239.20.0.1:" + std::to_string(port);
  auto src = New({"239.20.0.1", addr, "swv1", "", 0});
  ASSERT_TRUE(src.ok());
  auto r = (*src)->Open(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*src)->State().Detail, "joined " + addr + " on swv1");

  UDPSender tx("239.20.0.1", port, "10.200.0.1");
  EXPECT_TRUE(receives(**src, tx));
  ASSERT_TRUE((*src)->Close().ok());
  EXPECT_EQ((*src)->State().Detail, "left 239.20.0.1");
}

}  // namespace
}  // namespace sw::source::mcast
