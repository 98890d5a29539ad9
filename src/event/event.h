// The event history's records: events, their kinds and metrics, incidents, metric samples and
// their down-sampled history, uptime figures; and what the recorder and the sampler need of a
// store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "monitor/snapshot.h"

namespace sw::event {

using monitor::Health;

enum class Kind : uint8_t {
  Transition = 0,
  Start = 1,
  Stop = 2,
  Remove = 3,
  AudioSilence = 4,
  AudioSilenceEnd = 5,
  SCTE35 = 6,
  // Events of the stream were lost (the database could not take them): what happened between
  // this record's instant (the last known one) and the next event is unknown.
  Gap = 7,
  // Pictures of a checked stream: frozen or black, and their ends.
  VideoFrozen = 8,
  VideoFrozenEnd = 9,
  VideoBlack = 10,
  VideoBlackEnd = 11,
};

// "transition", "start", "stop", "remove", "audio_silence", "audio_silence_end", "scte35",
// "gap", "video_frozen", "video_frozen_end", "video_black", "video_black_end"; "transition" for
// any other value.
std::string_view KindName(Kind k);
// Kinds that say nothing about health (audio silences, SCTE-35 cues, frozen and black pictures:
// the health change they cause has its own transition).
bool Informational(Kind k);
// Kinds after which the stream's state is not known until its next event (stop, remove, gap).
bool EndsMonitoring(Kind k);

// The worse of two states: DOWN, STALLED, DEGRADED, NO DATA, CONNECTING, RECEIVING in that order
// (an unknown value is the mildest).
Health Worse(Health a, Health b);

// Health is STALLED, DEGRADED or DOWN.
bool Bad(Health h);
// Every health but RECEIVING and DEGRADED: the signal is off air.
inline bool OffAir(Health h) { return !h.Available(); }

struct Metrics {
  double Mbps = 0;            // "mbps"
  uint64_t CCErrors = 0;      // "cc_errors"
  uint64_t LostEstimate = 0;  // "lost_estimate"

  bool operator==(const Metrics&) const = default;
};
void to_json(Json& j, const Metrics& m);

struct Event {
  int64_t ID = 0;
  event::Kind Kind = event::Kind::Transition;
  std::string SourceID;  // "source"
  std::string Name;      // "name", omitted when empty
  Health From;
  Health To;
  std::string Detail;    // "detail", omitted when empty
  std::string Category;  // "category", omitted when empty
  Time At;               // "at"
  event::Metrics Metrics;

  std::string KindName() const { return std::string(event::KindName(Kind)); }  // "kind"
  std::string FromName() const { return std::string(From.String()); }          // "from"
  std::string ToName() const { return std::string(To.String()); }              // "to"
};
void to_json(Json& j, const Event& e);

struct Incident {
  int64_t ID = 0;        // "id"
  std::string SourceID;  // "source"
  std::string Name;      // "name", omitted when empty
  Health Cause;
  std::string Detail;            // "detail", omitted when empty
  std::string Category;          // "category", omitted when empty
  Time OpenedAt;                 // "opened_at"
  std::optional<Time> ClosedAt;  // "closed_at", omitted while open
  bool Outage = false;           // "outage"

  std::string CauseName() const { return std::string(Cause.String()); }  // "cause"
};
void to_json(Json& j, const Incident& i);

// What the recorder needs of the store. The recorder ignores every error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<int64_t> RecordEvent(const Event& e) = 0;
  // Does nothing and returns the open incident's ID when the source already has one.
  virtual Result<int64_t> OpenIncident(const Incident& i) = 0;
  virtual Result<void> CloseIncident(const std::string& sourceID, Time at) = 0;
  virtual Result<void> MarkOutage(const std::string& sourceID) = 0;
};

struct Sample {
  std::string SourceID;
  Time At;
  monitor::Health Health;
  double Mbps = 0;
  uint64_t CCErrors = 0;
  double Aux = 0;
};

// A stream's metric history as parallel lists, one entry per point, oldest first.
struct History {
  std::vector<int64_t> T;    // "t": Unix milliseconds
  std::vector<float> Mbps;   // "mbps"
  std::vector<uint64_t> CC;  // "cc"
  std::vector<float> Aux;    // "aux"
  std::vector<uint8_t> H;    // "h": Health value
};
void to_json(Json& j, const History& h);

class SampleStore {
 public:
  virtual ~SampleStore() = default;
  virtual Result<void> RecordSample(const Sample& s) = 0;
  virtual Result<void> PruneSamples(Time before) = 0;
  virtual Result<event::History> History(const std::string& sourceID, Time from, Time to,
                                         int maxPoints) = 0;
};

struct UptimeStat {
  std::string SourceID;                   // "source"
  Time Since;                             // "since"
  Time Until;                             // "until"
  double Monitored = 0;                   // "monitored_seconds"
  double Available = 0;                   // "available_seconds"
  double Receiving = 0;                   // "receiving_seconds"
  double Degraded = 0;                    // "degraded_seconds"
  double Ratio = 0;                       // "ratio"
  std::map<std::string, double> ByState;  // "by_state_seconds"

  double DegradedRatio() const { return Monitored > 0 ? Degraded / Monitored : 0; }
};
void to_json(Json& j, const UptimeStat& u);

// Time spent in each health state over [from, to], from a stream's health events in time order
// (the newest event at or before from first).
UptimeStat ComputeUptime(const std::string& sourceID, const std::vector<Event>& events, Time from,
                         Time to);

// The probable cause of a snapshot's problem; empty for CONNECTING and RECEIVING.
std::string Categorize(const monitor::Snapshot& s);

}  // namespace sw::event
