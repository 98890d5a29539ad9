/*
 * Builds the hub reporter and the SNMP sink from the options and ties the sink to the stream
 * manager. Both services carry the name AgentName gives and are started on the caller's context. A
 * service the options don't ask for comes back as a null pointer, not as an error, and WireSNMP
 * takes such a null and does nothing.
 */
#include "app/startup/alarms.h"

#include <unistd.h>

#include "app/version.h"

namespace sw::startup {

std::string AgentName(const app::Options& o) {
  if (!o.AgentName.empty()) return o.AgentName;
  char host[256] = {0};
  // gethostname may leave a cut name unterminated; the zeroed buffer with one byte held back ends
  // the string in every case.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

Result<std::shared_ptr<report::Reporter>> StartReporter(const app::Options& o,
                                                        std::shared_ptr<report::Outbox> outbox,
                                                        const Context& run) {
  // Tested before the outbox, so a null outbox is an error only when a hub is set.
  if (o.Hub.empty()) return std::shared_ptr<report::Reporter>();
  if (!outbox) return Error("-hub requiere el event log activo (no combinar con -events off)");
  auto rep = std::make_shared<report::Reporter>(o.Hub, o.HubToken, AgentName(o), std::move(outbox));
  rep->SetVersion(std::string(app::kVersion));
  rep->Start(run);
  return rep;
}

std::shared_ptr<snmp::Sink> StartSNMP(const app::Options& o, const Context& run,
                                      snmp::Categorizer categorize) {
  if (o.SNMPTrap.empty() && o.Web.empty()) return nullptr;
  monitor::SNMPConfig cfg{!o.SNMPTrap.empty(), o.SNMPTrap, o.SNMPCommunity, o.SNMPAlarmOn};
  auto sink =
      std::make_shared<snmp::Sink>(AgentName(o), cfg, snmp::Sink::kQueue, std::move(categorize));
  sink->Start(run);
  return sink;
}

void WireSNMP(monitor::Manager& mgr, const std::shared_ptr<snmp::Sink>& sink) {
  if (!sink) return;
  // The callback holds the sink weakly: it doesn't prolong the sink's life, and a configuration
  // arriving after the sink is gone is dropped.
  std::weak_ptr<snmp::Sink> weak = sink;
  mgr.SetSNMPController(sink->Config(), [weak](const monitor::SNMPConfig& c) {
    if (auto s = weak.lock()) s->SetConfig(c);
  });
}

}  // namespace sw::startup
