// What the hub reporter reads from the event history: the events not yet delivered to the hub,
// oldest first, and the marking of those that were. The event store implements it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace sw::report {

// Figures of a stream when an event happened.
struct EventMetrics {
  double Mbps = 0;            // "mbps"
  uint64_t CCErrors = 0;      // "cc_errors"
  uint64_t LostEstimate = 0;  // "lost_estimate"
};

// One recorded event as the hub receives it.
struct Event {
  int64_t ID = 0;        // store ID; sent as "id" with the agent's name ("sonda-1/42")
  std::string KindName;  // "kind"
  std::string SourceID;  // "source"
  std::string Name;      // "name", left out when empty
  std::string FromName;  // "from"
  std::string ToName;    // "to"
  std::string Detail;    // "detail", left out when empty
  std::string Category;  // "category", left out when empty
  Time At;               // "at"
  EventMetrics Metrics;  // "metrics"
};
void to_json(Json& j, const EventMetrics& m);
void to_json(Json& j, const Event& e);

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Undelivered events in ascending ID order, at most limit (every one when limit <= 0).
  virtual Result<std::vector<Event>> Unsynced(int limit) = 0;
  // Marks those events delivered, in one step; an empty list does nothing.
  virtual Result<void> MarkSynced(const std::vector<int64_t>& ids) = 0;
};

}  // namespace sw::report
