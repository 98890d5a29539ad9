#include "event/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace sw::event {

namespace {

// The bitrate is the transport's receive rate, not the transport stream total that the metric
// samples carry.
Metrics metricsOf(const monitor::Snapshot& s) {
  return Metrics{s.Transport.MbpsRecvRate, s.TS.CCErrors, s.TS.LostEstimate};
}

Event healthEvent(Kind kind, Health from, const monitor::Snapshot& s) {
  Event e;
  e.Kind = kind;
  e.SourceID = s.SourceID;
  e.Name = s.Name;
  e.From = from;
  e.To = s.Health;
  e.Detail = s.HealthDetail;
  e.Category = Categorize(s);
  e.At = s.At;
  e.Metrics = metricsOf(s);
  return e;
}

// An event that keeps the stream's health as it was (From = To) and carries no metrics.
Event stateEvent(Kind kind, const std::string& source, const std::string& name, Health h,
                 std::string detail, std::string category, Time at) {
  Event e;
  e.Kind = kind;
  e.SourceID = source;
  e.Name = name;
  e.From = h;
  e.To = h;
  e.Detail = std::move(detail);
  e.Category = std::move(category);
  e.At = at;
  return e;
}

// When a change happened. A stall is declared only once the stall limit has passed without data:
// the outage began with the last packet, which the snapshot carries (never before the stream's
// previous change).
Time changeTime(const monitor::Snapshot& s, Time floor) {
  // With a last packet at 12:00:00, a stall declared at 12:00:10 is dated 12:00:00; if the
  // previous change was at 12:00:04, it is dated 12:00:04 so that events stay in time order. A
  // missing last packet, or one not earlier than the snapshot, falls back to the snapshot's
  // instant.
  if (s.Health != Health::Stalled) return s.At;
  Time t = s.Transport.LastPacketAt;
  if (t.IsZero() || !t.Before(s.At)) return s.At;
  return t.Before(floor) ? floor : t;
}

}  // namespace

std::string CueDescription(const ts::SpliceEvent& cue) {
  std::string d = cue.Command;
  if (cue.EventID != 0) d += fmt::format(" #{}", cue.EventID);
  d += cue.OutOfNetwork ? " · sale a aviso" : " · vuelve al programa";
  if (cue.Immediate) d += " · inmediata";
  // Durations arrive in milliseconds: 30000 is shown as 30.0s.
  if (cue.HasDuration) d += fmt::format(" · duración {:.1f}s", cue.DurationMs / 1000);
  if (cue.HasPreRoll) d += fmt::format(" · pre-roll {:.1f}s", cue.PreRollMs / 1000);
  return d;
}

namespace {

bool ok(const Result<int64_t>& r) { return r.ok(); }
bool ok(const Result<void>& r) { return r.ok(); }

}  // namespace

