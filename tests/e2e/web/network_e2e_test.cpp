// The dashboard exposed to a plant network, through the built binary: broken framing, HEAD of a
// stream, the headers of pages and API answers, a descriptor flood under a 1024-file limit,
// unauthenticated bodies, the cap on raw streams, and long answers of a user who is cut off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "http/client.h"
#include "support/json_lines.h"
#include "support/net.h"
#include "support/process.h"
#include "support/ts_builder.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::FreeTCPPort;
using testing::FreeUDPPort;
using testing::HTTPReply;
using testing::Process;
using testing::RawConn;
using testing::WaitUntil;

// One agent on a private home with a live UDP stream fed until the fixture ends.
class NetworkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("sw_net_e2e_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    udp_ = FreeUDPPort();
    url_ = "udp://127.0.0.1:" + std::to_string(udp_);
    sender_ = std::jthread([this](std::stop_token st) {
      // A small, clean transport stream: tables every 100 ms, a PCR in every datagram.
      testing::UDPSender s("127.0.0.1", udp_);
      testing::TSWriter w;
      const testing::Bytes pat = testing::PATSection(1, 0, {{1, 0x1000}});
      const testing::Bytes pmt = testing::PMTSection(1, 0, 0x100, {{0x06, 0x100}});
      for (uint32_t seq = 0; !st.stop_requested(); ++seq) {
        w.bytes().clear();
        if (seq % 20 == 0) {
          w.Section(0, pat);
          w.Section(0x1000, pmt);
        }
        w.PCROnly(0x100, testing::PCRFromMs(5.0 * seq));
        w.Null(7 - static_cast<int>(w.packets()));
        s.Send(w.bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void TearDown() override {
    sender_ = {};
    agent_.reset();
    fs::remove_all(dir_);
  }

  // The agent with these options (and the stream), optionally under a descriptor limit.
  void start(std::vector<std::string> args, const std::string& nofile = "") {
    port_ = FreeTCPPort();
    std::vector<std::string> argv;
    if (!nofile.empty()) argv = {"prlimit", "--nofile=" + nofile, "--"};
    for (std::string a :
         {std::string("env"), std::string("-u"), std::string("WEB_AUTH"), "HOME=" + dir_.string(),
          testing::SigwardenPath(), std::string("-o"), std::string("json"),
          std::string("-interval"), std::string("200ms"), std::string("-state"), std::string("off"),
          std::string("-events"), std::string("off"), std::string("-web"),
          "127.0.0.1:" + std::to_string(port_)}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url_);
    agent_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(
        WaitUntil([&] { return testing::Get(port_, "/healthz").has_value(); }, 60 * kSecond))
        << agent_->Stderr();
  }

  std::optional<HTTPReply> send(const std::string& method, const std::string& path,
                                const std::string& headers = "", const std::string& body = "") {
    RawConn c(port_);
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.Read(30 * kSecond);
  }

  // A login's cookie header ("Cookie: sw_session=...").
  std::string login(const std::string& user, const std::string& pass) {
    auto r = send("POST", "/api/login", "Content-Type: application/json\r\n",
                  Json{{"user", user}, {"pass", pass}}.dump());
    EXPECT_TRUE(r && r->Status == 200) << (r ? r->Body : "no answer");
    if (!r) return "";
    std::string sc = r->Header["set-cookie"];
    return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
  }

  // A long answer opened with these headers; its status line has arrived.
  std::unique_ptr<RawConn> open(const std::string& path, const std::string& headers = "") {
    auto c = std::make_unique<RawConn>(port_);
    c->Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
    std::string head = c->ReadSome(12, 30 * kSecond);
    EXPECT_EQ(head, "HTTP/1.1 200") << path;
    return c;
  }

  bool receiving() {
    return testing::WaitForJSONLine(
               *agent_, [&](const Json& j) { return j.value("health", "") == "RECEIVING"; },
               60 * kSecond)
        .has_value();
  }

  fs::path dir_;
  int udp_ = 0, port_ = 0;
  std::string url_;
  std::jthread sender_;
  std::unique_ptr<Process> agent_;
};

TEST_F(NetworkE2E, FramingHeadAndHeaders) {
  start({});
  static constexpr char kNul[] = "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\0b\r\n\r\n";
  // Broken framing is answered 400, not dropped without a word.
  const std::pair<const char*, std::string> framing[] = {
      {"duplicate Content-Length",
       "POST /api/streams HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
       "hello!"},
      {"negative Content-Length",
       "POST /api/streams HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n"},
      {"bad chunk size",
       "POST /api/streams HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"
       "0\r\n\r\n"},
      {"NUL in a header", std::string(kNul, sizeof kNul - 1)},
  };
  for (const auto& [name, raw] : framing) {
    RawConn c(port_);
    c.Send(raw);
    auto r = c.Read(30 * kSecond);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->Status, 400) << name;
  }
  // A body larger than any route takes is refused from its headers: the API says so as it says
  // of any body it cannot take, elsewhere 413.
  for (auto [target, status] : {std::pair<const char*, int>{"/api/streams", 400}, {"/x", 413}}) {
    RawConn c(port_);
    c.Send(std::string("POST ") + target +
           " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
           "Content-Length: 2097152\r\n\r\n");
    auto r = c.Read(30 * kSecond);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->Status, status) << target;
    if (status == 400) {
      EXPECT_EQ(r->Body, "{\"error\":\"body inválido\"}\n");
    }
  }

  // HEAD of the event stream: its headers, not a byte of the stream.
  ASSERT_TRUE(receiving()) << agent_->Stderr();
  {
    RawConn c(port_);
    c.Send("HEAD /events HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string all = c.ReadSome(1 << 20, 20 * kSecond);  // until the connection ends
    size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all;
    EXPECT_EQ(all.size(), end + 4) << "body after the headers of a HEAD answer";
  }
  // The event stream is kept alive as the browser asked.
  {
    RawConn c(port_);
    c.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string head = c.ReadSome(4096, 5 * kSecond);
    std::string lower = head;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("connection: keep-alive"), std::string::npos) << head;
    EXPECT_EQ(lower.find("connection: close"), std::string::npos) << head;
  }

  // Pages: their own origin only and no framing by others; API answers are never stored.
  struct Want {
    const char* path;
    std::map<std::string, std::string> header;
  };
  const Want want[] = {
      {"/",
       {{"x-frame-options", "DENY"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"}}},
      {"/api/config", {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}}},
      {"/api/streams", {{"cache-control", "no-store"}}},
      {"/api/thumb?id=x", {{"cache-control", "no-store"}}},
  };
  for (const Want& w : want) {
    auto r = send("GET", w.path);
    ASSERT_TRUE(r) << w.path;
    for (const auto& [k, v] : w.header) EXPECT_EQ(r->Header[k], v) << w.path << " " << k;
  }
  auto page = send("GET", "/");
  std::string csp = page->Header["content-security-policy"];
  EXPECT_TRUE(csp.starts_with("default-src 'self'")) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
}

TEST_F(NetworkE2E, AnonymousClientsCannotStarveTheAgent) {
  // The test's own side of the flood needs its descriptors.
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 2200) GTEST_SKIP() << "descriptor limit too low for the flood";
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  int metrics = FreeTCPPort();
  start({"-auth", "admin:secret-admin", "-http-anon-idle", "1s", "-metrics",
         "127.0.0.1:" + std::to_string(metrics), "-metrics-auth", "off"},
        "1024:1024");
  ASSERT_TRUE(receiving()) << agent_->Stderr();

  // An unauthenticated 8 MiB body is refused from its headers: nothing of it is read.
  {
    RawConn c(port_);
    c.Send(
        "POST /api/streams HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: 8388608\r\n\r\n");
    auto r = c.Read(30 * kSecond);
    ASSERT_TRUE(r) << "no answer before the body";
    EXPECT_EQ(r->Status, 401);
  }
  // A login body is held to 4 KiB, refused with the login's own answer.
  {
    auto r = send("POST", "/api/login", "Content-Type: application/json\r\n",
                  "{\"user\":\"" + std::string(8000, 'a') + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 400);
    EXPECT_EQ(r->Body, "{\"error\":\"solicitud inválida\"}\n");
  }

  // A thousand kept-alive anonymous connections, each after one request.
  size_t before = agent_->Stdout().size();
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<RawConn>(port_);
    c->Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    flood.push_back(std::move(c));
  }
  // Another address still reaches the dashboard and logs in.
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"curl",         "-s",         "-o", "/dev/null",   "-w",
                                  "%{http_code}", "--max-time", "20", "--interface", "127.0.0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process p(argv);
    p.Wait(60 * kSecond);
    return p.Stdout();
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(curl({"-u", "admin:secret-admin", base + "/api/streams"}), "200");
  EXPECT_EQ(curl({"-H", "Content-Type: application/json", "--data-binary",
                  R"({"user":"admin","pass":"secret-admin"})", base + "/api/login"}),
            "200");

  // The anonymous ones are let go after their short idle time.
  for (auto& c : flood) ASSERT_TRUE(c->WaitClosed(30 * kSecond));
  // The stream never left RECEIVING meanwhile.
  std::istringstream lines(agent_->Stdout().substr(before));
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    Result<Json> j = ParseJson(line);
    if (!j) continue;
    ++seen;
    EXPECT_EQ(j->value("health", ""), "RECEIVING") << line;
  }
  EXPECT_GT(seen, 0);
  EXPECT_NE(agent_->Stderr().find("conexiones rechazadas"), std::string::npos) << agent_->Stderr();
  // Said on /metrics too.
  auto page = testing::Get(metrics, "/metrics");
  ASSERT_TRUE(page);
  const std::string family = "sigwarden_http_refused_connections_total{listener=\"web\"} ";
  size_t at = page->Body.find(family);
  ASSERT_NE(at, std::string::npos) << page->Body.substr(0, 2000);
  EXPECT_NE(page->Body.substr(at + family.size(), 2), "0\n");
}

TEST_F(NetworkE2E, SoftDescriptorLimitIsRaised) {
  start({}, "1024:4096");
  // prlimit and env exec in place: the pid is the agent's.
  std::ifstream f(fmt::format("/proc/{}/limits", agent_->pid()));
  std::string line;
  while (std::getline(f, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << line;
  EXPECT_EQ(hard, "4096") << line;
}

TEST_F(NetworkE2E, RawStreamsAreCapped) {
  start({"-raw-max", "2"});
  ASSERT_TRUE(receiving()) << agent_->Stderr();
  std::string path = "/api/raw?id=" + url_;
  auto a = open(path);
  auto b = open(path);
  auto r = send("GET", path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Header["retry-after"], "10");
  // A place freed is taken again.
  a.reset();
  EXPECT_TRUE(WaitUntil(
      [&] {
        RawConn c(port_);
        c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        return c.ReadSome(12, 10 * kSecond) == "HTTP/1.1 200";
      },
      30 * kSecond));
}

TEST_F(NetworkE2E, LongAnswersEndWithTheirCredentials) {
  start({"-auth", "admin:secret-admin"});
  ASSERT_TRUE(receiving()) << agent_->Stderr();
  std::string admin = login("admin", "secret-admin");
  auto set =
      send("PUT", "/api/access", admin + "Content-Type: application/json\r\n",
           R"({"viewer_enabled":true,"viewer_user":"guardia","viewer_password":"mirar-solo"})");
  ASSERT_TRUE(set && set->Status < 300) << (set ? set->Body : "");

  // The viewer switched off: its event and raw streams end.
  std::string viewer = login("guardia", "mirar-solo");
  auto events = open("/events", viewer);
  auto raw = open("/api/raw?id=" + url_, viewer);
  auto basic = open("/events", "Authorization: Basic Z3VhcmRpYTptaXJhci1zb2xv\r\n");
  auto off = send("PUT", "/api/access", admin + "Content-Type: application/json\r\n",
                  R"({"viewer_enabled":false})");
  ASSERT_TRUE(off && off->Status < 300) << (off ? off->Body : "");
  EXPECT_TRUE(events->WaitClosed(30 * kSecond));
  EXPECT_TRUE(raw->WaitClosed(30 * kSecond));
  EXPECT_TRUE(basic->WaitClosed(30 * kSecond));

  // A logout ends the streams of that session only.
  std::string other = login("admin", "secret-admin");
  auto mine = open("/events", admin);
  auto kept = open("/events", other);
  auto out = send("POST", "/api/logout", admin);
  ASSERT_TRUE(out && out->Status == 200);
  EXPECT_TRUE(mine->WaitClosed(30 * kSecond));
  EXPECT_FALSE(kept->WaitClosed(2 * kSecond));
}

}  // namespace
}  // namespace sw
