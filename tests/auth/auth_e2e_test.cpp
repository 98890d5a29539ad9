// Logins, roles, the login limiter and the audit file through the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/bcrypt.h"
#include "base/json.h"
#include "http/client.h"
#include "support/net.h"
#include "support/process.h"

namespace sw {
namespace {

using testing::FreeTCPPort;
using testing::FreeUDPPort;
using testing::HTTPReply;
using testing::Process;
using testing::RawConn;
using testing::WaitUntil;

// The process id separates concurrent runs and the counter separates calls within one run.
// Clearing first matters because a process id can come round again and leave old files behind.
std::string tempDir() {
  static int n = 0;
  std::string d =
      ::testing::TempDir() + "/auth-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// Going through env removes WEB_AUTH and GO2RTC_SELF, so the caller's own environment can't alter
// the outcome, and HOME points into the test's directory. The order is fixed: env's options, the
// assignment, the program, then its arguments.
std::unique_ptr<Process> agent(const std::string& home, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "env", "-u", "WEB_AUTH", "-u", "GO2RTC_SELF", "HOME=" + home, testing::SigwardenPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv);
}

std::string udpURL() { return "udp://127.0.0.1:" + std::to_string(FreeUDPPort()); }

// Opens one connection per request and asks the server to close it afterwards. An empty result
// means no connection, a failed send or no reply, which lets the tests call this repeatedly until
// the process is listening.
std::optional<HTTPReply> send(int port, const std::string& method, const std::string& path,
                              const std::vector<std::string>& headers = {},
                              const std::string& body = "") {
  RawConn c(port);
  if (!c.ok()) return std::nullopt;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  // A POST without a body still announces a length of 0, so the server knows that nothing follows
  // the headers.
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!c.Send(req + "\r\n" + body)) return std::nullopt;
  return c.Read(30 * kSecond);
}

HTTPReply login(int port, const std::string& user, const std::string& pass) {
  auto r = send(port, "POST", "/api/login", {"Content-Type: application/json"},
                Json{{"user", user}, {"pass", pass}}.dump());
  // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
  // returns a value. A missing reply is reported here and the caller gets an empty HTTPReply
  // instead of dereferencing nothing.
  EXPECT_TRUE(r);
  return r.value_or(HTTPReply{});
}

// Keeps only the name and value: "sw_session=ab; Path=/" becomes "Cookie: sw_session=ab". Without
// a set-cookie header the result is a cookie line with no value.
std::string cookieOf(const HTTPReply& r) {
  std::string sc = r.Header.count("set-cookie") ? r.Header.at("set-cookie") : "";
  return "Cookie: " + sc.substr(0, sc.find(';'));
}

// A file that can't be opened reads as an empty string, so this can be polled before the file is
// there.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns the exit code after a SIGTERM. Waiting for the exit also matters to callers that read
// files the process was writing.
int stop(Process& p) {
  p.Signal(SIGTERM);
  return p.Wait(30 * kSecond);
}

// Each faulty credential flag must end the process with status 1 and one exact line on stderr. The
// rows cover a missing colon, an empty name, an empty password, a password of 73 bytes against
// bcrypt's limit of 72, and a faulty -auth beside a valid -super-auth.
TEST(AuthE2E, StartUpErrors) {
  std::string home = tempDir();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-auth", "admin:secret", "-super-auth", "soporte"},
       "error: -super-auth espera usuario:clave, u off\n"},
      {{"-auth", "admin:secret", "-super-auth", ":otra"},
       "error: -super-auth espera usuario:clave, u off\n"},
      {{"-auth", "admin:secret", "-super-auth", "soporte:"},
       "error: -super-auth espera usuario:clave, u off\n"},
      {{"-auth", "admin:secret", "-super-auth", "soporte:" + std::string(73, 'x')},
       "error: -super-auth: bcrypt: la clave supera los 72 bytes\n"},
      {{"-auth", "admin", "-super-auth", "soporte:otra"}, "error: -auth espera usuario:clave\n"},
  };
  for (const auto& [extra, want] : cases) {
    std::vector<std::string> args = {"-o", "json", "-state", "off", "-events", "off"};
    // The case's flags go between the fixed ones and the input address, which stays last.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("udp://127.0.0.1:1");
    auto a = agent(home, args);
    EXPECT_EQ(a->Wait(60 * kSecond), 1) << want;
    EXPECT_EQ(a->Stderr(), want);
  }
}

