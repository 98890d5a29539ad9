// The dashboard's back end with logins through the binary, driven with curl as an operator would:
// a viewer account set up from the API and its read-only, redacted session, the support
// account's audit query, and the live event stream of two real UDP streams behind a login.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "loadsend.h"
#include "support/net.h"
#include "support/process.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::FreeTCPPort;
using testing::FreeUDPPort;
using testing::Process;
using testing::WaitUntil;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> header;  // names lower-cased, last value wins
  std::string body;
};

// One curl request: method, path, extra curl arguments. Headers and body come back apart.
Reply curl(int port, const std::string& method, const std::string& path,
           std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"curl", "-s", "-S", "-i", "--max-time", "30", "-X", method};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  Process p(argv);
  p.Wait(60 * kSecond);
  Reply r;
  std::string out = p.Stdout();
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(out.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    r.header[name] = std::string(TrimSpace(line.substr(c + 1)));
  }
  r.body = out.substr(end + 4);
  return r;
}

std::vector<std::string> json(const std::string& body) {
  return {"-H", "Content-Type: application/json", "--data-binary", body};
}

std::string cookieOf(const Reply& r) {
  auto it = r.header.find("set-cookie");
  if (it == r.header.end()) return "";
  return it->second.substr(0, it->second.find(';'));
}

class AccessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    dir_ = fs::temp_directory_path() /
           fmt::format("sw_web_e2e_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    agent_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The agent on a private home with the dashboard on a free port, the given environment
  // values and options.
  void startWith(std::vector<std::string> env, std::vector<std::string> args) {
    port_ = FreeTCPPort();
    std::vector<std::string> argv{"env", "-u",         "WEB_AUTH",
                                  "-u",  "SUPER_AUTH", "HOME=" + dir_.string()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {testing::SigwardenPath(), "-o", "none", "-web",
                             "127.0.0.1:" + std::to_string(port_), "-state", "off"});
    argv.insert(argv.end(), args.begin(), args.end());
    agent_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(
        WaitUntil([&] { return curl(port_, "GET", "/healthz").status == 200; }, 60 * kSecond))
        << agent_->Stderr();
  }

  // The agent with logins, the support account and the audit log, on a private home; extra
  // options go before the streams.
  void start(std::vector<std::string> streams, std::vector<std::string> extra = {}) {
    port_ = FreeTCPPort();
    std::vector<std::string> argv{"env",
                                  "-u",
                                  "WEB_AUTH",
                                  "HOME=" + dir_.string(),
                                  testing::SigwardenPath(),
                                  "-o",
                                  "none",
                                  "-interval",
                                  "200ms",
                                  "-web",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "-auth",
                                  "admin:secret-admin",
                                  "-super-auth",
                                  "soporte:secret-soporte",
                                  "-audit",
                                  (dir_ / "audit.log").string(),
                                  "-state",
                                  (dir_ / "streams.json").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), streams.begin(), streams.end());
    agent_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(
        WaitUntil([&] { return curl(port_, "GET", "/healthz").status == 200; }, 60 * kSecond))
        << agent_->Stderr();
  }

  std::string login(const std::string& user, const std::string& pass) {
    Reply r = curl(port_, "POST", "/api/login", json(Json{{"user", user}, {"pass", pass}}.dump()));
    EXPECT_EQ(r.status, 200) << r.body;
    return cookieOf(r);
  }

  // The viewer account, switched on by the admin.
  void addViewer(const std::string& admin) {
    Reply set =
        curl(port_, "PUT", "/api/access",
             {"-b", admin, "-H", "Content-Type: application/json", "--data-binary",
              R"({"viewer_enabled":true,"viewer_user":"guardia","viewer_password":"mirar-solo"})"});
    ASSERT_EQ(set.status, 204) << set.body;
  }

  // Every entry of both audit files, oldest file first.
  std::vector<Json> auditEntries() {
    std::vector<Json> out;
    for (const char* name : {"audit.log.1", "audit.log"}) {
      std::ifstream in(dir_ / name);
      for (std::string line; std::getline(in, line);) {
        if (Result<Json> j = ParseJson(line)) out.push_back(*j);
      }
    }
    return out;
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Process> agent_;
};

