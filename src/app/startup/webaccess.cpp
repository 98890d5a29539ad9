/*
 * Adapts the sessions and the audit log to the interfaces that the web sink and the listener use.
 * AdmitOf works on a request's headers: it bounds the body and can refuse at once, using the same
 * gated handler that answers admitted requests. The authenticator and the gate share ownership of
 * the sessions, while a revocation check holds them only weakly.
 */
#include "app/startup/webaccess.h"

#include <algorithm>

namespace sw::startup {
namespace {

class sessionsAuth final : public web::Authenticator {
 public:
  explicit sessionsAuth(std::shared_ptr<auth::Sessions> s) : s_(std::move(s)) {}
  bool Enabled() const override { return s_->Enabled(); }
  std::string Role(const http::Request& req) override { return s_->Role(req); }
  void Login(http::Response& resp, const http::Request& req) override { s_->Login(resp, req); }
  void Logout(http::Response& resp, const http::Request& req) override { s_->Logout(resp, req); }
  bool IsAdminUser(std::string_view user) override { return s_->IsAdminUser(user); }
  bool CheckAdminPassword(std::string_view password) override {
    return s_->CheckAdminPassword(password);
  }
  std::function<bool()> Revocation(const http::Request&) override {
    auth::Sessions::Grant g = s_->CurrentGrant();
    // No role means there is no grant to watch, and the caller gets an empty function that it must
    // test before calling.
    if (g.role.empty()) return nullptr;
    // The grant is copied now and checked on each later call. The weak reference keeps a
    // long-lived check from prolonging the sessions' life; once they are gone the check reports
    // the grant as revoked.
    return [s = std::weak_ptr<auth::Sessions>(s_), g] {
      auto sessions = s.lock();
      return !sessions || sessions->Revoked(g);
    };
  }
  void OnRevoke(std::function<void()> fn) override { s_->OnRevoke(std::move(fn)); }

 private:
  std::shared_ptr<auth::Sessions> s_;
};

class auditReader final : public web::AuditReader {
 public:
  explicit auditReader(std::shared_ptr<audit::Log> log) : log_(std::move(log)) {}
  uint64_t Dropped() override { return log_->Dropped(); }
  std::string Path() override { return log_->Path(); }
  Result<Json> Query(Time since, int limit) override {
    // Starting from an explicit array makes an empty result [] rather than null.
    Json out = Json::array();
    for (const audit::Entry& e : log_->Query(since, limit)) out.push_back(e);
    return out;
  }

 private:
  std::shared_ptr<audit::Log> log_;
};

}  // namespace

std::shared_ptr<web::Authenticator> AuthenticatorOf(std::shared_ptr<auth::Sessions> s) {
  return std::make_shared<sessionsAuth>(std::move(s));
}

web::Sink::Gate GateOf(std::shared_ptr<auth::Sessions> s) {
  // Wrap runs once, when the gate is put around a handler, and not for each request.
  return [s = std::move(s)](http::Handler next) {
    // The gate keeps the sessions alive for as long as the listener serves it.
    return [s, gate = s->Wrap(std::move(next))](const http::Request& q, http::Response& w) {
      gate(q, w);
    };
  };
}

http::Admission AdmitOf(std::shared_ptr<auth::Sessions> s, http::Handler gated) {
  return [s = std::move(s), gated = std::move(gated)](const http::Request& req,
                                                      http::Response& refusal, size_t& maxBody) {
    constexpr size_t kBodyMax = 1 << 20;
    const std::string& path = req.Path;
    // The limit can only be lowered here: if the listener passes 64 KiB, an ordinary path keeps 64
    // KiB rather than rising to 1 MiB.
    maxBody = std::min(maxBody, path == "/api/login" ? auth::kLoginBodyMax : kBodyMax);
    // A visitor without a session must still reach the login page, its endpoint and the images.
    // The first two match exactly, the images by prefix.
    if (path == "/login" || path == "/api/login" || path.starts_with("/img/")) return true;
    // Basic credentials are checked once, by the gate, after the (bounded) body: checking them
    // here too would cost a second password check and count a failure twice.
    if (req.Header.Has("Authorization")) return true;
    if (!s->Role(req).empty()) return true;
    // No identity: the gate's own refusal (and its audit entry), without the body.
    gated(req, refusal);
    return false;
  };
}

std::shared_ptr<web::AuditReader> AuditReaderOf(std::shared_ptr<audit::Log> log) {
  return std::make_shared<auditReader>(std::move(log));
}

}  // namespace sw::startup