void Recorder::Update(const monitor::Snapshot& s) {
  Health prev;
  bool wasSeen;
  Time prevAt;
  Time changeAt = s.At;
  std::optional<gap> pending;
  bool wasSilent;
  {
    std::lock_guard lock(mu_);
    auto [rec, fresh] = seen_.Get(s);
    seenStream& st = *rec;
    // A repeat of an idle stream's snapshot: no transition, no new cue, only the instant moves.
    if (s.Unchanged && !fresh && !gaps_.contains(s.SourceID)) {
      st.lastAt = s.At;
      return;
    }
    wasSeen = !fresh;
    prev = st.last;
    if (wasSeen) prevAt = st.lastAt;
    if (!gaps_.empty()) {
      if (auto g = gaps_.find(s.SourceID); g != gaps_.end()) pending = g->second;
    }
    if (wasSeen && s.Health != prev) changeAt = changeTime(s, st.changedAt);
    if (!wasSeen || s.Health != prev) st.changedAt = changeAt;
    wasSilent = st.silent;
    st.silent = s.NoDataOutage;
    st.last = s.Health;
    st.lastAt = s.At;
    if (st.name != s.Name) st.name = s.Name;
  }

  if (pending) {
    if (!closeGap(s.SourceID, s.Name, *pending)) {
      // Still nothing can be written: this snapshot's change is lost as well.
      if (wasSeen && s.Health != prev) markGap(s.SourceID, prevAt, prev, 1);
      return;
    }
    // After the gap the stream starts afresh from this snapshot; nothing is on record since
    // the gap, so a write refused now leaves no second gap to mark.
    wasSeen = false;
    prevAt = Time();
  }

  int lost = 0;
  bool refused = false;
  auto event = [&](const Event& e) {
    if (!ok(w_->RecordEvent(e))) lost++;
  };
  auto change = [&](bool done) { refused |= !done; };
  if (!wasSeen) {
    event(healthEvent(Kind::Start, s.Health, s));
    if (s.Health == Health::Receiving) {
      // An incident left open by an earlier run ends here.
      change(ok(w_->CloseIncident(s.SourceID, s.At)));
    } else if (Bad(s.Health) || s.NoDataOutage) {
      change(openIncident(s, s.At));
    }
  } else {
    if (!checkSplice(s)) lost++;
    if (s.Health == prev) {
      // Silent since start-up past the grace: the same health, now an outage.
      if (s.NoDataOutage && !wasSilent) {
        event(healthEvent(Kind::Transition, prev, s));
        change(openIncident(s, s.At));
      }
    } else {
      Event e = healthEvent(Kind::Transition, prev, s);
      e.At = changeAt;
      event(e);
      if (!(Bad(prev) || wasSilent) && (Bad(s.Health) || s.NoDataOutage)) {
        change(openIncident(s, changeAt));
      } else if (s.Health == Health::Receiving) {
        change(ok(w_->CloseIncident(s.SourceID, s.At)));
      } else if (s.Health == Health::Stalled || s.Health == Health::Down) {
        change(ok(w_->MarkOutage(s.SourceID)));
      }
    }
  }
  if (lost > 0 || refused) markGap(s.SourceID, prevAt, prev, static_cast<uint64_t>(lost));
}

void Recorder::markGap(const std::string& sourceID, Time at, Health h, uint64_t lost) {
  std::lock_guard lock(mu_);
  // An existing gap keeps its first instant and state, the last ones on record, and only its count
  // grows.
  auto it = gaps_.try_emplace(sourceID, gap{at, h, 0}).first;
  it->second.lost += lost;
}

bool Recorder::closeGap(const std::string& sourceID, const std::string& name, const gap& g) {
  // Nothing was known of a stream whose first snapshot was already lost: no gap to mark.
  if (!g.at.IsZero()) {
    std::string detail = fmt::format(
        "historial interrumpido: {} evento(s) perdidos (la base no aceptaba escrituras)", g.lost);
    // The gap entry survives a refusal, so a later call can try again with the same instant.
    if (!ok(w_->RecordEvent(stateEvent(Kind::Gap, sourceID, name, g.h, detail, "", g.at)))) {
      return false;
    }
    // An incident open across the gap ends at the last instant known, not whenever the stream
    // is next seen receiving.
    (void)w_->CloseIncident(sourceID, g.at);
  }
  std::lock_guard lock(mu_);
  gaps_.erase(sourceID);
  return true;
}

bool Recorder::openIncident(const monitor::Snapshot& s, Time at) {
  Incident i;
  i.SourceID = s.SourceID;
  i.Name = s.Name;
  i.Cause = s.Health;
  i.Detail = s.HealthDetail;
  i.Category = Categorize(s);
  i.OpenedAt = at;
  // False for DEGRADED, which is still on air; a later fall to STALLED or DOWN sets it through
  // MarkOutage.
  i.Outage = OffAir(s.Health);
  return ok(w_->OpenIncident(i));
}

bool Recorder::checkSplice(const monitor::Snapshot& s) {
  std::shared_ptr<const ts::SpliceEvent> cue = s.TS.SCTE35.Last;
  if (!cue) return true;
  std::string key = cue->Key();
  {
    std::lock_guard lock(mu_);
    spliceSeen& seen = splice_[s.SourceID];
    // The same cue stays in successive snapshots, so only the first sight of its key is recorded.
    // The key is kept even if the write is then refused; the caller counts that event as lost.
    if (!seen.keys.insert(key).second) return true;
    seen.order.push_back(key);
    // The 17th key pushes out the oldest. Set and queue must drop the same key, or the set would
    // grow without limit.
    if (seen.order.size() > kSpliceKeys) {
      seen.keys.erase(seen.order.front());
      seen.order.pop_front();
    }
  }
  return ok(w_->RecordEvent(stateEvent(Kind::SCTE35, s.SourceID, s.Name, s.Health,
                                       CueDescription(*cue), "scte35", cue->At)));
}

