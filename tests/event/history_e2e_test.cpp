// The event history through the binary: a crash (SIGKILL) repaired at the next start, a database
// held busy by another process while streams change health, and files that cannot serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "loadsend.h"
#include "support/process.h"
#include "support/sqlite_cli.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::FreeUDPPort;
using testing::Process;

const std::string kAgent = AGENT_BIN;

std::string cli(const std::string& db, const std::string& sql) {
  return testing::SQLiteCLI(db, sql);
}

// Polls until pred holds (up to 60 s).
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1200; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<Json> lines(const Process& p) {
  std::vector<Json> out;
  std::istringstream in(p.Stdout());
  std::string line;
  while (std::getline(in, line)) {
    if (Result<Json> j = ParseJson(line)) out.push_back(*j);
  }
  return out;
}

// The newest health seen for a stream in the agent's JSON lines.
std::string lastHealth(const Process& p, const std::string& url) {
  std::string h;
  for (const Json& j : lines(p)) {
    if (j.value("SourceID", "") == url) h = j.value("health", "");
  }
  return h;
}

class HistoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
    dir_ = fs::temp_directory_path() /
           fmt::format("sw_hist_e2e_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "events.db").string();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  struct stream {
    int port;
    std::string url;
    std::unique_ptr<tools::LoadSender> send;
    void start() {
      send = std::make_unique<tools::LoadSender>();
      tools::LoadOptions o;
      o.BasePort = port;
      o.Mbps = 1;
      ASSERT_TRUE(send->Start(o));
    }
    void stop() { send.reset(); }
  };
  static stream newStream() {
    stream s;
    s.port = FreeUDPPort();
    s.url = "udp://127.0.0.1:" + std::to_string(s.port);
    return s;
  }

  fs::path dir_;
  std::string db_;
};

TEST_F(HistoryE2E, CrashIsRepairedAtTheNextStart) {
  stream s = newStream();
  auto agent = std::make_unique<Process>(std::vector<std::string>{
      kAgent, "-o", "json", "-interval", "200ms", "-stall", "1s", "-events", db_, s.url});
  s.start();
  ASSERT_TRUE(eventually([&] { return lastHealth(*agent, s.url) == "RECEIVING"; }))
      << agent->Stderr();
  s.stop();
  ASSERT_TRUE(eventually([&] { return lastHealth(*agent, s.url) == "STALLED"; }));
  s.start();
  ASSERT_TRUE(eventually([&] { return lastHealth(*agent, s.url) == "RECEIVING"; }));
  s.stop();
  ASSERT_TRUE(eventually([&] { return lastHealth(*agent, s.url) == "STALLED"; }));
  // Killed once the second STALLED is on disk: an incident is open.
  ASSERT_TRUE(eventually([&] {
    return cli(db_, "SELECT count(*) FROM events WHERE to_state = 3 AND kind = 0;") == "2\n";
  })) << cli(db_, "SELECT * FROM events;");
  ASSERT_EQ(cli(db_, "SELECT count(*) FROM incidents WHERE closed_ns IS NULL;"), "1\n");
  const std::string before = cli(db_, "SELECT * FROM events ORDER BY id;");
  const std::string lastID = cli(db_, "SELECT max(id) FROM events;");
  agent->Signal(SIGKILL);
  agent->Wait(30s);
  agent.reset();

  Process again({kAgent, "-o", "json", "-interval", "200ms", "-events", db_, s.url});
  ASSERT_TRUE(again.WaitForOutput(
      "aviso: historial: apagado no ordenado detectado; 1 stream(s) cerrados en su última señal "
      "de vida\n",
      60s))
      << again.Stderr();
  ASSERT_TRUE(eventually([&] { return !lines(again).empty(); }));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(60s), 0) << again.Stderr();

  // Nothing recorded before the kill is missing or changed.
  EXPECT_EQ(cli(db_, "SELECT * FROM events WHERE id <= " + lastID + " ORDER BY id;"), before);
  EXPECT_EQ(cli(db_, "SELECT kind, from_state, to_state, detail FROM events WHERE id = " + lastID +
                         " + 1;"),
            "2|3|3|corte no ordenado de la sonda (marcador reconstruido al arrancar)\n");
  EXPECT_EQ(cli(db_, "SELECT count(*) FROM incidents WHERE closed_ns IS NULL;"), "0\n");
  // The orderly stop of the second run ends the history: start, then stop.
  EXPECT_EQ(cli(db_, "SELECT group_concat(kind, ',') FROM (SELECT kind FROM events WHERE id > " +
                         lastID + " + 1 ORDER BY id);"),
            "1,2\n");
}

