// The start-up steps that build the alarm and reporting services: the hub reporter (when -hub
// names a hub) and the SNMP trap sink (when -snmp-trap or -web is set).
#pragma once

#include <memory>
#include <string>

#include "app/options.h"
#include "base/context.h"
#include "base/error.h"
#include "monitor/manager.h"
#include "report/outbox.h"
#include "report/reporter.h"
#include "snmp/sink.h"

namespace sw::startup {

// -agent-name, or the host name when it is empty.
std::string AgentName(const app::Options& o);

// The hub reporter on the event store's outbox, with its task started on run; null without
// -hub. outbox is null when the event store is off, which -hub refuses.
Result<std::shared_ptr<report::Reporter>> StartReporter(const app::Options& o,
                                                        std::shared_ptr<report::Outbox> outbox,
                                                        const Context& run);

// The SNMP sink with its task started on run; null unless -snmp-trap or -web is set. Without
// -snmp-trap it exists disabled, for the dashboard to enable later.
std::shared_ptr<snmp::Sink> StartSNMP(const app::Options& o, const Context& run,
                                      snmp::Categorizer categorize = nullptr);

// Gives the manager the sink's configuration and the function that applies a new one.
void WireSNMP(monitor::Manager& mgr, const std::shared_ptr<snmp::Sink>& sink);

}  // namespace sw::startup
