// Sessions, the login endpoints and the role gate behind a real listener.
#include "auth/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "auth/bcrypt.h"
#include "http/client.h"
#include "support/log_capture.h"

namespace sw::auth {
namespace {

using testing::HTTPReply;
using testing::RawConn;

// Base64 turns three bytes into four characters, and a shorter tail is padded with '='.
// "admin:secret" has 12 bytes and needs no padding, while "tv:mirar" has 8: two full groups, then
// two bytes that give three characters and one '='.
std::string basic(const std::string& userPass) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for strings shorter than two bytes.
  for (; i + 2 < userPass.size(); i += 3) {
    // The casts to uint8_t keep a byte above 127 from being sign-extended and spilling ones into
    // its neighbours.
    uint32_t v =
        (uint8_t(userPass[i]) << 16) | (uint8_t(userPass[i + 1]) << 8) | uint8_t(userPass[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  size_t rest = userPass.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(userPass[i]) << 16;
    if (rest == 2) v |= uint8_t(userPass[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return "Basic " + out;
}

// A listener with the gate in front of a small route table like the dashboard's.
class Gate : public ::testing::Test {
 protected:
  // The listener comes last, so the accounts, the recorder and the routes are complete before the
  // first request can arrive. Each test starts with fresh sessions, an empty limiter and three
  // accounts: admin, viewer and support.
  void SetUp() override {
    // The limiter and the sessions read the same test clock, so one advance() moves both lockouts
    // and session ages.
    limit_ = std::make_shared<loginlimit::Limiter>([this] { return clock(); });
    s_ = std::make_unique<Sessions>("admin", "secret", limit_, [this] { return clock(); });
    // Entries arrive while requests are being served and are read from the test's own thread,
    // hence the lock.
    s_->SetRecorder([this](audit::Entry e) {
      std::lock_guard lk(mu_);
      entries_.push_back(std::move(e));
    });
    viewerHash_ = *HashPassword("mirar", 4);
    superHash_ = *HashPassword("otra", 4);
    s_->SetViewer(true, "tv", viewerHash_);
    s_->SetSuper("soporte", superHash_);

    http::Router r;
    AddLoginRoutes(r, *s_);
    // Answering 201 to a POST lets the audit test see that the recorded status is the handler's
    // own.
    r.Handle("/api/streams", [](const http::Request& q, http::Response& w) {
      w.Status = q.Method == "POST" ? 201 : 200;
    });
    // Answers the role handlers see (the gate's identity, also for Basic).
    r.Handle("/api/whoami",
             [this](const http::Request& q, http::Response& w) { w.Body = s_->Role(q); });
    // "/img/" ends in a slash and serves whatever lies below it, such as /img/app.png.
    for (const char* p : {"/", "/login", "/img/", "/api/raw", "/api/premium/audit"}) {
      r.Handle(p, [](const http::Request&, http::Response& w) { w.Body = "ok"; });
    }
    // Port 0 lets the system pick a free port, which send() then asks the server for. The gate
    // wraps the whole router, so the login routes pass through it as well.
    auto srv = http::Serve(run_, "127.0.0.1:0", s_->Wrap(r.AsHandler()), "web");
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
  }
  // The server has to go first. Members are destroyed in reverse order, so left to the destructor
  // mu_ and entries_ would disappear while the server could still call into them.
  void TearDown() override {
    srv_.reset();
    run_.Cancel();
  }

  // Takes mu_, which isn't recursive, so nothing that already holds mu_ may ask for the time.
  Time clock() {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_ + d;
  }
  // Returns a copy, so callers can inspect it without holding the lock while more entries come in.
  std::vector<audit::Entry> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

  // Sends one request on its own connection. A failed send or a missing reply is reported as a
  // test failure and yields an empty reply, so the callers can go on comparing fields.
  HTTPReply send(const std::string& method, const std::string& path,
                 const std::vector<std::string>& headers = {}, const std::string& body = "") {
    RawConn c(srv_->Port());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    std::optional<HTTPReply> r = c.Read();
    EXPECT_TRUE(r);
    return r.value_or(HTTPReply{});
  }
  HTTPReply login(const std::string& user, const std::string& pass,
                  const std::vector<std::string>& headers = {}) {
    return send("POST", "/api/login", headers, Json{{"user", user}, {"pass", pass}}.dump());
  }
  // The cookie header of a fresh login.
  std::string cookieFor(const std::string& user, const std::string& pass) {
    // This is a real login and therefore leaves a login entry in entries_, which tests that count
    // entries have to allow for.
    HTTPReply r = login(user, pass);
    EXPECT_EQ(r.Status, 200) << r.Body;
    std::string sc = r.Header["set-cookie"];
    return "Cookie: " + sc.substr(0, sc.find(';'));
  }

  Context run_ = Context::Background();
  std::shared_ptr<loginlimit::Limiter> limit_;
  std::unique_ptr<Sessions> s_;
  std::unique_ptr<http::Server> srv_;
  // Kept because bcrypt salts its hashes: hashing the same password again gives another string,
  // and the test for unchanged credentials has to pass the identical one.
  std::string viewerHash_, superHash_;
  // Guards now_ and entries_.
  std::mutex mu_;
  // A fixed start makes session ages and lockout delays depend on advance() alone, not on how fast
  // the test runs.
  Time now_ = Time::FromUnix(1'760'000'000);
  std::vector<audit::Entry> entries_;
};

// Sends one request per row with the row's identity and compares the answer. A missing or unknown
// identity gives 401, or a redirect for a page, while a known one without the right gives 403. The
// viewer is refused every changing method in the table, and the premium path is open to the
// support account only.
TEST_F(Gate, RolesAndRights) {
  const std::string admin = cookieFor("admin", "secret");
  const std::string viewer = cookieFor("tv", "mirar");
  const std::string super = cookieFor("soporte", "otra");
  const std::string html = "Accept: text/html,application/xhtml+xml";
  struct Case {
    // who is a complete header line (a cookie, Basic credentials or an Accept header) and is left
    // out when empty.
    std::string method, path, who;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // Without identity: pages redirect, API calls get 401, the login page and images pass.
      {"GET", "/", html, 302, ""},
      {"GET", "/api/streams", "", 401, "{\"error\":\"no autorizado\"}\n"},
      {"POST", "/api/streams", html, 401, "{\"error\":\"no autorizado\"}\n"},
      {"GET", "/login", "", 200, "ok"},
      {"GET", "/img/app.png", "", 200, "ok"},
      {"GET", "/api/whoami", "Cookie: sw_session=" + std::string(64, 'a'), 401, ""},
      // Basic credentials work afresh on each request.
      {"GET", "/api/whoami", "Authorization: " + basic("admin:secret"), 200, "admin"},
      {"GET", "/api/whoami", "Authorization: " + basic("tv:mirar"), 200, "viewer"},
      {"GET", "/api/whoami", "Authorization: " + basic("admin:wrong"), 401, ""},
      {"GET", "/api/whoami", admin, 200, "admin"},
      {"POST", "/api/streams", admin, 201, ""},
      {"GET", "/api/premium/audit", admin, 403,
       "{\"error\":\"requiere la cuenta de soporte del fabricante\"}\n"},
      {"GET", "/api/premium/audit", super, 200, "ok"},
      {"GET", "/api/whoami", super, 200, "super"},
      {"GET", "/api/streams", viewer, 200, ""},
      {"POST", "/api/streams", viewer, 403,
       "{\"error\":\"sesión de solo lectura: no permitido\"}\n"},
      {"DELETE", "/api/streams", viewer, 403, ""},
      {"PATCH", "/api/streams", viewer, 403, ""},
      {"PUT", "/api/premium/audit", viewer, 403, ""},
      {"GET", "/api/premium/audit", viewer, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.who);
    std::vector<std::string> h;
    if (!c.who.empty()) h.push_back(c.who);
    HTTPReply r = send(c.method, c.path, h);
    EXPECT_EQ(r.Status, c.status);
    // An empty body in a row means that it isn't compared, not that the reply must be empty.
    if (!c.body.empty()) EXPECT_EQ(r.Body, c.body);
    if (c.status == 302) EXPECT_EQ(r.Header["location"], "/login");
    // Bodies that start with a brace are the gate's own JSON errors, and these must also be
    // labelled as JSON.
    if (c.body.starts_with("{")) EXPECT_EQ(r.Header["content-type"], "application/json");
  }
  // Media players are asked for credentials.
  HTTPReply raw = send("GET", "/api/raw?id=x");
  EXPECT_EQ(raw.Status, 401);
  EXPECT_EQ(raw.Header["www-authenticate"], "Basic realm=\"sigwarden\"");
  // A viewer may log out with POST.
  EXPECT_EQ(send("POST", "/api/logout", {viewer}).Status, 200);
  // The logout took effect for the viewer too: its cookie no longer identifies anyone.
  EXPECT_EQ(send("GET", "/api/whoami", {viewer}).Status, 401);
}

// Six requests leave four entries, in the order sent. The GET without identity and the admin's
// plain GET are left out.
TEST_F(Gate, WritesAndRefusalsAreAudited) {
  const std::string viewer = cookieFor("tv", "mirar");
  const std::string admin = cookieFor("admin", "secret");
  {
    std::lock_guard lk(mu_);
    // Drops the two login entries made by cookieFor, so that the indexes below start at the first
    // request under test.
    entries_.clear();
  }
  send("POST", "/api/streams", {admin, "Content-Type: application/json"},
       R"([{"url":"udp://:1"},{"url":"udp://:2"}])");
  send("DELETE", "/api/streams?id=udp://:7", {viewer});
  send("POST", "/api/streams");                // no identity
  send("GET", "/api/streams");                 // a refused read is not a write
  send("GET", "/api/premium/audit", {admin});  // premium refusals always are
  send("GET", "/api/streams", {admin});        // reads are not recorded
  std::vector<audit::Entry> got = entries();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].action, "write");
  EXPECT_EQ(got[0].user, "admin");
  EXPECT_EQ(got[0].role, "admin");
  EXPECT_EQ(got[0].status, 201);
  // The count comes from the two-element array in the body, whereas the viewer's DELETE is named
  // by the id in its query.
  EXPECT_EQ(got[0].items, 2);
  EXPECT_EQ(got[0].ip, "127.0.0.1");
  EXPECT_EQ(got[1].role, "viewer");
  EXPECT_EQ(got[1].status, 403);
  EXPECT_EQ(got[1].target, "udp://:7");
  // Nobody was logged in, so the refused POST is recorded with an empty role.
  EXPECT_EQ(got[2].role, "");
  EXPECT_EQ(got[2].status, 401);
  EXPECT_EQ(got[3].method, "GET");
  EXPECT_EQ(got[3].status, 403);
}

// Bodies that aren't JSON, aren't an object, carry a non-string name or are too long get 400. They
// leave no audit entry, which is why exactly three entries remain at the end: the failure, the
// login and the logout.
TEST_F(Gate, LoginCookieAndLogout) {
  for (const std::string& body :
       {std::string("nope"), std::string("[1]"), std::string(R"({"user":1,"pass":"x"})"),
        R"({"user":"admin","pass":")" + std::string(4100, 'p') + "\"}"}) {
    HTTPReply r = send("POST", "/api/login", {}, body);
    EXPECT_EQ(r.Status, 400) << body.substr(0, 30);
    EXPECT_EQ(r.Body, "{\"error\":\"solicitud inválida\"}\n");
  }
  HTTPReply bad = login("admin", "nope");
  EXPECT_EQ(bad.Status, 401);
  EXPECT_EQ(bad.Body, "{\"error\":\"credenciales incorrectas\"}\n");
  EXPECT_EQ(bad.Header.count("set-cookie"), 0u);

  // Member names match without regard to case.
  HTTPReply ok = send("POST", "/api/login", {}, R"({"USER":"admin","Pass":"secret"})");
  ASSERT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "{\"ok\":true,\"role\":\"admin\"}\n");
  const std::string sc = ok.Header["set-cookie"];
  // The pattern has to match the whole header, so an added or missing attribute fails it. 43200
  // seconds are twelve hours, and Secure is absent because the request came over plain HTTP.
  EXPECT_THAT(sc, ::testing::MatchesRegex(
                      "sw_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax"));
  std::string cookie = "Cookie: " + sc.substr(0, sc.find(';'));
  EXPECT_EQ(send("GET", "/api/whoami", {cookie}).Body, "admin");

  HTTPReply out = send("GET", "/api/logout", {cookie});
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(out.Body, "{\"ok\":true}\n");
  // An empty value with Max-Age=0 makes the browser drop its cookie, while the next request shows
  // that the server has forgotten the session as well.
  EXPECT_EQ(out.Header["set-cookie"], "sw_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(send("GET", "/api/whoami", {cookie}).Status, 401);

  std::vector<audit::Entry> got = entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].action, "login_fail");
  EXPECT_EQ(got[0].user, "admin");
  EXPECT_EQ(got[0].status, 401);
  EXPECT_EQ(got[0].path, "/api/login");
  EXPECT_EQ(got[1].action, "login");
  EXPECT_EQ(got[1].role, "admin");
  EXPECT_EQ(got[1].status, 200);
  EXPECT_EQ(got[2].action, "logout");
  EXPECT_EQ(got[2].user, "admin");
  EXPECT_EQ(got[2].method, "GET");
}

// A session is good one second before kSessionLife has passed and gone at exactly that age. The
// request at that last second doesn't extend it.
TEST_F(Gate, SessionsExpireAfterTwelveHoursThenBasicIsUsed) {
  const std::string viewer = cookieFor("tv", "mirar");
  advance(kSessionLife - kSecond);
  EXPECT_EQ(send("GET", "/api/whoami", {viewer}).Body, "viewer");
  advance(kSecond);
  EXPECT_EQ(send("GET", "/api/whoami", {viewer}).Status, 401);
  // A dead cookie doesn't block the request: the Basic credentials sent beside it are used
  // instead.
  EXPECT_EQ(send("GET", "/api/whoami", {viewer, "Authorization: " + basic("admin:secret")}).Body,
            "admin");
  EXPECT_EQ(s_->SessionCount(), 0u);  // the expired one went when presented; Basic adds none
}

// Five failures pass quietly, and the sixth writes one log line and locks the address for 2 s.
// After 1.5 s the rest is reported as 1, so the refused attempts in between didn't prolong it. At
// 2.5 s a new failure doubles the delay to 4 s.
TEST_F(Gate, LockoutSequenceThroughLogin) {
  testing::CapturedLog log;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(login("admin", "bad").Status, 401) << i;
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(login("admin", "bad").Status, 401);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].ends_with(
      "login: demasiados intentos fallidos desde 127.0.0.1 — se frena con espera creciente"));
  // Locked out: even the right password is refused without being checked.
  HTTPReply r = login("admin", "secret");
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Header["retry-after"], "2");
  EXPECT_EQ(r.Body, "{\"error\":\"demasiados intentos: esperá y reintentá\",\"retry_after\":2}\n");
  // So are Basic credentials: not checked, and not told they are wrong either.
  HTTPReply b = send("GET", "/api/whoami", {"Authorization: " + basic("admin:secret")});
  EXPECT_EQ(b.Status, 429);
  EXPECT_EQ(b.Header["retry-after"], "2");
  advance(1500 * kMillisecond);
  EXPECT_EQ(login("admin", "secret").Header["retry-after"], "1");  // 0.5 s rounds up
  // After the lockout one more failure doubles the delay; a success clears the record.
  advance(kSecond);
  EXPECT_EQ(login("admin", "bad").Status, 401);
  EXPECT_EQ(login("admin", "secret").Header["retry-after"], "4");
  // Exactly at the end of the delay the address may try again, and the success leaves the limiter
  // with nothing tracked.
  advance(4 * kSecond);
  EXPECT_EQ(login("admin", "secret").Status, 200);
  EXPECT_EQ(limit_->Tracked(), 0u);
}

