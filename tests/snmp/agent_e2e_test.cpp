// The agent as a user runs it with -snmp-trap: a real snmptrapd receives an alarm when the stream
// stalls and a clear when it comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "snmp/trapd.h"
#include "support/ffmpeg.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sqlite_cli.h"

namespace sw::snmp {
namespace {

using sw::testing::FreeUDPPort;
using sw::testing::HaveProgram;
using sw::testing::Process;
using testing::Notification;
using testing::TrapReceiver;

std::vector<std::string> sender(int port) {
  return sw::testing::FFmpegTestPattern(sw::testing::UDPTarget(port));
}

std::string obj(int n) { return ".1.3.6.1.4.1.32473.1." + std::to_string(n) + ".0"; }

TEST(SNMPAgentE2E, StallRaisesAnAlarmAndRecoveryAClear) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TrapReceiver rx("noc");
  ASSERT_TRUE(rx.ok()) << rx.Log();
  const int port = FreeUDPPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  Process agent({AGENT_BIN, "-o", "json", "-interval", "200ms", "-stall", "1s", "-snmp-trap",
                 rx.Target(), "-snmp-community", "noc", "-agent-name", "sonda-e2e", url});
  auto sending = std::make_unique<Process>(sender(port));
  // Receiving, then the sender stops: STALLED is an alarm under the default "any".
  ASSERT_TRUE(sw::testing::WaitUntil(
      [&] { return agent.Stdout().find("\"health\":\"RECEIVING\"") != std::string::npos; },
      60 * kSecond))
      << agent.Stderr();
  sending.reset();
  std::vector<Notification> got = rx.WaitFor(1);
  ASSERT_GE(got.size(), 1u) << rx.Log() << agent.Stderr();
  sending = std::make_unique<Process>(sender(port));
  got = rx.WaitFor(2);
  ASSERT_GE(got.size(), 2u) << rx.Log() << agent.Stderr();

  EXPECT_EQ(got[0].community, "noc");
  EXPECT_EQ(got[0].Get(".1.3.6.1.6.3.1.1.4.1.0"), "OID: .1.3.6.1.4.1.32473.0.1");
  EXPECT_EQ(got[0].Get(obj(1)), "STRING: \"sonda-e2e\"");
  EXPECT_EQ(got[0].Get(obj(2)), "STRING: \"" + url + "\"");
  EXPECT_EQ(got[0].Get(obj(6)), "STRING: \"STALLED\"");
  EXPECT_EQ(got[1].Get(".1.3.6.1.6.3.1.1.4.1.0"), "OID: .1.3.6.1.4.1.32473.0.2");
  EXPECT_EQ(got[1].Get(obj(6)), "STRING: \"RECEIVING\"");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30 * kSecond), 0) << agent.Stderr();
}

// A stream that never delivers alarms once the start-up grace (-stall plus the margin) is over:
// an alarm trap with its own cause and text, and an open outage incident in the history.
TEST(SNMPAgentE2E, SilenceSinceStartupAlarmsAfterTheGrace) {
  if (!HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
  TrapReceiver rx("noc");
  ASSERT_TRUE(rx.ok()) << rx.Log();
  const std::string db = "/tmp/sw-silent-" + std::to_string(::getpid()) + ".db";
  ::unlink(db.c_str());
  const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  Process agent({AGENT_BIN, "-o", "json", "-interval", "200ms", "-stall", "1s", "-events", db,
                 "-snmp-trap", rx.Target(), "-snmp-community", "noc", url});
  ASSERT_TRUE(sw::testing::WaitUntil([&] { return !rx.Notifications().empty(); }, 60 * kSecond))
      << rx.Log() << agent.Stderr();
  // Before the grace it was plain NO DATA, which alarms nobody.
  EXPECT_NE(agent.Stdout().find("conectado, sin datos recibidos"), std::string::npos);
  const auto got = rx.Notifications();
  const Notification& n = got[0];
  EXPECT_EQ(n.Get(".1.3.6.1.6.3.1.1.4.1.0"), "OID: .1.3.6.1.4.1.32473.0.1");
  EXPECT_EQ(n.Get(obj(2)), "STRING: \"" + url + "\"");
  EXPECT_EQ(n.Get(obj(6)), "STRING: \"NO DATA\"");
  EXPECT_EQ(n.Get(obj(7)), "STRING: \"no_data\"");
  EXPECT_EQ(n.Get(obj(8)), "STRING: \"conectado, sin datos desde el arranque\"");

  const std::string open = "SELECT cause, category, outage FROM incidents WHERE closed_ns IS NULL;";
  EXPECT_TRUE(sw::testing::WaitUntil(
      [&] { return sw::testing::SQLiteCLI(db, open) == "1|no_data|1\n"; }, 30 * kSecond))
      << sw::testing::SQLiteCLI(db, open);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30 * kSecond), 0) << agent.Stderr();
  for (const char* ext : {"", "-wal", "-shm"}) ::unlink((db + ext).c_str());
}

TEST(SNMPAgentE2E, HubNeedsTheEventStore) {
  Process agent({AGENT_BIN, "-o", "json", "-events", "off", "-hub", "http://127.0.0.1:9",
                 "udp://127.0.0.1:" + std::to_string(FreeUDPPort())});
  EXPECT_EQ(agent.Wait(30 * kSecond), 1);
  EXPECT_EQ(agent.Stderr(),
            "error: -hub requiere el event log activo (no combinar con -events off)\n");
}

}  // namespace
}  // namespace sw::snmp
