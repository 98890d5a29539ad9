// The hub reporter through the binary with a real event store: events recorded while the hub is
// unreachable survive a SIGKILL of the agent and reach the hub, each once and in order, after the
// restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/json.h"
#include "loadsend.h"
#include "report/hub_server.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sqlite_cli.h"

namespace sw::report {
namespace {

namespace fs = std::filesystem;
using sw::testing::FreeUDPPort;
using sw::testing::Process;
using testing::HubRequest;
using testing::TestHub;

const std::string kAgent = AGENT_BIN;

std::vector<std::string> rows(const std::string& db, const std::string& sql) {
  std::vector<std::string> out;
  std::istringstream in(sw::testing::SQLiteCLI(db, sql));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string lastHealth(const Process& p, const std::string& url) {
  std::string h;
  std::istringstream in(p.Stdout());
  for (std::string line; std::getline(in, line);) {
    Result<Json> j = ParseJson(line);
    if (j && j->value("SourceID", "") == url) h = j->value("health", "");
  }
  return h;
}

// "at" of every event the hub received, as Unix nanoseconds, in the order received.
std::vector<int64_t> eventTimesReceived(const TestHub& hub) {
  std::vector<int64_t> out;
  for (const HubRequest& r : hub.Requests()) {
    Result<Json> b = ParseJson(r.body);
    if (!b || !(*b)["events"].is_array()) continue;
    for (const Json& e : (*b)["events"]) {
      Result<Time> at = ParseRFC3339(e.value("at", ""));
      out.push_back(at ? at->UnixNano() : -1);
    }
  }
  return out;
}

// "id" of every event the hub received, in the order received.
std::vector<std::string> eventIDsReceived(const TestHub& hub) {
  std::vector<std::string> out;
  for (const HubRequest& r : hub.Requests()) {
    Result<Json> b = ParseJson(r.body);
    if (!b || !(*b)["events"].is_array()) continue;
    for (const Json& e : (*b)["events"]) out.push_back(e.value("id", ""));
  }
  return out;
}

TEST(HubE2E, EventsPendingAtASIGKILLReachTheHubOnceInOrderAfterTheRestart) {
  if (!sw::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
  const fs::path dir = fs::temp_directory_path() / fmt::format("sw_hub_e2e_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "events.db").string();

  TestHub hub;
  ASSERT_TRUE(hub.ok());
  hub.Stop();  // the hub is down: every attempt is refused
  const int port = FreeUDPPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> argv{
      kAgent, "-o",   "json",     "-interval",  "200ms", "-stall",      "1s",        "-events",
      db,     "-hub", hub.Base(), "-hub-token", "T-e2e", "-agent-name", "sonda-e2e", url};
  auto agent = std::make_unique<Process>(argv);
  auto send = std::make_unique<tools::LoadSender>();
  tools::LoadOptions o;
  o.BasePort = port;
  o.Mbps = 1;
  ASSERT_TRUE(send->Start(o));
  ASSERT_TRUE(
      sw::testing::WaitUntil([&] { return lastHealth(*agent, url) == "RECEIVING"; }, 60 * kSecond))
      << agent->Stderr();
  send.reset();
  ASSERT_TRUE(sw::testing::WaitUntil(
      [&] {
        return rows(db, "SELECT count(*) FROM events WHERE kind = 0 AND to_state = 3;") ==
               std::vector<std::string>{"1"};
      },
      60 * kSecond))
      << sw::testing::SQLiteCLI(db, "SELECT * FROM events;");
  // Nothing has been delivered: the whole history is pending when the agent dies.
  const std::vector<std::string> pending =
      rows(db, "SELECT at_ns FROM events WHERE synced = 0 ORDER BY id;");
  const std::vector<std::string> pendingIDs =
      rows(db, "SELECT id FROM events WHERE synced = 0 ORDER BY id;");
  ASSERT_GE(pending.size(), 2u);  // at least RECEIVING and STALLED
  ASSERT_EQ(rows(db, "SELECT count(*) FROM events WHERE synced <> 0;"),
            std::vector<std::string>{"0"});
  agent->Signal(SIGKILL);
  agent->Wait(30 * kSecond);
  agent.reset();
  EXPECT_TRUE(hub.Requests().empty());

  ASSERT_TRUE(hub.Start());
  Process again(argv);
  ASSERT_TRUE(sw::testing::WaitUntil(
      [&] {
        return rows(db, "SELECT count(*) FROM events WHERE synced = 0;") ==
               std::vector<std::string>{"0"};
      },
      90 * kSecond))
      << again.Stderr() << sw::testing::SQLiteCLI(db, "SELECT * FROM events;");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(60 * kSecond), 0) << again.Stderr();

  // Every event pending at the kill arrived exactly once, in the order it was recorded, and
  // before anything recorded after the restart.
  const std::vector<int64_t> got = eventTimesReceived(hub);
  ASSERT_GE(got.size(), pending.size());
  for (size_t i = 0; i < pending.size(); i++) {
    EXPECT_EQ(std::to_string(got[i]), pending[i]) << "event " << i;
  }
  // Each carries the identifier the hub de-duplicates on: the agent's name and the row ID.
  const std::vector<std::string> ids = eventIDsReceived(hub);
  ASSERT_EQ(ids.size(), got.size());
  for (size_t i = 0; i < pendingIDs.size(); i++) {
    EXPECT_EQ(ids[i], "sonda-e2e/" + pendingIDs[i]) << "event " << i;
  }
  // Delivered once: counted by identifier, since two events may share an instant (a stream that
  // stalls right after its first snapshot has its start and its stall at that snapshot's time).
  std::map<std::string, int> seen;
  for (const std::string& id : ids) seen[id]++;
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << "event " << id << " delivered " << n;
  for (const HubRequest& r : hub.Requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_NE(r.headers.at("authorization").find("T-e2e"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sw::report
