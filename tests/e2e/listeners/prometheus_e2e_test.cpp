// Real peers reading the agent: a Prometheus server scraping /metrics behind Basic
// authentication, and google-pprof reading a CPU profile fetched from -pprof.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "http/client.h"
#include "support/net.h"
#include "support/process.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::FreeTCPPort;
using testing::FreeUDPPort;
using testing::Get;
using testing::HaveProgram;
using testing::Process;
using testing::WaitUntil;

std::string tempDir(const std::string& name) {
  std::string d = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  // A directory left by an earlier run that had the same pid would bring old data into this one,
  // so it is emptied first.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::unique_ptr<Process> agent(std::vector<std::string> args) {
  std::vector<std::string> argv = {"env", "-u", "WEB_AUTH", testing::SigwardenPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv);
}

// Collects the metric names declared on the page. The prefix "# TYPE " is 7 characters long and
// the name runs to the next space: in "# TYPE up gauge" that space is at 9, so substr(7, 2) gives
// "up".
std::set<std::string> pageFamilies(const std::string& page) {
  std::set<std::string> out;
  std::istringstream in(page);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("# TYPE ")) out.insert(l.substr(7, l.find(' ', 7) - 7));
  }
  return out;
}

TEST(PrometheusE2E, ARealServerScrapesEveryFamily) {
  if (!HaveProgram("prometheus")) GTEST_SKIP() << "prometheus missing";
  int metrics = FreeTCPPort();
  auto a =
      agent({"-o", "none", "-interval", "200ms", "-metrics", "127.0.0.1:" + std::to_string(metrics),
             "-auth", "admin:secret", "udp://127.0.0.1:" + std::to_string(FreeUDPPort())});

  std::string dir = tempDir("prometheus");
  // The user and password must match the agent's -auth, or each scrape gets a 401. The one-second
  // interval replaces Prometheus's default of a minute, which would use up most of the waits
  // below.
  std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                            "  scrape_interval: 1s\n"
                                            "scrape_configs:\n"
                                            "  - job_name: sigwarden\n"
                                            "    basic_auth:\n"
                                            "      username: admin\n"
                                            "      password: secret\n"
                                            "    static_configs:\n"
                                            "      - targets: ['127.0.0.1:"
                                         << metrics << "']\n";
  int web = FreeTCPPort();
  Process prom({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                "--storage.tsdb.path=" + dir + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=warn"});

  // sigwarden_health_state read back through the query API.
  Json result;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Get(web, "/api/v1/query?query=sigwarden_health_state");
        if (!r || r->Status != 200) return false;
        Result<Json> j = ParseJson(r->Body);
        if (!j || (*j)["status"] != "success") return false;
        result = (*j)["data"]["result"];
        // One stream gives one series per health state, six in all. Until the first scrape is
        // stored the query succeeds with an empty result, so success alone is not enough to stop
        // polling.
        return result.size() == 6;
      },
      90 * kSecond))
      << prom.Stderr() << a->Stderr();
  // Six series that yield the six expected names also prove that no state is repeated.
  std::set<std::string> states;
  for (const Json& s : result) {
    EXPECT_EQ(s["metric"]["job"], "sigwarden");
    states.insert(s["metric"]["state"].get<std::string>());
  }
  EXPECT_EQ(states, (std::set<std::string>{"connecting", "no_data", "receiving", "stalled",
                                           "degraded", "down"}));

  // Every family on the page is stored.
  std::set<std::string> want = pageFamilies(Get(metrics, "/metrics", "admin:secret")->Body);
  // An empty set is included in any other, so without this check the wait below would pass on a
  // page with no families.
  ASSERT_FALSE(want.empty());
  std::set<std::string> stored;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Get(web, "/api/v1/label/__name__/values");
        if (!r || r->Status != 200) return false;
        Result<Json> j = ParseJson(r->Body);
        if (!j) return false;
        stored.clear();
        for (const Json& n : (*j)["data"]) stored.insert(n.get<std::string>());
        // std::includes needs sorted ranges, which std::set provides. It is a subset test because
        // the server adds names of its own, such as up. Names must match exactly: a classic
        // histogram would be stored as name_bucket, name_sum and name_count, and its family name
        // would not be found.
        return std::includes(stored.begin(), stored.end(), want.begin(), want.end());
      },
      60 * kSecond));
  // The target is healthy: no scrape error.
  auto up = Get(web, "/api/v1/query?query=up");
  ASSERT_TRUE(up);
  // The query API writes a sample as [time,"value"], so this text is the end of a sample whose
  // value is 1, which up has when the last scrape succeeded.
  EXPECT_NE(up->Body.find("\"1\"]"), std::string::npos) << up->Body;

  // The server stops first, so it is no longer scraping when the agent is told to exit.
  prom.Signal(SIGTERM);
  prom.Wait(30 * kSecond);
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30 * kSecond), 0);
  fs::remove_all(dir);
}

TEST(PprofE2E, CPUProfileIsReadByGooglePprof) {
  if (!HaveProgram("google-pprof")) GTEST_SKIP() << "google-pprof missing";
  int port = FreeTCPPort();
  int metrics = FreeTCPPort();
  // A loopback address lets the profiler be served without -auth.
  auto a = agent({"-o", "none", "-metrics", "127.0.0.1:" + std::to_string(metrics), "-pprof",
                  "127.0.0.1:" + std::to_string(port),
                  "udp://127.0.0.1:" + std::to_string(FreeUDPPort())});
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/healthz").has_value(); }, 30 * kSecond))
      << a->Stderr();
  // Some work to sample while the profile runs.
  std::atomic<bool> busy{true};
  // The profile request below blocks this thread while sampling lasts, so the load has to come
  // from another one.
  std::thread scraper([&] {
    while (busy) Get(metrics, "/metrics");
  });
  auto prof = Get(port, "/debug/pprof/profile?seconds=2");
  // The thread is ended and joined before the first ASSERT. A failed ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the whole process.
  busy = false;
  scraper.join();
  ASSERT_TRUE(prof);
  ASSERT_EQ(prof->Status, 200) << prof->Body;
  ASSERT_FALSE(prof->Body.empty());

  std::string dir = tempDir("pprof");
  std::ofstream(dir + "/cpu.prof", std::ios::binary) << prof->Body;
  // The profile holds addresses; google-pprof needs the same binary that was running to turn them
  // into function names.
  Process pprof({"google-pprof", "--text", testing::SigwardenPath(), dir + "/cpu.prof"});
  EXPECT_EQ(pprof.Wait(120 * kSecond), 0) << pprof.Stderr();
  // The exit code alone does not show that a report was made, so its total line is looked for too.
  EXPECT_NE(pprof.Stdout().find("Total:"), std::string::npos) << pprof.Stdout() << pprof.Stderr();

  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30 * kSecond), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sw
