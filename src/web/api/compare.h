// Read-only services beyond the latest snapshot: the SCTE-35 cue log (distinct splice commands of
// each stream since it started) and stream comparison (the delay between two streams carrying the
// same content, found by matching presentation time stamps and their arrival times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/server.h"
#include "monitor/snapshot.h"
#include "ts/stats.h"

namespace sw::web::api {

inline constexpr size_t kMaxCues = 100;
inline constexpr size_t kMaxPTSSamples = 5400;
inline constexpr size_t kDelaySamples = 150;
// Two PTS values closer than this are the same frame's (90 kHz ticks are 0.011 ms apart).
inline constexpr double kSamePTSMs = 0.005;

// When a delay counts as measured: at least minSamples matched PTS values, and their middle
// half no wider than maxSpreadSeconds (-versus-min-samples, -versus-max-spread).
struct DelayLimits {
  size_t minSamples = 20;
  double maxSpreadSeconds = 0.040;
};

// The distinct cues of every stream, oldest first, at most kMaxCues each.
class spliceLog {
 public:
  void observe(const monitor::Snapshot& s);
  // nullopt when the stream has no ring (no cue was ever seen).
  std::optional<std::vector<ts::SpliceEvent>> list(const std::string& id) const;
  void remove(const std::string& id);

 private:
  struct spliceRing {
    std::set<std::string> seen;
    std::deque<ts::SpliceEvent> cues;
  };
  mutable std::mutex mu;
  std::map<std::string, spliceRing> byID;
};

struct ptsSample {
  double pts = 0;  // milliseconds
  int64_t at = 0;  // arrival, Unix nanoseconds
};

// PTS samples of one stream with their arrival times, oldest first, at most kMaxPTSSamples.
class ptsRing {
 public:
  void push(double pts, int64_t arrival);
  // The interpolated arrival time of a PTS value; nullopt when no stored pair brackets it.
  std::optional<int64_t> arrivalOf(double pts) const;
  const std::deque<ptsSample>& samples() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  std::deque<ptsSample> s_;
};

struct Delay {
  bool aAhead = false;
  bool measurable = false;
  double seconds = 0;
};
// The upper median, over the newest samples of both streams, of how much later one received each
// PTS than the other; measurable only with enough matches that agree (DelayLimits). The stream
// that received the content first is ahead; the delay is never negative.
Delay delayBetween(const ptsRing& a, const ptsRing& b, const DelayLimits& lim = {});

// What the web sink feeds and what the cue and comparison routes read: the cue log and the PTS
// rings, fed from every snapshot and forgotten when a stream is removed or paused. Callers may
// hold their own lock; this one is taken briefly and never while calling out.
class Tracker {
 public:
  void Observe(const monitor::Snapshot& s);
  void Forget(const std::string& id);

  std::optional<std::vector<ts::SpliceEvent>> Cues(const std::string& id) const;
  // A copy of a stream's PTS ring, nullopt when the stream has none.
  std::optional<ptsRing> Ring(const std::string& id) const;

 private:
  spliceLog splices_;
  mutable std::mutex mu_;
  std::map<std::string, ptsRing> pts_;
};

// GET /api/scte35?source=ID
void HandleSCTE35(const Tracker& t, const http::Request& req, http::Response& resp);

// The latest snapshot JSON of a stream, null when it has none.
using SnapshotJSON = std::function<std::shared_ptr<const std::string>(const std::string& id)>;
// GET /api/versus?a=ID&b=ID
void HandleVersus(const Tracker& t, const SnapshotJSON& snap, const http::Request& req,
                  http::Response& resp, const DelayLimits& lim = {});

}  // namespace sw::web::api