TEST_F(Gate, ThirdCheckWhileTwoRunGets429) {
  // The two permits belong to other addresses, so the limit of two running checks is shared by all
  // clients and isn't kept per address.
  loginlimit::Permit a = limit_->Begin("198.51.100.1"), b = limit_->Begin("198.51.100.2");
  ASSERT_TRUE(a && b);
  HTTPReply r = login("admin", "secret");
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Header["retry-after"], "1");
  // Finishing one check frees its place, and the login goes through although b is still held.
  a.Done(true);
  EXPECT_EQ(login("admin", "secret").Status, 200);
}

// Counted, not timed: whether the name exists or not, a check runs bcrypt once.
TEST_F(Gate, EveryNameCostsOneBcryptRun) {
  // Five of the seven rows fail, one short of the sixth failure that would start a lockout and
  // turn the expected 401 into 429.
  struct Case {
    const char* user;
    const char* pass;
    int status;
  };
  // Longer than the 72 bytes bcrypt reads. It must still cost one run, or the response time would
  // tell such passwords apart.
  const std::string tooLong(80, 'x');
  for (const Case& c : {Case{"nadie", "x", 401}, Case{"tv", "x", 401}, Case{"soporte", "x", 401},
                        Case{"admin", "x", 401}, Case{"admin", "secret", 200},
                        Case{"tv", "mirar", 200}, Case{"nadie", tooLong.c_str(), 401}}) {
    // PasswordChecks() is a running total, so only the difference around one login tells what that
    // login cost.
    uint64_t before = PasswordChecks();
    EXPECT_EQ(login(c.user, c.pass).Status, c.status) << c.user;
    EXPECT_EQ(PasswordChecks() - before, 1u) << c.user << " " << c.pass;
  }
}