TEST_F(AccessE2E, ViewerIsReadOnlyAndTheSupportAccountReadsTheAudit) {
  // A secret in the URL: the viewer must see neither it nor the URL.
  const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUDPPort()) + "?token=s3cr3t";
  start({url});
  const std::string admin = login("admin", "secret-admin");
  Reply set =
      curl(port_, "PUT", "/api/access",
           {"-b", admin, "-H", "Content-Type: application/json", "--data-binary",
            R"({"viewer_enabled":true,"viewer_user":"guardia","viewer_password":"mirar-solo"})"});
  ASSERT_EQ(set.status, 204) << set.body;

  const std::string viewer = login("guardia", "mirar-solo");
  Reply cfg = curl(port_, "GET", "/api/config", {"-b", viewer});
  EXPECT_EQ(Json::parse(cfg.body)["role"], "viewer");
  Reply add = curl(port_, "POST", "/api/streams",
                   {"-b", viewer, "-H", "Content-Type: application/json", "--data-binary",
                    R"({"url":"udp://127.0.0.1:1"})"});
  EXPECT_EQ(add.status, 403);
  EXPECT_EQ(add.body, "{\"error\":\"sesión de solo lectura: no permitido\"}\n");
  // The viewer sees the stream under its public identifier only.
  Reply list = curl(port_, "GET", "/api/streams", {"-b", viewer});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(url), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("s3cr3t"), std::string::npos) << list.body;
  EXPECT_NE(curl(port_, "GET", "/api/streams", {"-b", admin}).body.find("s3cr3t"),
            std::string::npos);

  // The audit query belongs to the support account alone.
  EXPECT_EQ(curl(port_, "GET", "/api/premium/audit", {"-b", admin}).status, 403);
  const std::string support = login("soporte", "secret-soporte");
  Reply q = curl(port_, "GET", "/api/premium/audit?limit=50", {"-b", support});
  ASSERT_EQ(q.status, 200) << q.body;
  Json a = Json::parse(q.body);
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["dropped"], 0);
  std::vector<std::string> seen;
  for (const Json& e : a["entries"]) {
    seen.push_back(e.value("action", "") + " " + e.value("user", "") + " " +
                   std::to_string(e.value("status", 0)));
  }
  // Newest first: the support login, the admin refused at the audit query, the refused viewer
  // write, the viewer's login, the access change, the admin's login.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"login soporte 200", "write admin 403", "write guardia 403",
                                      "login guardia 200", "write admin 204", "login admin 200"}));
}

TEST_F(AccessE2E, ChangesAreAuditedAndSurviveARestart) {
  const std::string first = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  start({first});
  std::string admin = login("admin", "secret-admin");
  const std::string added = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  Reply add = curl(port_, "POST", "/api/streams",
                   {"-b", admin, "-H", "Content-Type: application/json", "--data-binary",
                    Json{{"url", added}, {"name", "Canal 7"}, {"group", "Norte"}}.dump()});
  ASSERT_EQ(add.status, 201) << add.body;
  Reply snmp = curl(port_, "PUT", "/api/snmp",
                    {"-b", admin, "-H", "Content-Type: application/json", "--data-binary",
                     R"({"enabled":true,"target":"127.0.0.1:1162","community":"noc"})"});
  ASSERT_EQ(snmp.status, 204) << snmp.body;
  // A refused change leaves everything as it was.
  EXPECT_EQ(curl(port_, "POST", "/api/streams",
                 {"-b", admin, "-H", "Content-Type: application/json", "--data-binary", "{"})
                .status,
            400);
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(60 * kSecond), 0) << agent_->Stderr();

  start({first});
  admin = login("admin", "secret-admin");
  Json list = Json::parse(curl(port_, "GET", "/api/streams", {"-b", admin}).body);
  std::map<std::string, Json> byURL;
  for (const Json& e : list["streams"]) byURL[e.value("url", "")] = e;
  ASSERT_EQ(byURL.size(), 2u) << list.dump();
  EXPECT_EQ(byURL[added].value("name", ""), "Canal 7");
  EXPECT_EQ(byURL[added].value("group", ""), "Norte");
  Json s = Json::parse(curl(port_, "GET", "/api/snmp", {"-b", admin}).body);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["target"], "127.0.0.1:1162");
  EXPECT_EQ(s["has_community"], true);

  // Both accepted writes and the refused one are in the audit file, with the stream concerned.
  std::ifstream audit(dir_ / "audit.log");
  std::vector<std::string> writes;
  for (std::string line; std::getline(audit, line);) {
    Json e = Json::parse(line);
    if (e["action"] != "write") continue;
    writes.push_back(e.value("method", "") + " " + e.value("path", "") + " " +
                     std::to_string(e.value("status", 0)) + " " + e.value("target", ""));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"POST /api/streams 201 " + added,
                                              "PUT /api/snmp 204 ", "POST /api/streams 400 "}));
}

