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
#include <optional>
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

// The "At" of the newest JSON line in that health, of any stream.
std::optional<std::string> lastOf(const Process& p, const std::string& health) {
  std::optional<std::string> at;
  for (const Json& j : lines(p)) {
    if (j.value("health", "") == health) at = j.value("At", "");
  }
  return at;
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
  // A stream whose URL is long enough that each of its rows needs pages of its own: on a
  // database at its size limit every write is refused at once.
  static stream longStream() {
    stream s;
    s.port = FreeUDPPort();
    s.url = "udp://127.0.0.1:" + std::to_string(s.port) + "#" + std::string(1500, 'x');
    return s;
  }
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

// Grows the database by about 1.2 MiB through the sqlite3 tool (which has no size limit), so that
// an agent started with -events-max-mb 1 has no room left.
void pad(const std::string& db) {
  cli(db,
      "PRAGMA busy_timeout = 10000; CREATE TABLE IF NOT EXISTS pad (x); WITH RECURSIVE n(i) AS "
      "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO pad SELECT "
      "randomblob(4000) FROM n;");
}
void unpad(const std::string& db) { cli(db, "PRAGMA busy_timeout = 10000; DELETE FROM pad;"); }

// The instant of the first JSON line of the stream in that health after `after`, and the time
// of its last packet.
struct seen {
  Time at, lastPacket;
};
std::optional<seen> firstIn(const Process& p, const std::string& url, const std::string& health,
                            Time after = Time()) {
  for (const Json& j : lines(p)) {
    if (j.value("SourceID", "") != url || j.value("health", "") != health) continue;
    Result<Time> at = ParseRFC3339(j.value("At", ""));
    if (!at || !at->After(after)) continue;
    Result<Time> lp = ParseRFC3339(j["Transport"].value("LastPacketAt", ""));
    return seen{*at, lp ? *lp : Time()};
  }
  return std::nullopt;
}

TEST_F(HistoryE2E, AFullDatabaseIsSaidAndWhatItRefusedIsWrittenOnceThereIsRoom) {
  pad(db_);
  stream s = longStream();
  Process agent({kAgent, "-o", "json", "-interval", "200ms", "-stall", "1s", "-events", db_,
                 "-events-max-mb", "1", s.url});
  const std::string refused =
      "aviso: historial: no se puede escribir en " + db_ + ": database or disk is full; ";
  ASSERT_TRUE(agent.WaitForOutput(refused, 60s)) << agent.Stderr();
  s.start();
  ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "RECEIVING"; }))
      << agent.Stderr();
  s.stop();
  ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "STALLED"; }));
  s.start();
  ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "RECEIVING"; }));
  EXPECT_EQ(cli(db_, "SELECT count(*) FROM events;"), "0\n");

  unpad(db_);
  ASSERT_TRUE(
      agent.WaitForOutput("aviso: historial: la escritura en " + db_ + " se reanudó tras", 60s))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Stderr();
  const std::string err = agent.Stderr();
  EXPECT_EQ(err.find(refused), err.rfind(refused)) << err;  // said once for the episode
  EXPECT_NE(err.find("0 evento(s) y 0 muestra(s) perdidos"), std::string::npos) << err;

  // Nothing was lost: the outage and its incident are on record at their true times, and the
  // outage starts with the last packet before it, not when the stall limit passed.
  const std::optional<seen> stalled = firstIn(agent, s.url, "STALLED");
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(stalled->lastPacket.IsZero());
  const std::string down = cli(db_, "SELECT at_ns FROM events WHERE kind = 0 AND to_state = 3;");
  const std::string up =
      cli(db_, "SELECT min(at_ns) FROM events WHERE kind = 0 AND to_state = 2 AND from_state = 3;");
  EXPECT_EQ(down, std::to_string(stalled->lastPacket.UnixNano()) + "\n");
  EXPECT_EQ(cli(db_, "SELECT opened_ns || char(10) || closed_ns FROM incidents;"), down + up);
  EXPECT_EQ(cli(db_, "SELECT kind FROM events ORDER BY id DESC LIMIT 1;"), "2\n");
}

TEST_F(HistoryE2E, LostEventsLeaveAGapAndNoIncidentIsStretchedAcrossIt) {
  stream s = longStream();
  Process agent({kAgent, "-o", "json", "-interval", "200ms", "-stall", "1s", "-events", db_,
                 "-events-max-mb", "1", "-events-queue", "8", s.url});
  s.start();
  ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "RECEIVING"; }))
      << agent.Stderr();
  s.stop();
  ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "STALLED"; }));
  ASSERT_TRUE(eventually([&] {
    return cli(db_, "SELECT count(*) FROM incidents WHERE closed_ns IS NULL;") == "1\n";
  })) << cli(db_, "SELECT * FROM events;");
  const std::string opened = cli(db_, "SELECT opened_ns FROM incidents;");

  // The disk fills while the stream is out; it comes back and flaps with nothing written.
  pad(db_);
  s.start();
  ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "RECEIVING"; }));
  Result<Time> lastStalled = ParseRFC3339(lastOf(agent, "STALLED").value_or(""));
  ASSERT_TRUE(lastStalled);
  const std::optional<seen> back = firstIn(agent, s.url, "RECEIVING", *lastStalled);
  ASSERT_TRUE(back);
  ASSERT_TRUE(agent.WaitForOutput("aviso: historial: no se puede escribir en " + db_, 60s))
      << agent.Stderr();
  for (int i = 0; i < 3; i++) {  // more writes than the queue holds
    s.stop();
    ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "STALLED"; }));
    s.start();
    ASSERT_TRUE(eventually([&] { return lastHealth(agent, s.url) == "RECEIVING"; }));
  }
  ASSERT_TRUE(
      agent.WaitForOutput("aviso: historial: la cola de escritura está llena (8 escrituras", 60s))
      << agent.Stderr();

  unpad(db_);
  ASSERT_TRUE(eventually([&] {
    return cli(db_, "SELECT count(*) > 0 FROM events WHERE kind = 7;") == "1\n";
  })) << agent.Stderr()
      << cli(db_, "SELECT id, kind, to_state, at_ns, detail FROM events;");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("aviso: historial: la escritura en " + db_ + " se reanudó tras"),
            std::string::npos)
      << agent.Stderr();

  // The gap says what was lost and sits at the last instant on record; the incident open across
  // it ends no later than the stream's return, not at the next RECEIVING that got written.
  EXPECT_NE(cli(db_, "SELECT detail FROM events WHERE kind = 7 LIMIT 1;")
                .find("historial interrumpido: "),
            std::string::npos);
  EXPECT_EQ(cli(db_, "SELECT opened_ns FROM incidents ORDER BY id LIMIT 1;"), opened);
  const int64_t closed =
      std::stoll(cli(db_, "SELECT closed_ns FROM incidents ORDER BY id LIMIT 1;"));
  EXPECT_LE(closed, back->at.UnixNano());
  EXPECT_EQ(cli(db_, "SELECT count(*) FROM incidents WHERE closed_ns IS NULL;"), "0\n");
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