void Recorder::RemoveSource(const std::string& sourceID) {
  endSource(sourceID, Kind::Remove, "stream quitado");
}

void Recorder::PauseSource(const std::string& sourceID) {
  endSource(sourceID, Kind::Stop, "monitoreo pausado por el usuario");
}

// Forgets the stream before writing its last events, so a later snapshot begins with a new start
// event. The end is dated at the last snapshot, the last instant its state was known. A stream not
// in the table gets no event.
void Recorder::endSource(const std::string& sourceID, Kind kind, const char* detail) {
  Time at;
  Health h;
  std::string name;
  std::optional<gap> pending;
  {
    std::lock_guard lock(mu_);
    if (auto g = gaps_.find(sourceID); g != gaps_.end()) pending = g->second;
    gaps_.erase(sourceID);
    splice_.erase(sourceID);
    auto it = seen_.find(sourceID);
    if (it == seen_.end()) return;
    at = it->second.lastAt;
    h = it->second.last;
    name = std::move(it->second.name);
    seen_.erase(it);
  }
  // The gap goes first because its instant is not later than that of the closing event.
  if (pending) (void)closeGap(sourceID, name, *pending);
  (void)w_->RecordEvent(stateEvent(kind, sourceID, name, h, detail, "", at));
  (void)w_->CloseIncident(sourceID, at);
}

void Recorder::recordInformational(const std::string& sourceID, Kind kind,
                                   const std::string& detail, const char* category, Time at) {
  Health h;
  std::string name;
  Time lastAt;
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(sourceID);
    // Without a snapshot there is no health or name to put in the event, so it is dropped.
    if (it == seen_.end()) return;
    h = it->second.last;
    name = it->second.name;
    lastAt = it->second.lastAt;
  }
  if (!ok(w_->RecordEvent(stateEvent(kind, sourceID, name, h, detail, category, at)))) {
    // The gap starts at the last snapshot rather than at this event, as that is when the health
    // was last known.
    markGap(sourceID, lastAt, h, 1);
  }
}

void Recorder::RecordAudioSilence(const std::string& sourceID, Time at, bool start,
                                  Duration duration) {
  if (start) {
    recordInformational(sourceID, Kind::AudioSilence, "silencio de audio", "audio_silence", at);
    return;
  }
  recordInformational(
      sourceID, Kind::AudioSilenceEnd,
      "fin del silencio de audio (" + FormatDuration(Round(duration, kSecond)) + ")",
      "audio_silence", at);
}

void Recorder::RecordVideo(const std::string& sourceID, Time at, bool black, bool start,
                           Duration duration) {
  const std::string what = black ? "imagen en negro" : "imagen congelada";
  const Kind kind = black ? (start ? Kind::VideoBlack : Kind::VideoBlackEnd)
                          : (start ? Kind::VideoFrozen : Kind::VideoFrozenEnd);
  const std::string detail =
      start ? what : "fin de " + what + " (" + FormatDuration(Round(duration, kSecond)) + ")";
  recordInformational(sourceID, kind, detail, black ? "video_black" : "video_frozen", at);
}

void Recorder::Stop() {
  struct live {
    std::string source, name;
    Health h;
    Time at;
    std::optional<gap> pending;
  };
  // Copies are taken so that the writes below run without the mutex, which closeGap needs to take.
  std::vector<live> streams;
  {
    std::lock_guard lock(mu_);
    for (const auto& [src, st] : seen_) {
      std::optional<gap> g;
      if (auto it = gaps_.find(src); it != gaps_.end()) g = it->second;
      streams.push_back({src, st.name, st.last, st.lastAt, g});
    }
  }
  // In the order of the identifiers, whatever the table's.
  std::sort(streams.begin(), streams.end(),
            [](const live& a, const live& b) { return a.source < b.source; });
  for (const live& l : streams) {
    if (l.pending) (void)closeGap(l.source, l.name, *l.pending);
    (void)w_->RecordEvent(
        stateEvent(Kind::Stop, l.source, l.name, l.h, "monitoreo detenido", "", l.at));
    (void)w_->CloseIncident(l.source, l.at);
  }
}

}  // namespace sw::event