TEST_F(AccessE2E, EventsCarryLiveFramesOfTwoStreams) {
  std::vector<int> ports{FreeUDPPort(), FreeUDPPort()};
  std::vector<std::string> urls;
  for (int p : ports) urls.push_back("udp://127.0.0.1:" + std::to_string(p));
  start(urls);
  std::vector<std::unique_ptr<tools::LoadSender>> senders;
  for (int p : ports) {
    senders.push_back(std::make_unique<tools::LoadSender>());
    tools::LoadOptions o;
    o.BasePort = p;
    o.Mbps = 1;
    ASSERT_TRUE(senders.back()->Start(o));
  }
  const std::string cookie = login("admin", "secret-admin");
  Process events({"curl", "-s", "-N", "--max-time", "60", "-b", cookie,
                  "http://127.0.0.1:" + std::to_string(port_) + "/events"});
  // Frames of both streams, each stream's in time order: the initial burst, then live ones.
  std::map<std::string, std::vector<std::string>> at;
  std::map<std::string, bool> receiving;
  ASSERT_TRUE(WaitUntil(
      [&] {
        at.clear();
        receiving.clear();
        std::istringstream in(events.Stdout());
        for (std::string line; std::getline(in, line);) {
          if (!HasPrefix(line, "data: {")) continue;
          Result<Json> j = ParseJson(line.substr(6));
          if (!j) continue;
          std::string id = j->value("SourceID", "");
          at[id].push_back(j->value("At", ""));
          if (j->value("health", "") == "RECEIVING") receiving[id] = true;
        }
        return receiving[urls[0]] && receiving[urls[1]] && at[urls[0]].size() >= 3 &&
               at[urls[1]].size() >= 3;
      },
      60 * kSecond))
      << events.Stdout().substr(0, 2000) << agent_->Stderr();
  for (const std::string& u : urls) {
    for (size_t i = 1; i < at[u].size(); i++) {
      EXPECT_LT(*ParseRFC3339(at[u][i - 1]), *ParseRFC3339(at[u][i])) << u << " frame " << i;
    }
  }
  // The framing: every frame is "data: " + one JSON line + a blank line.
  const std::string raw = events.Stdout();
  EXPECT_TRUE(HasPrefix(raw, "data: {")) << raw.substr(0, 200);
  EXPECT_NE(raw.find("}\n\ndata: {"), std::string::npos);
}

// Two URLs of which one is a prefix of the other: neither a viewer (API, /events) nor anyone
// reading the diagnostics bundle gets the longer one's secret.
TEST_F(AccessE2E, URLsThatArePrefixesOfEachOtherAreRedactedEverywhere) {
  const std::string host = "srt://127.0.0.1:" + std::to_string(FreeUDPPort());
  const std::string secret = "PrefixSecret42";
  const std::vector<std::string> urls = {host + "?streamid=ch1",
                                         host + "?streamid=ch10&passphrase=" + secret};
  start(urls);
  const std::string admin = login("admin", "secret-admin");
  addViewer(admin);
  const std::string viewer = login("guardia", "mirar-solo");

  Reply list = curl(port_, "GET", "/api/streams", {"-b", viewer});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(secret), std::string::npos) << list.body;
  for (const std::string& u : urls) {
    EXPECT_NE(list.body.find(Json(config::PublicID(u)).dump()), std::string::npos) << list.body;
  }

  // The live stream: wait for a snapshot frame of each stream, then look at all of it.
  std::string events;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Process p({"curl", "-s", "-N", "--max-time", "2", "-b", viewer,
                   "http://127.0.0.1:" + std::to_string(port_) + "/events"});
        p.Wait(30 * kSecond);
        events = p.Stdout();
        return events.find(config::PublicID(urls[0])) != std::string::npos &&
               events.find(config::PublicID(urls[1])) != std::string::npos;
      },
      60 * kSecond))
      << events.substr(0, 2000);
  EXPECT_EQ(events.find(secret), std::string::npos) << events.substr(0, 2000);

  // The bundle, admin's: every file, snapshots.json included.
  const fs::path zip = dir_ / "diag.zip";
  Process get({"curl", "-s", "-b", admin, "-o", zip.string(),
               "http://127.0.0.1:" + std::to_string(port_) + "/api/diag"});
  ASSERT_EQ(get.Wait(60 * kSecond), 0);
  Process unzip({"unzip", "-p", zip.string()});
  ASSERT_EQ(unzip.Wait(60 * kSecond), 0);
  const std::string all = unzip.Stdout();
  ASSERT_NE(all.find(config::PublicID(urls[1])), std::string::npos) << all.substr(0, 2000);
  EXPECT_EQ(all.find(secret), std::string::npos);
}