// Replacing an account's hash ends the sessions of that role and leaves the others alone. Setting
// the same name and hash again ends nothing, so settings can be reapplied without logging anyone
// out.
TEST_F(Gate, CredentialChangesEndThatRoleOnly) {
  const std::string admin = cookieFor("admin", "secret");
  const std::string viewer = cookieFor("tv", "mirar");
  // Same values: nothing ends.
  s_->SetViewer(true, "tv", viewerHash_);
  EXPECT_EQ(send("GET", "/api/whoami", {viewer}).Body, "viewer");
  s_->SetViewer(true, "tv", *HashPassword("nueva", 4));
  EXPECT_EQ(send("GET", "/api/whoami", {viewer}).Status, 401);
  EXPECT_EQ(send("GET", "/api/whoami", {admin}).Body, "admin");
  EXPECT_EQ(login("tv", "mirar").Status, 401);
  EXPECT_EQ(login("tv", "nueva").Status, 200);

  // The new hash replaces the password given to the constructor, for logins as well as for the
  // direct checks below.
  s_->SetAdminHash(*HashPassword("cambiada", 4));
  EXPECT_EQ(send("GET", "/api/whoami", {admin}).Status, 401);
  EXPECT_EQ(login("admin", "secret").Status, 401);
  EXPECT_EQ(login("admin", "cambiada").Status, 200);
  EXPECT_FALSE(s_->CheckAdmin("admin", "secret"));
  EXPECT_TRUE(s_->CheckAdmin("admin", "cambiada"));
  EXPECT_TRUE(s_->CheckAdminPassword("cambiada"));
  // The account name is compared with regard to case, unlike the member names of the login body.
  EXPECT_FALSE(s_->CheckAdmin("Admin", "cambiada"));

  // Viewer switched off: its password no longer opens anything.
  s_->SetViewer(false, "tv", *HashPassword("nueva", 4));
  EXPECT_EQ(login("tv", "nueva").Status, 401);
  // No support account any more.
  s_->SetSuper("", "");
  EXPECT_EQ(s_->SuperUser(), "");
  EXPECT_EQ(login("soporte", "otra").Status, 401);
}