TEST_F(HistoryE2E, BusyDatabaseDoesNotHoldTheStreams) {
  constexpr int kStreams = 3;
  std::vector<stream> streams;
  std::vector<std::string> argv{kAgent,   "-o", "json",    "-interval", "200ms",
                                "-stall", "1s", "-events", db_};
  for (int i = 0; i < kStreams; i++) {
    streams.push_back(newStream());
    argv.push_back(streams.back().url);
  }
  Process agent(argv);
  for (stream& s : streams) s.start();
  for (stream& s : streams) {
    ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "RECEIVING"; }))
        << agent.Stderr();
  }
  ASSERT_TRUE(eventually([&] {
    return cli(db_, "SELECT count(DISTINCT source_id) FROM events WHERE to_state = 2;") ==
           std::to_string(kStreams) + "\n";
  })) << cli(db_, "SELECT * FROM events;");

  // Another process holds the database for 3 s while every stream stalls.
  Process lock(
      {"sh", "-c",
       "(echo 'BEGIN EXCLUSIVE;'; echo 'INSERT INTO samples (source_id, at_ns) VALUES "
       "(\"lock\", 0);'; echo '.print locked'; sleep 3; echo 'COMMIT;') | sqlite3 -batch '" +
           db_ + "'"});
  ASSERT_TRUE(lock.WaitForOutput("locked", 30s)) << lock.Stderr();
  const Time lockedAt = Time::Now();
  for (stream& s : streams) s.stop();
  ASSERT_EQ(lock.Wait(60s), 0) << lock.Stderr();
  const Time releasedAt = Time::Now();

  // Every stream kept reporting while the database was held, and went STALLED meanwhile.
  std::map<std::string, int> during;
  std::map<std::string, bool> stalledDuring;
  for (const Json& j : lines(agent)) {
    Result<Time> at = ParseRFC3339(j.value("At", ""));
    if (!at || at->Before(lockedAt) || at->After(releasedAt)) continue;
    during[j["SourceID"]]++;
    if (j["health"] == "STALLED") stalledDuring[j["SourceID"]] = true;
  }
  for (const stream& s : streams) {
    // At 200 ms about 15 lines fit in the 3 s; a stream held by the database would show none
    // after its first blocked write.
    EXPECT_GE(during[s.url], 5) << s.url;
    EXPECT_TRUE(stalledDuring[s.url]) << s.url;
  }

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("descart"), std::string::npos) << agent.Stderr();
  // Every event of that period is in the file, and the exit closed everything.
  EXPECT_EQ(cli(db_, "SELECT count(*) FROM events WHERE kind = 0 AND to_state = 3;"),
            std::to_string(kStreams) + "\n");
  EXPECT_EQ(cli(db_, "SELECT count(*) FROM incidents WHERE closed_ns IS NULL;"), "0\n");
  EXPECT_EQ(cli(db_, "SELECT count(*) FROM events WHERE kind = 2;"),
            std::to_string(kStreams) + "\n");
}

TEST_F(HistoryE2E, FilesThatCannotServeEndStartUp) {
  const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  const std::string junk = "no es una base\n";
  const fs::path notDB = dir_ / "notes.txt";
  std::ofstream(notDB) << junk;
  // A read-only database with content of its own.
  const fs::path ro = dir_ / "ro.db";
  cli(ro.string(), "CREATE TABLE mine (x); INSERT INTO mine VALUES (42);");
  fs::permissions(ro, fs::perms(0444));
  const std::string roBefore = cli(ro.string(), "SELECT x FROM mine;");

  struct Case {
    std::string db;
    std::string err;
    bool unprivileged;
  };
  const Case cases[] = {
      {(notDB / "sub" / "events.db").string(),
       "error: event: no se pudo crear el directorio de " + (notDB / "sub/events.db").string() +
           ": mkdir " + (notDB / "sub").string() + ": not a directory\n",
       false},
      {notDB.string(), "error: event: abrir " + notDB.string() + ": file is not a database\n",
       false},
      {ro.string(),
       "error: event: crear " + ro.string() + ": open " + ro.string() + ": permission denied\n",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    if (c.unprivileged && ::geteuid() == 0) {
      // root writes through file modes: run as nobody to meet the read-only file as users do.
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const std::string& a :
         {kAgent, std::string("-o"), std::string("json"), std::string("-events"), c.db, url}) {
      argv.push_back(a);
    }
    Process p(argv);
    EXPECT_EQ(p.Wait(30s), 1) << c.db;
    EXPECT_EQ(p.Stderr(), c.err);
    EXPECT_EQ(p.Stdout(), "");
  }
  std::ifstream f(notDB);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), junk);
  EXPECT_EQ(cli(ro.string(), "SELECT x FROM mine;"), roBefore);
  struct stat st {};
  ASSERT_EQ(::stat(ro.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

}  // namespace
}  // namespace sw
