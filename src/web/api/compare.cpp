#include "web/api/compare.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "web/api/reply.h"

namespace sw::web::api {

// ---------------------------------------------------------------------------------------------
// Cue log

void spliceLog::observe(const monitor::Snapshot& s) {
  std::shared_ptr<const ts::SpliceEvent> cue = s.TS.SCTE35.Last;
  if (!cue) return;
  std::string key = cue->Key();
  std::lock_guard lock(mu);
  spliceRing& r = byID[s.SourceID];
  if (!r.seen.insert(key).second) return;
  r.cues.push_back(*cue);
  if (r.cues.size() > kMaxCues) {
    r.seen.erase(r.cues.front().Key());
    r.cues.pop_front();
  }
}

std::optional<std::vector<ts::SpliceEvent>> spliceLog::list(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = byID.find(id);
  if (it == byID.end()) return std::nullopt;
  return std::vector<ts::SpliceEvent>(it->second.cues.begin(), it->second.cues.end());
}

void spliceLog::remove(const std::string& id) {
  std::lock_guard lock(mu);
  byID.erase(id);
}

// ---------------------------------------------------------------------------------------------
// PTS rings

void ptsRing::push(double pts, int64_t arrival) {
  if (pts <= 0) return;
  if (!s_.empty() && s_.back().pts == pts) return;
  s_.push_back({pts, arrival});
  while (s_.size() > kMaxPTSSamples) s_.pop_front();
}

std::optional<int64_t> ptsRing::arrivalOf(double pts) const {
  if (s_.size() < 2 || pts < s_.front().pts || pts > s_.back().pts) return std::nullopt;
  // A sample with this very PTS answers with its own arrival stamp. Interpolating instead would
  // be wrong for video with reordered frames (B-frames): the PTS of a frame received after a
  // later-presented one falls between two earlier samples and reads as received too early.
  for (const ptsSample& p : s_) {
    if (std::fabs(p.pts - pts) < kSamePTSMs) return p.at;
  }
  for (size_t i = 0; i + 1 < s_.size(); i++) {
    const ptsSample& lo = s_[i];
    const ptsSample& hi = s_[i + 1];
    if (lo.pts <= pts && pts <= hi.pts) {
      if (hi.pts == lo.pts) return lo.at;
      double frac = (pts - lo.pts) / (hi.pts - lo.pts);
      return lo.at + static_cast<int64_t>(frac * static_cast<double>(hi.at - lo.at));
    }
  }
  return std::nullopt;
}

Delay delayBetween(const ptsRing& a, const ptsRing& b, const DelayLimits& lim) {
  Delay d;
  if (a.empty() || b.empty()) return d;
  // How much later a received each PTS than b, from the newest samples of both (the newest of
  // one stream may not have reached the other yet; those find no match and are skipped).
  std::vector<double> delays;
  auto collect = [&](const ptsRing& from, const ptsRing& in, double sign) {
    const auto& s = from.samples();
    size_t first = s.size() > kDelaySamples ? s.size() - kDelaySamples : 0;
    for (size_t i = first; i < s.size(); i++) {
      if (std::optional<int64_t> at = in.arrivalOf(s[i].pts)) {
        delays.push_back(sign * static_cast<double>(s[i].at - *at) / 1e9);
      }
    }
  };
  collect(a, b, 1);
  if (&a != &b) collect(b, a, -1);
  if (delays.empty() || delays.size() < std::min(lim.minSamples, 2 * kDelaySamples)) return d;
  std::sort(delays.begin(), delays.end());
  // Unrelated streams that happen to share a timebase match at random: their delays scatter.
  // Only a consistent delay (the middle half of the matches within the spread bound) counts.
  const double spread = delays[delays.size() * 3 / 4] - delays[delays.size() / 4];
  if (spread > lim.maxSpreadSeconds) return d;
  d.measurable = true;
  d.aAhead = delays[delays.size() / 2] <= 0;  // a received the content first (ties: a ahead)
  // The upper median of the delay's size, whichever stream is ahead.
  for (double& v : delays) v = d.aAhead ? -v : v;
  std::sort(delays.begin(), delays.end());
  d.seconds = std::fabs(delays[delays.size() / 2]);
  return d;
}

// ---------------------------------------------------------------------------------------------
// Tracker

void Tracker::Observe(const monitor::Snapshot& s) {
  splices_.observe(s);
  std::lock_guard lock(mu_);
  ptsRing& r = pts_[s.SourceID];
  for (const ts::PTSSample& p : s.TS.PTSSamples) r.push(p.PTSMs, p.At.UnixNano());
}

void Tracker::Forget(const std::string& id) {
  splices_.remove(id);
  std::lock_guard lock(mu_);
  pts_.erase(id);
}

std::optional<std::vector<ts::SpliceEvent>> Tracker::Cues(const std::string& id) const {
  return splices_.list(id);
}

std::optional<ptsRing> Tracker::Ring(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = pts_.find(id);
  if (it == pts_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Routes

void HandleSCTE35(const Tracker& t, const http::Request& req, http::Response& resp) {
  std::string id = req.QueryValue("source");
  if (id.empty()) return PlainError(resp, 400, "falta ?source=");
  Json cues = nullptr;
  if (std::optional<std::vector<ts::SpliceEvent>> l = t.Cues(id)) cues = *l;
  WriteJSON(resp, 200, Json{{"cues", std::move(cues)}});
}

void HandleVersus(const Tracker& t, const SnapshotJSON& snap, const http::Request& req,
                  http::Response& resp, const DelayLimits& lim) {
  std::string a = req.QueryValue("a");
  std::string b = req.QueryValue("b");
  if (a.empty() || b.empty()) return PlainError(resp, 400, "faltan los parámetros a y b");
  std::shared_ptr<const std::string> sa = snap ? snap(a) : nullptr;
  std::shared_ptr<const std::string> sb = snap ? snap(b) : nullptr;
  std::optional<ptsRing> ra = t.Ring(a);
  std::optional<ptsRing> rb = t.Ring(b);
  if (!sa || !sb || !ra || !rb) {
    return PlainError(resp, 404, "alguno de los streams no está monitoreado");
  }
  Delay d = delayBetween(*ra, *rb, lim);
  Json out = Json::object();
  out["a"] = a;
  out["b"] = b;
  out["measurable"] = d.measurable;
  if (d.measurable) {
    out["ahead"] = d.aAhead ? a : b;
    out["behind"] = d.aAhead ? b : a;
    out["delay_seconds"] = std::round(d.seconds * 1000) / 1000;
  } else {
    out["note"] = "sin PTS suficiente o timebases distintos (no alineables)";
  }
  Json state = Json::object();
  for (const auto& [id, bytes] : {std::pair{a, sa}, {b, sb}}) {
    Result<Json> j = ParseJson(*bytes);
    state[id] = j ? *j : Json(nullptr);
  }
  out["state"] = std::move(state);
  WriteJSON(resp, 200, out);
}

}  // namespace sw::web::api
