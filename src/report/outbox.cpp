/*
 * Builds the JSON form of an event, nesting its figures under "metrics".
 */
#include "report/outbox.h"

namespace sw::report {

void to_json(Json& j, const EventMetrics& m) {
  j = Json::object();
  j["mbps"] = m.Mbps;
  j["cc_errors"] = m.CCErrors;
  j["lost_estimate"] = m.LostEstimate;
}

// The ID gets no key here: its sent form needs the agent's name, which Event does not hold.
void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["kind"] = e.KindName;
  j["source"] = e.SourceID;
  if (!e.Name.empty()) j["name"] = e.Name;
  j["from"] = e.FromName;
  j["to"] = e.ToName;
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  if (!e.Category.empty()) j["category"] = e.Category;
  j["at"] = e.At;
  j["metrics"] = e.Metrics;
}

}  // namespace sw::report