// 200 anonymous writes with 60 KB paths leave the admin's earlier login in the log: refusals
// without identity have their own budget and no field is recorded at full length.
TEST_F(AccessE2E, AnonymousFloodDoesNotPushLoginsOutOfTheAuditLog) {
  start({});
  login("admin", "secret-admin");
  const fs::path cfg = dir_ / "flood.curl";
  {
    std::ofstream out(cfg);
    out << "request = \"POST\"\nwrite-out = \"%{http_code}\\n\"\n";
    for (int i = 0; i < 200; ++i) {
      out << "url = \"http://127.0.0.1:" << port_ << "/api/" << std::string(60000, 'a') << i
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  Process flood({"curl", "-s", "-K", cfg.string()});
  ASSERT_EQ(flood.Wait(120 * kSecond), 0) << flood.Stderr();
  const std::string codes = flood.Stdout();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 200) << codes.substr(0, 200);
  login("admin", "secret-admin");

  std::vector<Json> entries;
  ASSERT_TRUE(WaitUntil(
      [&] {
        entries = auditEntries();
        return std::count_if(entries.begin(), entries.end(),
                             [](const Json& e) { return e["action"] == "login"; }) == 2;
      },
      30 * kSecond));
  int refused = 0;
  for (const Json& e : entries) {
    EXPECT_LE(e.value("path", "").size(), 256u);
    if (e["action"] == "write" && e.value("status", 0) == 401) refused++;
  }
  EXPECT_EQ(refused, 10);  // the per-address budget; the rest are summed up when the minute ends
  EXPECT_EQ(entries.front()["action"], "login");
}

// Guessing the admin's password on the Basic guards of /metrics and the profiler: the same
// lockout as the logins, answered 429 (never 401 to the right password) and audited. The
// profiler's command line shows no password.
TEST_F(AccessE2E, BasicGuardsShareTheLoginLimiter) {
  const int metrics = FreeTCPPort(), pprof = FreeTCPPort();
  start({}, {"-metrics", "127.0.0.1:" + std::to_string(metrics), "-pprof",
             "127.0.0.1:" + std::to_string(pprof), "-trusted-proxies", "127.0.0.1"});
  Reply cmd = curl(pprof, "GET", "/debug/pprof/cmdline",
                   {"-u", "admin:secret-admin", "-H", "X-Forwarded-For: 10.9.9.9"});
  ASSERT_EQ(cmd.status, 200) << cmd.body;
  EXPECT_EQ(cmd.body.find("secret-"), std::string::npos) << cmd.body;
  EXPECT_NE(cmd.body.find("(definido)"), std::string::npos) << cmd.body;

  struct Row {
    int port;
    std::string path, client;
  };
  for (const Row& r :
       {Row{metrics, "/metrics", "10.9.0.1"}, Row{pprof, "/debug/pprof/cmdline", "10.9.0.2"}}) {
    auto as = [&](const std::string& pass) {
      return curl(r.port, "GET", r.path,
                  {"-u", "admin:" + pass, "-H", "X-Forwarded-For: " + r.client});
    };
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(as("wrong" + std::to_string(i)).status, 401) << i;
    Reply locked = as("wrong7");
    EXPECT_EQ(locked.status, 429) << r.path;
    EXPECT_FALSE(locked.header["retry-after"].empty());
    EXPECT_EQ(as("secret-admin").status, 429) << r.path;
    std::vector<Json> entries;
    ASSERT_TRUE(WaitUntil(
        [&] {
          entries = auditEntries();
          return std::count_if(entries.begin(), entries.end(), [&](const Json& e) {
                   return e["action"] == "login_fail" && e["path"] == r.path &&
                          e["ip"] == r.client && e["user"] == "admin";
                 }) == 6;
        },
        30 * kSecond))
        << r.path;
  }
}

// A viewer's login from the address that is guessing the admin's password clears nothing.
TEST_F(AccessE2E, ViewerLoginDoesNotResetTheAdminLockout) {
  start({});
  addViewer(login("admin", "secret-admin"));
  auto admin = [&](const std::string& pass) {
    return curl(port_, "POST", "/api/login", json(Json{{"user", "admin"}, {"pass", pass}}.dump()));
  };
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(admin("wrong" + std::to_string(i)).status, 401);
  login("guardia", "mirar-solo");
  EXPECT_EQ(admin("wrong6").status, 401);
  EXPECT_EQ(admin("wrong7").status, 429);
  // The viewer itself is not locked out by the admin's failures.
  login("guardia", "mirar-solo");
}

// Writes from another site's page, bodies that are not JSON, the empty bulk replacement and a
// password bcrypt cannot take whole.
TEST_F(AccessE2E, CrossSiteAndMalformedWritesAreRefused) {
  const std::string kept = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  start({kept});
  const std::string admin = login("admin", "secret-admin");
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string other = "http://127.0.0.1:" + std::to_string(FreeTCPPort());
  const std::string added = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int want;
  };
  const std::string one = Json{{"url", added}}.dump();
  const std::vector<Case> cases = {
      {"form from another port", {"Origin: " + other, "Content-Type: text/plain"}, one, 403},
      {"json from another site",
       {"Referer: http://evil.example/x", "Content-Type: application/json"},
       one,
       403},
      {"same site, text/plain", {"Content-Type: text/plain"}, one, 415},
      {"same site, form",
       {"Origin: " + own, "Content-Type: application/x-www-form-urlencoded"},
       one,
       415},
      {"empty replacement",
       {"Content-Type: application/json"},
       R"({"streams":[],"replace":true})",
       400},
      {"own origin", {"Origin: " + own, "Content-Type: application/json; charset=utf-8"}, one, 201},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-b", admin, "--data-binary", c.body};
    for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
    Reply r = curl(port_, "POST", "/api/streams", args);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.body;
  }
  Json list = Json::parse(curl(port_, "GET", "/api/streams", {"-b", admin}).body);
  EXPECT_EQ(list["streams"].size(), 2u) << list.dump();

  // A replacement is written as one in the audit entry.
  Reply rep =
      curl(port_, "POST", "/api/streams",
           {"-b", admin, "-H", "Content-Type: application/json", "--data-binary",
            Json{{"streams", Json::array({Json{{"url", kept}}})}, {"replace", true}}.dump()});
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::vector<Json> entries;
  ASSERT_TRUE(WaitUntil(
      [&] {
        entries = auditEntries();
        return !entries.empty() && entries.back().value("replace", false);
      },
      30 * kSecond));
  EXPECT_EQ(entries.back().value("bulk", false), true);
  EXPECT_EQ(entries.back().value("items", 0), 1);

  Reply longPass = curl(port_, "PUT", "/api/access",
                        {"-b", admin, "-H", "Content-Type: application/json", "--data-binary",
                         Json{{"viewer_enabled", true},
                              {"viewer_user", "guardia"},
                              {"viewer_password", std::string(73, 'p')}}
                             .dump()});
  EXPECT_EQ(longPass.status, 400);
  EXPECT_NE(longPass.body.find("72"), std::string::npos) << longPass.body;
}

// Secrets from files (readable by their owner alone) and from the environment.
TEST_F(AccessE2E, SecretsComeFromFilesOrTheEnvironment) {
  const fs::path file = dir_ / "soporte.secret";
  { std::ofstream(file) << "soporte:clave-de-archivo\n"; }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Process refused({testing::SigwardenPath(), "-o", "none", "-web", "127.0.0.1:0", "-auth",
                   "admin:x", "-state", "off", "-super-auth-file", file.string()});
  EXPECT_EQ(refused.Wait(60 * kSecond), 1);
  EXPECT_NE(refused.Stderr().find("chmod 600"), std::string::npos) << refused.Stderr();

  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  startWith({}, {"-auth", "admin:secret-admin", "-super-auth-file", file.string()});
  login("soporte", "clave-de-archivo");
  agent_.reset();

  startWith({"WEB_AUTH=admin:de-entorno", "SUPER_AUTH=soporte:tambien-de-entorno"}, {});
  login("admin", "de-entorno");
  login("soporte", "tambien-de-entorno");
}

}  // namespace
}  // namespace sw