// A single failed support login is already logged, while the other accounts stay silent until a
// lockout begins.
TEST_F(Gate, SupportLoginsAreLogged) {
  testing::CapturedLog log;
  EXPECT_EQ(login("soporte", "mal").Status, 401);
  EXPECT_EQ(login("soporte", "otra").Body, "{\"ok\":true,\"role\":\"super\"}\n");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].ends_with("acceso de soporte: intento fallido de superadmin desde 127.0.0.1"));
  EXPECT_TRUE(
      lines[1].ends_with("acceso de soporte: sesión de superadmin abierta desde 127.0.0.1"));
}

// Both logins send the same headers, and only the proxy list changes in between. The first is
// recorded under the peer's address with no via. After the peer is listed, the forwarded address
// becomes ip and the peer moves to via.
TEST_F(Gate, ProxiesDecideSecureCookieAndRecordedAddress) {
  std::vector<std::string> fwd = {"X-Forwarded-For: 203.0.113.7", "X-Forwarded-Proto: https"};
  // Untrusted peer: its headers are ignored.
  HTTPReply plain = login("admin", "secret", fwd);
  EXPECT_EQ(plain.Header["set-cookie"].find("Secure"), std::string::npos);
  s_->SetProxies(*audit::ParseTrustedProxies("127.0.0.1"));
  HTTPReply proxied = login("admin", "secret", fwd);
  EXPECT_NE(proxied.Header["set-cookie"].find("; Secure"), std::string::npos);
  std::vector<audit::Entry> got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ip, "127.0.0.1");
  EXPECT_EQ(got[0].via, "");
  EXPECT_EQ(got[1].ip, "203.0.113.7");
  EXPECT_EQ(got[1].via, "127.0.0.1");
}

