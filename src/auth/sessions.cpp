/*
 * Works out who sends a request and with which role (super, admin or viewer), lets it through or
 * refuses it, and audits logins, refusals and writes. Login checks credentials and stores a
 * session under the digest of a new token; on later requests Wrap calls identity, which accepts
 * that cookie or Basic credentials, and publishes the result to the handler through a thread-local
 * pointer. mu_ guards the sessions, the changeable credentials and the role generations. It is
 * released before bcrypt runs and before the revocation callback is called. Password attempts made
 * through requests pass the limiter first.
 */
#include "auth/sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <utility>

#include "auth/bcrypt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace sw::auth {

namespace {

// Equal texts, compared over every byte (texts of different lengths fail at once).
bool sameText(std::string_view a, std::string_view b) {
  // The sizes must be compared first, as CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The raw 32-byte SHA-256 of a token, used as the key of store_, so the table does not hold the
// cookie values themselves.
std::string digest(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Any method outside these three counts as a write, unknown ones included.
bool mutating(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

void answerJSON(http::Response& w, int status, const Json& body) {
  w.Status = status;
  w.Header.Set("Content-Type", "application/json");
  w.Body = DumpJson(body) + "\n";
}

void answerError(http::Response& w, int status, std::string_view msg) {
  Json j = Json::object();
  j["error"] = msg;
  answerJSON(w, status, j);
}

// 429 with Retry-After: the wait rounded up to whole seconds.
void tooManyAttempts(http::Response& w, Duration wait) {
  // A wait of 1.2 s gives 2, and a wait of zero still gives 1.
  int64_t secs = std::max<int64_t>(1, (wait.count() + kSecond.count() - 1) / kSecond.count());
  Json j = Json::object();
  j["error"] = "demasiados intentos: esperá y reintentá";
  j["retry_after"] = secs;
  w.Header.Set("Retry-After", std::to_string(secs));
  answerJSON(w, 429, j);
}

// The identity the gate established for the request this thread is serving.
struct GateScope {
  // The Sessions whose gate filled this in; another instance on the same thread must not take the
  // identity for its own.
  const void* owner = nullptr;
  std::string role, user, token;
};
// Points at a local of Wrap's handler while that handler calls the next one; null when no gate is
// active on this thread.
thread_local const GateScope* tlGate = nullptr;

// The address as the log names it: "1.2.3.4", or "1.2.3.4 (vía 10.0.0.1)" behind a proxy.
std::string fromText(const std::string& ip, const std::string& via) {
  return via.empty() ? ip : ip + " (vía " + via + ")";
}

// The member of a login body whose name matches without regard to case; absent or null gives
// "", another type fails.
std::optional<std::string> loginField(const Json& obj, std::string_view name) {
  // A later match replaces an earlier one, but a match of the wrong type fails the field whatever
  // follows it.
  std::optional<std::string> out = std::string();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!EqualFold(it.key(), name)) continue;
    if (it->is_null()) {
      out = std::string();
    } else if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// 32 random bytes as 64 lowercase hex digits, or "" when the random source fails; callers must not
// store a session under an empty token.
std::string NewToken() {
  std::array<unsigned char, 32> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return "";
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Pass the same limiter to several users of it to have them share one count of attempts; a null
// one is replaced by a limiter of this object's own.
Sessions::Sessions(std::string user, std::string pass, std::shared_ptr<loginlimit::Limiter> limit,
                   std::function<Time()> now)
    : user_(std::move(user)),
      pass_(std::move(pass)),
      limit_(limit ? std::move(limit) : std::make_shared<loginlimit::Limiter>()),
      now_(std::move(now)) {}

// Credentials --------------------------------------------------------------------------------

bool Sessions::IsAdminUser(std::string_view name) const { return sameText(name, user_); }

// Once an admin hash is set, the clear password given at construction no longer works. The limiter
// and the audit are not involved here, so that is left to the caller.
bool Sessions::checkAdmin(std::string_view user, std::string_view password) const {
  if (!sameText(user, user_)) return false;
  std::string hash;
  {
    std::lock_guard lk(mu_);
    hash = adminHash_;
  }
  if (!hash.empty()) return CheckPassword(hash, password);
  return sameText(password, pass_);
}

// Whatever the name, a check costs at least one bcrypt run (against kDummyHash when no account
// has that name, or when the admin's password is the clear one of -auth): how long it takes does
// not tell which names exist.
std::string Sessions::checkCreds(std::string_view user, std::string_view password) const {
  // A snapshot taken under the lock: bcrypt is slow by design, and holding mu_ through it would
  // stall the other requests.
  std::string superUser, superHash, adminHash, viewerUser, viewerHash;
  bool viewerOn = false;
  {
    std::lock_guard lk(mu_);
    superUser = superUser_;
    superHash = superHash_;
    adminHash = adminHash_;
    viewerOn = viewerOn_;
    viewerUser = viewerUser_;
    viewerHash = viewerHash_;
  }
  // An empty hash means there is no such account, even if the name matches.
  bool isSuper = !superHash.empty() && sameText(user, superUser);
  bool isAdmin = sameText(user, user_);
  bool isViewer = viewerOn && !viewerHash.empty() && sameText(user, viewerUser);
  bool ran = false;
  std::string role;
  // One name may belong to several accounts. They are tried as super, admin, viewer, and a wrong
  // password for one falls through to the next, so such a name can cost more than one run. An
  // empty role means refused.
  if (isSuper) {
    ran = true;
    if (CheckPassword(superHash, password)) return "super";
  }
  if (isAdmin && !adminHash.empty()) {
    ran = true;
    if (CheckPassword(adminHash, password)) role = "admin";
  } else if (isAdmin && sameText(password, pass_)) {
    role = "admin";
  }
  if (role.empty() && isViewer) {
    ran = true;
    if (CheckPassword(viewerHash, password)) role = "viewer";
  }
  if (!ran) (void)CheckPassword(kDummyHash, password);
  return role;
}

bool Sessions::CheckAdmin(std::string_view user, std::string_view password) const {
  return checkAdmin(user, password);
}

bool Sessions::CheckAdminPassword(std::string_view password) const {
  return checkAdmin(user_, password);
}

// The caller holds mu_. Raising the generation also ends grants that came from Basic credentials,
// which have no entry in store_ to erase.
void Sessions::endRoleLocked(std::string_view role) {
  std::erase_if(store_, [&](const auto& kv) { return kv.second.role == role; });
  ++gen_[std::string(role)];
}

// Call it without mu_ held. The callback is copied under the lock and run outside it, so it can
// itself call Revoked or CurrentGrant, which take mu_.
void Sessions::revoked() const {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onRevoke_;
  }
  if (fn) fn();
}

void Sessions::OnRevoke(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onRevoke_ = std::move(fn);
}

// Meant for a handler running under Wrap, on the same thread; elsewhere the grant is empty. Work
// that outlives the request can keep the grant and ask Revoked about it later.
Sessions::Grant Sessions::CurrentGrant() const {
  if (!tlGate || tlGate->owner != this || tlGate->role.empty()) return {};
  std::lock_guard lk(mu_);
  auto it = gen_.find(tlGate->role);
  return {tlGate->role, tlGate->token, it == gen_.end() ? 0 : it->second};
}

// True once the role's generation has moved or the session is gone or expired. A viewer grant
// taken at generation 0 is revoked when SetViewer raises it to 1. A grant without a token depends
// on the generation alone, and an empty grant is never revoked.
bool Sessions::Revoked(const Grant& g) const {
  if (g.role.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = gen_.find(g.role);
  if ((it == gen_.end() ? 0 : it->second) != g.gen) return true;
  if (g.token.empty()) return false;
  auto s = store_.find(g.token);
  return s == store_.end() || !s->second.exp.After(now_());
}

void Sessions::SetViewer(bool on, std::string user, std::string hash) {
  {
    std::lock_guard lk(mu_);
    // Setting the same values again must not log anybody out.
    if (on == viewerOn_ && user == viewerUser_ && hash == viewerHash_) return;
    viewerOn_ = on;
    viewerUser_ = std::move(user);
    viewerHash_ = std::move(hash);
    endRoleLocked("viewer");
  }
  revoked();
}

void Sessions::SetAdminHash(std::string hash) {
  {
    std::lock_guard lk(mu_);
    if (hash == adminHash_) return;
    adminHash_ = std::move(hash);
    // Done under the same lock as the new hash, so no thread sees the hash changed with the old
    // sessions still in place.
    endRoleLocked("admin");
  }
  revoked();
}

void Sessions::SetSuper(std::string user, std::string hash) {
  {
    std::lock_guard lk(mu_);
    if (user == superUser_ && hash == superHash_) return;
    superUser_ = std::move(user);
    superHash_ = std::move(hash);
    // Changing just the name ends the sessions too, since they were opened under the old one.
    endRoleLocked("super");
  }
  revoked();
}

std::string Sessions::SuperUser() const {
  std::lock_guard lk(mu_);
  // An empty name tells Login that there is no support account to log about.
  return superHash_.empty() ? "" : superUser_;
}

// May include expired sessions: they stay until their cookie is shown again or a successful login
// sweeps them out.
size_t Sessions::SessionCount() const {
  std::lock_guard lk(mu_);
  return store_.size();
}

// Identity -----------------------------------------------------------------------------------

Sessions::Identity Sessions::identity(const http::Request& req) const {
  // A live session wins over Basic credentials sent with it and costs no bcrypt run. An unknown or
  // expired cookie is no refusal: the Basic credentials still get their turn.
  if (std::optional<std::string> tok = http::RequestCookie(req, kCookieName)) {
    std::lock_guard lk(mu_);
    std::string key = digest(*tok);
    auto it = store_.find(key);
    if (it != store_.end()) {
      if (it->second.exp.After(now_())) return {it->second.role, it->second.user, Duration{0}, key};
      store_.erase(it);
    }
  }
  auto creds = http::BasicAuth(req);
  if (!creds) return {};
  // The permit comes before the password check, so a caller being held back costs no bcrypt run.
  loginlimit::Permit permit = limit_->Begin(proxies_.Resolve(req).first, creds->first);
  // An empty role with a wait means "not checked", which Wrap answers with 429 instead of 401.
  if (!permit) return {"", "", permit.Wait()};
  std::string role = checkCreds(creds->first, creds->second);
  permit.Done(!role.empty());
  if (role.empty()) {
    recordRefusal(failEntry(req, creds->first));
    return {};
  }
  // The token stays empty: there is no session behind these credentials.
  return {role, creds->first};
}

std::string Sessions::Role(const http::Request& req) const {
  if (!Enabled()) return "admin";
  // Reusing the gate's answer saves a second bcrypt run and a second attempt at the limiter for
  // the same request.
  if (tlGate && tlGate->owner == this) return tlGate->role;
  return identity(req).role;
}

// Audit --------------------------------------------------------------------------------------

void Sessions::record(audit::Entry e) const {
  if (!audit_) return;
  // A pending summary of refusals goes out first, ahead of the entry being recorded now.
  if (std::optional<audit::Entry> due = refusals_->Due(now_())) audit_(std::move(*due));
  audit_(std::move(e));
}

// Refusals are budgeted by client address: the verdict says whether this one gets its own entry,
// and may bring a summary to write before it.
void Sessions::recordRefusal(audit::Entry e) const {
  if (!audit_) return;
  audit::RefusalBudget::Verdict v = refusals_->Admit(e.ip, now_());
  if (v.summary) audit_(std::move(*v.summary));
  if (v.record) audit_(std::move(e));
}

audit::Entry Sessions::failEntry(const http::Request& req, std::string_view user) const {
  audit::Entry e;
  std::tie(e.ip, e.via) = proxies_.Resolve(req);
  e.user = std::string(user);
  e.action = "login_fail";
  e.method = req.Method;
  e.path = req.Path;
  e.status = 401;
  return e;
}

// The caller is known here, so the entry goes straight to record and does not draw on the refusal
// budget.
void Sessions::recordDenied(const http::Request& req, const Identity& id, int status) const {
  if (!audit_) return;
  audit::Entry e = proxies_.FromRequest(req, id.role, id.user);
  e.status = status;
  record(std::move(e));
}

void Sessions::recordWrite(const http::Request& req, const Identity& id, int status) const {
  if (!mutating(req.Method) || !audit_) return;
  // A known role is recorded in full; an anonymous write counts against the refusal budget of its
  // address.
  if (!id.role.empty()) return recordDenied(req, id, status);
  audit::Entry e = proxies_.FromRequest(req, id.role, id.user);
  e.status = status;
  recordRefusal(std::move(e));
}

// Endpoints ----------------------------------------------------------------------------------

void Sessions::Login(http::Response& w, const http::Request& req) {
  std::optional<std::string> user, pass;
  // An oversized body is not parsed at all; user and pass stay unset and the answer is 400.
  if (req.Body.size() <= kLoginBodyMax) {
    if (Result<Json> j = ParseJson(req.Body); j && (j->is_object() || j->is_null())) {
      Json obj = j->is_null() ? Json::object() : *j;
      user = loginField(obj, "User");
      pass = loginField(obj, "Pass");
    }
  }
  // Answered before the limiter is asked, so a malformed body does not count as an attempt.
  if (!user || !pass) return answerError(w, 400, "solicitud inválida");

  auto [ip, via] = proxies_.Resolve(req);
  loginlimit::Permit permit = limit_->Begin(ip, *user);
  if (!permit) return tooManyAttempts(w, permit.Wait());
  std::string role = checkCreds(*user, *pass);
  if (permit.Done(!role.empty())) {
    Logf("login: demasiados intentos fallidos desde {} — se frena con espera creciente",
         fromText(ip, via));
  }
  if (std::string su = SuperUser(); !su.empty() && *user == su) {
    if (role == "super") {
      Logf("acceso de soporte: sesión de superadmin abierta desde {}", fromText(ip, via));
    } else {
      Logf("acceso de soporte: intento fallido de superadmin desde {}", fromText(ip, via));
    }
  }

  audit::Entry e;
  e.ip = ip;
  e.via = via;
  e.method = req.Method;
  e.path = req.Path;
  e.user = *user;
  std::string token = role.empty() ? "" : NewToken();
  if (role.empty() || token.empty()) {
    e.action = "login_fail";
    e.status = 401;
    recordRefusal(std::move(e));
    if (!role.empty()) return answerError(w, 500, "no se pudo crear la sesión");
    return answerError(w, 401, "credenciales incorrectas");
  }
  e.action = "login";
  e.status = 200;
  e.role = role;
  record(std::move(e));
  {
    std::lock_guard lk(mu_);
    Time now = now_();
    // Each successful login sweeps out expired sessions, so those whose cookie never comes back do
    // not pile up.
    std::erase_if(store_, [&](const auto& kv) { return !kv.second.exp.After(now); });
    store_[digest(token)] = Session{now + kSessionLife, role, *user};
  }
  // The cookie lives as long as the session. The flag taken from HTTPS is set when a listed proxy
  // reports the client's side as https.
  http::SetCookie(w, {std::string(kCookieName), token, "/",
                      std::chrono::duration_cast<std::chrono::seconds>(kSessionLife).count(), true,
                      proxies_.HTTPS(req), "Lax"});
  Json j = Json::object();
  j["ok"] = true;
  j["role"] = role;
  answerJSON(w, 200, j);
}

// Succeeds with or without a live session, but the callback and the audit entry happen just when
// one was really ended.
void Sessions::Logout(http::Response& w, const http::Request& req) {
  if (std::optional<std::string> tok = http::RequestCookie(req, kCookieName)) {
    std::optional<Session> found;
    {
      std::lock_guard lk(mu_);
      auto it = store_.find(digest(*tok));
      if (it != store_.end()) {
        found = it->second;
        store_.erase(it);
      }
    }
    if (found) {
      // Outside the block above, because revoked takes mu_ itself.
      revoked();
      audit::Entry e;
      std::tie(e.ip, e.via) = proxies_.Resolve(req);
      e.user = found->user;
      e.role = found->role;
      e.action = "logout";
      e.method = req.Method;
      e.path = req.Path;
      e.status = 200;
      record(std::move(e));
    }
  }
  // Same name and path as the cookie Login sets, so this one replaces it.
  http::SetCookie(w, {std::string(kCookieName), "", "/", -1, true, false, "Lax"});
  Json j = Json::object();
  j["ok"] = true;
  answerJSON(w, 200, j);
}

// The gate -----------------------------------------------------------------------------------

http::Handler Sessions::Wrap(http::Handler next) const {
  // The handler keeps a pointer to this object, which must outlive it.
  return [this, next = std::move(next)](const http::Request& req, http::Response& w) {
    const std::string& path = req.Path;
    // These must work before anyone has logged in; handlers reached this way run without an
    // identity from this gate.
    if (path == "/login" || path == "/api/login" || HasPrefix(path, "/img/")) return next(req, w);
    Identity id = identity(req);
    // Credentials that could not be checked now are not wrong ones: never a 401 to them.
    if (id.role.empty() && id.wait.count() > 0) return tooManyAttempts(w, id.wait);
    if (id.role.empty()) {
      // A browser opening a page is sent to the login form; other clients get the JSON 401 below.
      if (req.Method == "GET" && req.Header.Get("Accept").find("text/html") != std::string::npos) {
        w.Status = 302;
        w.Header.Set("Location", "/login");
        return;
      }
      if (path == "/api/raw") w.Header.Set("WWW-Authenticate", "Basic realm=\"sigwarden\"");
      recordWrite(req, id, 401);
      return answerError(w, 401, "no autorizado");
    }
    // Checked ahead of the viewer rule, so a viewer's write here is refused and recorded once, by
    // this branch.
    if (HasPrefix(path, "/api/premium/") && id.role != "super") {
      recordDenied(req, id, 403);
      return answerError(w, 403, "requiere la cuenta de soporte del fabricante");
    }
    // Logging out is not treated as a write: a viewer may do it, and Logout records its own entry.
    bool write = mutating(req.Method) && path != "/api/logout";
    if (id.role == "viewer" && write) {
      recordWrite(req, id, 403);
      return answerError(w, 403, "sesión de solo lectura: no permitido");
    }
    w.Authenticated = true;
    GateScope scope{this, id.role, id.user, id.token};
    // scope lives on this stack frame, so the pointer must be put back before returning. Keeping
    // the outer value lets gates nest.
    const GateScope* outer = std::exchange(tlGate, &scope);
    if (!write) {
      next(req, w);
      tlGate = outer;
      return;
    }
    // The entry is built from the request first; its status can be filled in only after the
    // handler has answered.
    audit::Entry e = proxies_.FromRequest(req, id.role, id.user);
    next(req, w);
    tlGate = outer;
    e.status = w.Status;
    record(std::move(e));
  };
}

// Accepts the admin account through Basic credentials alone: session cookies and the viewer and
// super accounts do not open it. It sets no gate identity for next.
void Sessions::GuardAdmin(const http::Request& req, http::Response& w,
                          const http::Handler& next) const {
  if (auto creds = http::BasicAuth(req)) {
    auto [ip, via] = proxies_.Resolve(req);
    loginlimit::Permit permit = limit_->Begin(ip, creds->first);
    if (!permit) {
      int64_t secs =
          std::max<int64_t>(1, (permit.Wait().count() + kSecond.count() - 1) / kSecond.count());
      w.Status = 429;
      w.Header.Set("Retry-After", std::to_string(secs));
      w.Header.Set("Content-Type", "text/plain; charset=utf-8");
      w.Body = "demasiados intentos: esperá y reintentá\n";
      return;
    }
    // The same cost for every name: the admin's clear password still pays one bcrypt run.
    std::string hash;
    {
      std::lock_guard lk(mu_);
      hash = adminHash_;
    }
    // The name is compared here but not acted on until a bcrypt run has been paid for.
    bool isAdmin = sameText(creds->first, user_);
    bool ok = false;
    if (isAdmin && !hash.empty()) {
      ok = CheckPassword(hash, creds->second);
    } else {
      (void)CheckPassword(kDummyHash, creds->second);
      ok = isAdmin && sameText(creds->second, pass_);
    }
    if (permit.Done(ok)) {
      Logf("login: demasiados intentos fallidos desde {} — se frena con espera creciente",
           fromText(ip, via));
    }
    if (ok) return next(req, w);
    recordRefusal(failEntry(req, creds->first));
  }
  // Reached without credentials too; such a request is neither counted by the limiter nor
  // recorded.
  w.Status = 401;
  w.Header.Set("WWW-Authenticate", "Basic realm=\"sigwarden\"");
  w.Header.Set("Content-Type", "text/plain; charset=utf-8");
  w.Body = "no autorizado\n";
}

// Both routes hold s by reference, so it must outlive the router.
void AddLoginRoutes(http::Router& r, Sessions& s) {
  r.Handle("/api/login", [&s](const http::Request& q, http::Response& w) {
    if (q.Method != "POST") {
      w.Status = 405;
      return;
    }
    s.Login(w, q);
  });
  r.Handle("/api/logout", [&s](const http::Request& q, http::Response& w) { s.Logout(w, q); });
}

}  // namespace sw::auth
