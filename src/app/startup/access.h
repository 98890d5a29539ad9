// Start-up of the dashboard's access control: the sessions with the login limiter and the
// support account (-auth, -super-auth), the trusted proxies they believe, the audit log they
// write to, and the applier through which the manager's access settings reach them.
#pragma once

#include <memory>

#include "app/options.h"
#include "audit/audit.h"
#include "auth/sessions.h"
#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "monitor/manager.h"

namespace sw::startup {

// -auth user:password, then -super-auth; null without -auth. Errors: "-auth espera
// usuario:clave", "-super-auth espera usuario:clave, u off", "-super-auth: <cause>".
Result<std::shared_ptr<auth::Sessions>> NewSessions(const app::Options& o);

// The Basic check of the metrics and profiler listeners: the admin's current credentials.
http::CredentialCheck AdminCheck(const std::shared_ptr<auth::Sessions>& s);
// next behind the admin's Basic credentials, checked through the login limiter and audited.
http::Handler AdminGuard(const std::shared_ptr<auth::Sessions>& s, http::Handler next);

// Gives the sessions the -trusted-proxies list (already validated by the command line).
Result<void> GiveTrustedProxies(auth::Sessions& s, const app::Options& o);

// The audit log when -audit is set and there are sessions: 4 MiB files, a queue of 256, the
// -audit-retain retention; it becomes the sessions' recorder and its task runs until run ends.
std::shared_ptr<audit::Log> StartAuditLog(const app::Options& o, auth::Sessions* s,
                                          const Context& run);

// The manager's access settings (viewer account, dashboard-set admin password) go to the
// sessions whenever they are loaded or changed.
void WireAccess(monitor::Manager& mgr, const std::shared_ptr<auth::Sessions>& s);

}  // namespace sw::startup
