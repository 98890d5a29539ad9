#include "app/startup/webaccess.h"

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

 private:
  std::shared_ptr<auth::Sessions> s_;
};

class auditReader final : public web::AuditReader {
 public:
  explicit auditReader(std::shared_ptr<audit::Log> log) : log_(std::move(log)) {}
  uint64_t Dropped() override { return log_->Dropped(); }
  std::string Path() override { return log_->Path(); }
  Result<Json> Query(Time since, int limit) override {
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
  return [s = std::move(s)](http::Handler next) {
    // The gate keeps the sessions alive for as long as the listener serves it.
    return [s, gate = s->Wrap(std::move(next))](const http::Request& q, http::Response& w) {
      gate(q, w);
    };
  };
}

std::shared_ptr<web::AuditReader> AuditReaderOf(std::shared_ptr<audit::Log> log) {
  return std::make_shared<auditReader>(std::move(log));
}

}  // namespace sw::startup
