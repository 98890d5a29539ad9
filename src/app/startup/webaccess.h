// The dashboard's access control as the web sink sees it: the sessions as its authenticator and
// role gate, the audit log as its audit reader.
#pragma once

#include <memory>

#include "audit/audit.h"
#include "auth/sessions.h"
#include "web/sink.h"

namespace sw::startup {

std::shared_ptr<web::Authenticator> AuthenticatorOf(std::shared_ptr<auth::Sessions> s);
web::Sink::Gate GateOf(std::shared_ptr<auth::Sessions> s);
// What the web listener reads of a request body: nothing for a request without credentials (the
// gated handler answers it from the headers), at most 4 KiB for a login and 1 MiB otherwise.
http::Admission AdmitOf(std::shared_ptr<auth::Sessions> s, http::Handler gated);
std::shared_ptr<web::AuditReader> AuditReaderOf(std::shared_ptr<audit::Log> log);

}  // namespace sw::startup
