// Prometheus text exposition (format 0.0.4) of every stream's latest snapshot, with the 24-hour
// history figures of the event store and the relay outputs' counters when those exist.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "http/server.h"
#include "monitor/snapshot.h"

namespace sw::prom {

// Uptime of one stream over a window, in seconds (what the event store computes).
struct UptimeFigures {
  double Ratio = 0;      // available / monitored
  double Monitored = 0;  // seconds covered by a known health state
  double Degraded = 0;   // seconds in DEGRADED
};

// The history writer's condition (agent-wide).
struct WriterFigures {
  uint64_t Queued = 0;         // writes waiting for the database
  uint64_t WriteFailures = 0;  // batches the disk refused, ever
  uint64_t LostEvents = 0;     // writes lost, ever
  uint64_t LostSamples = 0;
  bool Failing = false;  // the disk refuses writes now
  bool Locked = false;   // another process holds the database now
};

// The history figures (the event store implements it); absent when the history is off.
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual Result<UptimeFigures> Uptime(const std::string& source, Time since, Time until) = 0;
  virtual Result<int64_t> OpenIncidentCount(const std::string& source) = 0;
  virtual Result<int64_t> IncidentCount(const std::string& source, Time since) = 0;
  // Absent when the history is written without a queue.
  virtual std::optional<WriterFigures> Writer() { return std::nullopt; }
};

// One stream's relay output.
struct RelayFigures {
  uint64_t SentBytes = 0;
  double Bps = 0;
  uint64_t Refused = 0;
  Time RefusedSince;  // zero when the destination is not refusing
  uint64_t Dropped = 0;
};

// The relay outputs by source ID (the relay controller implements it).
class RelayProvider {
 public:
  virtual ~RelayProvider() = default;
  virtual std::map<std::string, RelayFigures> All() = 0;
};

// A snapshot as the page needs it: the record and the public identifier of its stream.
struct Entry {
  std::shared_ptr<const monitor::Snapshot> Snap;
  std::string PublicID;
  // The times of the latest snapshot when it repeated Snap but for them (zero: Snap's own).
  Time At;
  Duration Uptime{};
};

// Renders the page for these entries (in the order given) at `now`.
std::string Render(const std::vector<Entry>& entries, Time now, StatsProvider* stats,
                   RelayProvider* relay);

// A value as Prometheus reads it back: shortest form, exponent below 1e-4 and from 1e6.
std::string FormatValue(double v);
// A label value with backslash, double quote and newline escaped.
std::string EscapeLabel(std::string_view v);

class Sink : public monitor::Sink, public monitor::SinkRemover {
 public:
  Sink(std::shared_ptr<StatsProvider> stats = nullptr,
       std::shared_ptr<RelayProvider> relay = nullptr)
      : stats_(std::move(stats)), relay_(std::move(relay)) {}

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& sourceID) override;

  // The page for every stream, sorted by source ID.
  std::string Scrape(Time now);
  // GET /metrics.
  void ServeHTTP(const http::Request& req, http::Response& resp);
  // Agent-wide families appended to every page (complete text: HELP, TYPE and samples).
  using Figures = std::function<std::string()>;
  void AddFigures(Figures f);

 private:
  std::mutex mu_;
  monitor::SlotMap<Entry> snaps_;  // by source ID
  std::shared_ptr<StatsProvider> stats_;
  std::shared_ptr<RelayProvider> relay_;
  std::vector<Figures> extra_;
};

}  // namespace sw::prom
