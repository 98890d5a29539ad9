// Dashboard logins: the credentials of the three roles, the table of login sessions, the login
// and logout endpoints, and Wrap, the role gate in front of the dashboard's whole route table.
//
// Roles: "admin" (the -auth user), "viewer" (the read-only account set from the dashboard) and
// "super" (the support account of -super-auth, which alone reaches /api/premium/). A browser logs
// in with POST /api/login and then carries the cookie sw_session (HttpOnly, SameSite Lax, 12 h);
// other clients may send HTTP Basic credentials, checked afresh on every request. Password checks
// go through the login limiter (per-address lockout, at most two checks at once) and bcrypt runs
// outside the lock on copies of the hashes. Every login, logout, refused request and accepted
// write goes to the audit recorder.
//
// The handlers run on the HTTP server's I/O threads: a bcrypt check keeps one of them busy for
// tens of milliseconds, and the limiter lets at most two run at once, so a listener serving the
// gate needs two I/O threads more than it would otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audit/audit.h"
#include "audit/proxy.h"
#include "base/time.h"
#include "http/server.h"
#include "loginlimit/limiter.h"

namespace sw::auth {

constexpr std::string_view kCookieName = "sw_session";
constexpr Duration kSessionLife = 12 * kHour;
constexpr size_t kLoginBodyMax = 4096;

// 32 bytes of the system's cryptographic random source as 64 lower-case hex digits; empty when
// the source fails.
std::string NewToken();

class Sessions {
 public:
  // user and pass: the -auth credentials as given. limit: the login limiter (a default one when
  // null). now: the clock of session expiry.
  Sessions(std::string user, std::string pass, std::shared_ptr<loginlimit::Limiter> limit = nullptr,
           std::function<Time()> now = Time::Now);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Set at start-up, before any request is served.
  void SetProxies(audit::TrustedProxies p) { proxies_ = std::move(p); }
  void SetRecorder(audit::Recorder r) { audit_ = std::move(r); }
  // Refusals without identity recorded per minute (the rest go into one summary entry).
  void SetRefusalBudget(int perMinute) {
    refusals_ = std::make_shared<audit::RefusalBudget>(perMinute);
  }
  const audit::TrustedProxies& Proxies() const { return proxies_; }

  bool Enabled() const { return !user_.empty() && !pass_.empty(); }
  // "super", "admin", "viewer", or empty without an identity; "admin" when logins are off.
  // Inside Wrap it answers the identity the gate established for the request being served.
  std::string Role(const http::Request& req) const;
  // POST /api/login and /api/logout.
  void Login(http::Response& w, const http::Request& req);
  void Logout(http::Response& w, const http::Request& req);

  bool IsAdminUser(std::string_view name) const;
  // The admin's credentials (the dashboard-set password when there is one, else -auth's); the
  // Basic guards of /metrics and the profiler use this.
  bool CheckAdmin(std::string_view user, std::string_view password) const;
  bool CheckAdminPassword(std::string_view password) const;

  // Changing a role's credentials ends every session of that role; unchanged values do nothing.
  void SetViewer(bool on, std::string user, std::string hash);
  void SetAdminHash(std::string hash);
  void SetSuper(std::string user, std::string hash);
  // The support account's user name, empty when there is none.
  std::string SuperUser() const;

  // The role gate: 401 (or a redirect to /login for a browser page) without an identity, 429
  // when Basic credentials cannot be checked now (lockout or busy check slots), 403 for
  // /api/premium/ without the support role and for a viewer's write; writes are audited.
  http::Handler Wrap(http::Handler next) const;

  // The Basic guard of /metrics and the profiler: the admin's credentials, through the same
  // limiter as the logins (429 with Retry-After while it refuses), failures audited.
  void GuardAdmin(const http::Request& req, http::Response& w, const http::Handler& next) const;

  // Live sessions (tests).
  size_t SessionCount() const;

  // What a long answer (event stream, raw stream, preview) keeps of the identity that opened
  // it: Grant, asked inside Wrap, names it; Revoked turns true once it logged out or its role's
  // credentials changed; the hook set with OnRevoke runs (outside the lock) after each of those.
  struct Grant {
    std::string role, token;
    uint64_t gen = 0;
  };
  Grant CurrentGrant() const;
  bool Revoked(const Grant& g) const;
  void OnRevoke(std::function<void()> fn);

 private:
  struct Identity {
    std::string role, user;
    Duration wait{0};  // Basic credentials the limiter refused to check now
    std::string token;  // digest of the session cookie; empty for Basic credentials
  };
  struct Session {
    Time exp;
    std::string role, user;
  };

  Identity identity(const http::Request& req) const;
  std::string checkCreds(std::string_view user, std::string_view password) const;
  bool checkAdmin(std::string_view user, std::string_view password) const;
  void endRoleLocked(std::string_view role);
  void revoked() const;
  void record(audit::Entry e) const;
  // A refusal without identity: recorded within the refusal budget.
  void recordRefusal(audit::Entry e) const;
  audit::Entry failEntry(const http::Request& req, std::string_view user) const;
  void recordWrite(const http::Request& req, const Identity& id, int status) const;
  void recordDenied(const http::Request& req, const Identity& id, int status) const;

  const std::string user_, pass_;
  std::shared_ptr<loginlimit::Limiter> limit_;
  std::function<Time()> now_;
  audit::TrustedProxies proxies_;
  audit::Recorder audit_;
  std::shared_ptr<audit::RefusalBudget> refusals_ = std::make_shared<audit::RefusalBudget>();

  mutable std::mutex mu_;
  // Keyed by the SHA-256 of the token, so that finding a session takes no time that depends on
  // how much of a guessed token is right.
  mutable std::map<std::string, Session> store_;
  std::string adminHash_;
  bool viewerOn_ = false;
  std::string viewerUser_, viewerHash_;
  std::string superUser_, superHash_;
  std::map<std::string, uint64_t, std::less<>> gen_;  // credential changes per role
  std::function<void()> onRevoke_;
};

// Registers the login endpoints on r: /api/login (POST, any other method 405 with an empty body)
// and /api/logout. s must outlive the router.
void AddLoginRoutes(http::Router& r, Sessions& s);

}  // namespace sw::auth