TEST(Bcrypt, HashAndCheck) {
  Result<std::string> h = HashPassword("clave");
  ASSERT_TRUE(h) << h.error().Message();
  // The prefix carries the scheme and the default cost of 10.
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(CheckPassword(*h, "clave"));
  EXPECT_FALSE(CheckPassword(*h, "clave2"));
  // An empty hash matches nothing, not even an empty password, so an account without a hash can't
  // be opened with a blank one.
  EXPECT_FALSE(CheckPassword("", ""));
  EXPECT_FALSE(CheckPassword("abJnggxhB/yWI", "x"));  // a DES hash is not accepted
  // bcrypt only reads 72 bytes: longer passwords are refused rather than cut.
  std::string p72(72, 'k');
  Result<std::string> h72 = HashPassword(p72, 4);
  ASSERT_TRUE(h72);
  // With silent cutting this would match, since the first 72 bytes are the same.
  EXPECT_FALSE(CheckPassword(*h72, p72 + "extra"));
  EXPECT_FALSE(HashPassword(p72 + "x", 4));
  // The explicit length of 3 keeps the NUL byte in the string. A password holding one is refused,
  // because code that reads up to the NUL would see just "a".
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), 4));
  EXPECT_EQ(NewToken().size(), 64u);
  EXPECT_NE(NewToken(), NewToken());
}

}  // namespace
}  // namespace sw::auth