// One process serves the whole sequence, and the counts at the end cover all requests made before.
// Adding or moving a login, logout or write here changes those totals.
TEST(AuthE2E, LoginRolesLockoutAndAuditFile) {
  std::string dir = tempDir();
  // The logs directory doesn't exist yet, so the process has to create it for the audit file to
  // appear.
  std::string audit = dir + "/logs/audit.jsonl";
  int port = FreeTCPPort();
  auto a = agent(dir, {"-o", "none", "-web", "127.0.0.1:" + std::to_string(port), "-auth",
                       "admin:secret", "-super-auth", "soporte:otra", "-state", "off", "-events",
                       "off", "-audit", audit, udpURL()});
  // /healthz answers without a login, so any reply shows that the listener is up.
  ASSERT_TRUE(WaitUntil([&] { return send(port, "GET", "/healthz").has_value(); }, 60 * kSecond))
      << a->Stderr();

  // No identity: pages go to the login page, the API answers 401.
  EXPECT_EQ(send(port, "GET", "/", {"Accept: text/html"})->Status, 302);
  EXPECT_EQ(send(port, "POST", "/api/streams")->Status, 401);
  EXPECT_EQ(send(port, "GET", "/api/login")->Status, 405);

  HTTPReply admin = login(port, "admin", "secret");
  ASSERT_EQ(admin.Status, 200);
  EXPECT_EQ(admin.Body, "{\"ok\":true,\"role\":\"admin\"}\n");
  const std::string setCookie = admin.Header["set-cookie"];
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Lax"), std::string::npos) << setCookie;
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << setCookie;  // plain HTTP
  std::string cookie = cookieOf(admin);
  // The length pins the token to 64 characters after the cookie name.
  EXPECT_EQ(cookie.size(), std::string("Cookie: sw_session=").size() + 64) << cookie;
  EXPECT_EQ(send(port, "GET", "/api/streams", {cookie})->Status, 200);
  // The admin is known but lacks the right, hence 403 and not 401. This refusal is recorded as a
  // write although it is a GET.
  EXPECT_EQ(send(port, "GET", "/api/premium/audit", {cookie})->Status, 403);
  EXPECT_EQ(send(port, "POST", "/api/logout", {cookie})->Status, 200);
  // The same cookie is refused after the logout, so the session ended on the server and not just
  // in the browser.
  EXPECT_EQ(send(port, "GET", "/api/streams", {cookie})->Status, 401);

  HTTPReply super = login(port, "soporte", "otra");
  EXPECT_EQ(super.Body, "{\"ok\":true,\"role\":\"super\"}\n");
  EXPECT_EQ(send(port, "GET", "/api/premium/audit", {cookieOf(super)})->Status, 200);
  EXPECT_TRUE(a->WaitForOutput("acceso de soporte: sesión de superadmin abierta desde 127.0.0.1",
                               10 * kSecond));

  // Five wrong passwords, the sixth starts the lockout, the seventh waits.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login(port, "admin", "mal").Status, 401) << i;
  // The right password is refused while the lockout lasts. This attempt adds neither a login nor a
  // login_fail entry, which is why the counts below stay at two and six.
  HTTPReply locked = login(port, "admin", "secret");
  EXPECT_EQ(locked.Status, 429);
  // The lockout starts at two seconds and runs on real time, so a slow run may already see one
  // second left.
  EXPECT_TRUE(locked.Header["retry-after"] == "2" || locked.Header["retry-after"] == "1");
  EXPECT_TRUE(a->WaitForOutput(
      "login: demasiados intentos fallidos desde 127.0.0.1 — se frena con espera creciente",
      10 * kSecond));

  // The audit file is read only after the process has exited, when no more entries can be added.
  EXPECT_EQ(stop(*a), 0);
  std::string lines = readFile(audit);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // Restarting one character past each hit finds every occurrence, and the find from npos ends
    // the loop.
    for (size_t p = lines.find(needle); p != std::string::npos; p = lines.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"action\":\"login\""), 2u) << lines;
  EXPECT_EQ(count("\"action\":\"logout\""), 1u);
  EXPECT_EQ(count("\"action\":\"login_fail\""), 6u);
  EXPECT_EQ(count("\"action\":\"write\""), 2u);  // the refused POST and the admin's premium GET
  // The fragment also fixes the member order, and shows that no via stands between ip and user for
  // a direct connection.
  EXPECT_NE(lines.find(R"("ip":"127.0.0.1","user":"soporte","role":"super","action":"login")"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  // Only the owner may read or write the audit file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The access settings of the state file reach the sessions: the viewer account logs in
// read-only, and a dashboard-set admin password replaces -auth's on the dashboard and on /metrics.
TEST(AuthE2E, AccessSettingsFromTheStateFile) {
  std::string dir = tempDir();
  std::string state = dir + "/streams.json";
  // Only hashes go into the state file. Cost 4 is the lowest bcrypt accepts and keeps the logins
  // quick.
  Json access = {{"viewer_enabled", true},
                 {"viewer_user", "tv"},
                 {"viewer_hash", *auth::HashPassword("mirar", 4)},
                 {"admin_hash", *auth::HashPassword("cambiada", 4)}};
  // The file must be in place before the process starts. dump() without an indent writes a single
  // line with no newline, so the first newline seen later proves that the process has rewritten
  // the file.
  std::ofstream(state) << Json{{"streams", nullptr}, {"access", access}}.dump();
  ::chmod(state.c_str(), 0600);
  int port = FreeTCPPort(), metrics = FreeTCPPort();
  auto a = agent(dir, {"-o", "none", "-web", "127.0.0.1:" + std::to_string(port), "-metrics",
                       "127.0.0.1:" + std::to_string(metrics), "-auth", "admin:secret", "-state",
                       state, "-events", "off", "-audit", "off", udpURL()});
  ASSERT_TRUE(WaitUntil([&] { return send(port, "GET", "/healthz").has_value(); }, 60 * kSecond))
      << a->Stderr();
  // The state file is loaded after the listener starts; it is rewritten (indented) once applied.
  ASSERT_TRUE(
      WaitUntil([&] { return readFile(state).find('\n') != std::string::npos; }, 60 * kSecond));
  // Logging in before the rewrite could still meet the settings from the command line, so the
  // order of the wait and this login matters.
  HTTPReply viewer = login(port, "tv", "mirar");
  EXPECT_EQ(viewer.Body, "{\"ok\":true,\"role\":\"viewer\"}\n");
  auto refused = send(port, "POST", "/api/streams", {cookieOf(viewer)});
  EXPECT_EQ(refused->Status, 403);
  EXPECT_EQ(refused->Body, "{\"error\":\"sesión de solo lectura: no permitido\"}\n");

  EXPECT_EQ(login(port, "admin", "secret").Status, 401);
  EXPECT_EQ(login(port, "admin", "cambiada").Status, 200);
  // The metrics listener has its own port but follows the same admin password, so the one from
  // -auth stops working there too.
  EXPECT_EQ(testing::Get(metrics, "/metrics", "admin:secret")->Status, 401);
  EXPECT_EQ(testing::Get(metrics, "/metrics", "admin:cambiada")->Status, 200);
  EXPECT_EQ(stop(*a), 0);
}

}  // namespace
}  // namespace sw
