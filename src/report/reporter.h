// The hub reporter ("dial-home"): every interval one JSON batch to the central hub with the
// latest state of every stream and the events the hub has not received yet, read from the event
// store's outbox and marked delivered once a post succeeds. Failures back off exponentially with
// jitter; nothing leaves the outbox before the hub has accepted it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "monitor/snapshot.h"
#include "report/outbox.h"

namespace sw::report {

// Latest state of one stream, sent in every heartbeat.
struct StreamState {
  std::string source;  // public identifier
  std::string name;    // left out when empty
  std::string uri;     // public URL, left out when empty
  std::string health;  // Health name
  double mbps = 0;
  Time at;
};
void to_json(Json& j, const StreamState& s);

// The reporter's state for the web API.
struct Status {
  bool enabled = true;
  std::string hub;    // the ingest URL (secrets masked)
  std::string agent;  // the agent's name
  Time last_ok;
  Time last_try;
  std::string last_err;  // left out when empty
  int pending = 0;       // undelivered events, counted up to kPendingCap
  bool pending_capped = false;
  uint64_t sent_ok = 0;
  uint64_t failures = 0;  // consecutive
};
void to_json(Json& j, const Status& s);

struct ReporterOptions {
  Duration Interval = 10 * kSecond;
  Duration Timeout = 30 * kSecond;  // the whole exchange, reply included
  Duration MaxWait = 300 * kSecond;
  std::optional<uint64_t> Seed;  // of the jitter; the start time when absent
};

class Reporter : public monitor::Sink, public monitor::SinkRemover {
 public:
  static constexpr int kBatch = 500;
  static constexpr int kPendingCap = 1000;
  static constexpr size_t kErrorBody = 300;

  // hub: the hub's base URL; its ingest path is appended. token may be empty (no
  // Authorization header then).
  Reporter(std::string hub, std::string token, std::string probe, std::shared_ptr<Outbox> store,
           ReporterOptions opt = {});
  ~Reporter() override;

  void SetVersion(std::string version);
  const std::string& URL() const { return url_; }

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& sourceID) override;

  report::Status Status() const;

  // One attempt at now: posts once, records the outcome, and returns the wait before the next
  // attempt (the interval after a success, the back-off after a failure). ctx cancels the
  // exchange.
  Duration Attempt(const Context& ctx, Time now);
  // Posts once without recording anything.
  Result<void> PostOnce(const Context& ctx, Time now);

  // The reporting task: the interval, then attempts until ctx ends.
  void Run(const Context& ctx);
  // Runs Run(ctx) on a task of its own, joined by Close or the destructor.
  void Start(const Context& ctx);
  void Close();

 private:
  struct http;
  Result<void> post(const Context& ctx, const std::string& body);
  Duration backoff(Duration prev);

  const std::string url_;
  const std::string token_;
  const std::string probe_;
  const std::shared_ptr<Outbox> store_;
  const ReporterOptions opt_;

  mutable std::mutex mu_;
  std::string version_;
  std::map<std::string, StreamState> latest_;  // raw source ID -> state
  report::Status st_;

  // Used by one attempt at a time.
  std::mutex postMu_;
  std::unique_ptr<http> http_;
  std::mt19937_64 rng_;
  Duration wait_;

  std::mutex taskMu_;
  std::optional<Context> taskCtx_;
  std::jthread task_;
};

}  // namespace sw::report
