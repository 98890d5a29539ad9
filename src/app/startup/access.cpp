/*
 * Turns the access options into one shared sessions object and hands out closures over it, so
 * listeners, audit log and manager all act on the same accounts. NewSessions must run first, since
 * the other functions work on its result. That result is null without -auth, which AdminCheck,
 * StartAuditLog and WireAccess accept by doing nothing.
 */
#include "app/startup/access.h"

#include <string>

#include "audit/proxy.h"
#include "auth/bcrypt.h"

namespace sw::startup {

namespace {

// "user:password" split at the first colon; false when either side is empty.
bool splitCredentials(const std::string& v, std::string& user, std::string& pass) {
  size_t colon = v.find(':');
  // Only the first colon separates, so "ana:x:y" gives user "ana" and password "x:y". On false,
  // user and pass are left untouched.
  if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return false;
  user = v.substr(0, colon);
  pass = v.substr(colon + 1);
  return true;
}

}  // namespace

Result<std::shared_ptr<auth::Sessions>> NewSessions(const app::Options& o) {
  // A null pointer here is a success, so callers test the Result for failure and then the pointer
  // for absence.
  if (o.Auth.empty()) return std::shared_ptr<auth::Sessions>();
  std::string user, pass;
  if (!splitCredentials(o.Auth, user, pass)) return Error("-auth espera usuario:clave");
  auto s = std::make_shared<auth::Sessions>(user, pass, std::make_shared<loginlimit::Limiter>());
  s->SetRefusalBudget(o.AuditRefusals);
  if (o.SuperAuth.empty() || o.SuperAuth == "off") return s;
  std::string superUser, superPass;
  if (!splitCredentials(o.SuperAuth, superUser, superPass)) {
    return Error("-super-auth espera usuario:clave, u off");
  }
  Result<std::string> hash = auth::HashPassword(superPass);
  if (!hash) return Errorf("-super-auth: {}", hash.error());
  s->SetSuper(superUser, *hash);
  return s;
}

http::CredentialCheck AdminCheck(const std::shared_ptr<auth::Sessions>& s) {
  if (!s) return nullptr;
  // The credentials are looked up on each call, not copied here, so a later SetAdminHash applies
  // to guards already handed out.
  return [s](std::string_view user, std::string_view password) {
    return s->CheckAdmin(user, password);
  };
}

http::Handler AdminGuard(const std::shared_ptr<auth::Sessions>& s, http::Handler next) {
  return [s, next = std::move(next)](const http::Request& req, http::Response& w) {
    s->GuardAdmin(req, w, next);
  };
}

Result<void> GiveTrustedProxies(auth::Sessions& s, const app::Options& o) {
  Result<audit::TrustedProxies> p = audit::ParseTrustedProxies(o.TrustedProxies);
  if (!p) return Errorf("-trusted-proxies: {}", p.error());
  s.SetProxies(std::move(*p));
  return Ok();
}

std::shared_ptr<audit::Log> StartAuditLog(const app::Options& o, auth::Sessions* s,
                                          const Context& run) {
  if (o.Audit.empty() || !s) return nullptr;
  auto log =
      std::make_shared<audit::Log>(o.Audit, o.AuditRetention, audit::kMaxBytes, audit::kQueue);
  // The recorder's closure shares ownership of the log, so the log lives at least as long as the
  // sessions keep that recorder.
  s->SetRecorder([log](audit::Entry e) { log->Record(std::move(e)); });
  log->Start(run);
  return log;
}

void WireAccess(monitor::Manager& mgr, const std::shared_ptr<auth::Sessions>& s) {
  if (!s) return;
  mgr.SetAccessController([s](const monitor::AccessConfig& c) {
    s->SetViewer(c.ViewerEnabled, c.ViewerUser, c.ViewerHash);
    s->SetAdminHash(c.AdminHash);
  });
}

}  // namespace sw::startup
