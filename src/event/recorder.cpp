#include "event/recorder.h"

#include <fmt/format.h>

#include <vector>

namespace sw::event {

namespace {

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

}  // namespace

std::string CueDescription(const ts::SpliceEvent& cue) {
  std::string d = cue.Command;
  if (cue.EventID != 0) d += fmt::format(" #{}", cue.EventID);
  d += cue.OutOfNetwork ? " · sale a aviso" : " · vuelve al programa";
  if (cue.Immediate) d += " · inmediata";
  if (cue.HasDuration) d += fmt::format(" · duración {:.1f}s", cue.DurationMs / 1000);
  if (cue.HasPreRoll) d += fmt::format(" · pre-roll {:.1f}s", cue.PreRollMs / 1000);
  return d;
}

void Recorder::Update(const monitor::Snapshot& s) {
  Health prev;
  bool wasSeen;
  bool wasSilent;
  {
    std::lock_guard lock(mu_);
    auto it = last_.find(s.SourceID);
    prev = it != last_.end() ? it->second : Health();
    wasSeen = seen_.count(s.SourceID) > 0;
    wasSilent = s.NoDataOutage ? !silent_.insert(s.SourceID).second : silent_.erase(s.SourceID) > 0;
    last_[s.SourceID] = s.Health;
    lastAt_[s.SourceID] = s.At;
    name_[s.SourceID] = s.Name;
    seen_.insert(s.SourceID);
  }

  if (!wasSeen) {
    (void)w_->RecordEvent(healthEvent(Kind::Start, s.Health, s));
    if (s.Health == Health::Receiving) {
      // An incident left open by an earlier run ends here.
      (void)w_->CloseIncident(s.SourceID, s.At);
    } else if (Bad(s.Health) || s.NoDataOutage) {
      openIncident(s);
    }
    return;
  }

  checkSplice(s);
  if (s.Health == prev) {
    // Silent since start-up past the grace: the same health, now an outage.
    if (s.NoDataOutage && !wasSilent) {
      (void)w_->RecordEvent(healthEvent(Kind::Transition, prev, s));
      openIncident(s);
    }
    return;
  }
  (void)w_->RecordEvent(healthEvent(Kind::Transition, prev, s));
  if (!(Bad(prev) || wasSilent) && (Bad(s.Health) || s.NoDataOutage)) {
    openIncident(s);
  } else if (s.Health == Health::Receiving) {
    (void)w_->CloseIncident(s.SourceID, s.At);
  } else if (s.Health == Health::Stalled || s.Health == Health::Down) {
    (void)w_->MarkOutage(s.SourceID);
  }
}

void Recorder::openIncident(const monitor::Snapshot& s) {
  Incident i;
  i.SourceID = s.SourceID;
  i.Name = s.Name;
  i.Cause = s.Health;
  i.Detail = s.HealthDetail;
  i.Category = Categorize(s);
  i.OpenedAt = s.At;
  i.Outage = OffAir(s.Health);
  (void)w_->OpenIncident(i);
}

void Recorder::checkSplice(const monitor::Snapshot& s) {
  std::shared_ptr<const ts::SpliceEvent> cue = s.TS.SCTE35.Last;
  if (!cue) return;
  std::string key = cue->Key();
  {
    std::lock_guard lock(mu_);
    spliceSeen& seen = splice_[s.SourceID];
    if (!seen.keys.insert(key).second) return;
    seen.order.push_back(key);
    if (seen.order.size() > kSpliceKeys) {
      seen.keys.erase(seen.order.front());
      seen.order.pop_front();
    }
  }
  (void)w_->RecordEvent(stateEvent(Kind::SCTE35, s.SourceID, s.Name, s.Health, CueDescription(*cue),
                                   "scte35", cue->At));
}

void Recorder::RemoveSource(const std::string& sourceID) {
  endSource(sourceID, Kind::Remove, "stream quitado");
}

void Recorder::PauseSource(const std::string& sourceID) {
  endSource(sourceID, Kind::Stop, "monitoreo pausado por el usuario");
}

void Recorder::endSource(const std::string& sourceID, Kind kind, const char* detail) {
  Time at;
  Health h;
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = lastAt_.find(sourceID);
    if (it == lastAt_.end()) {
      seen_.erase(sourceID);
      splice_.erase(sourceID);
      silent_.erase(sourceID);
      return;
    }
    at = it->second;
    h = last_[sourceID];
    name = name_[sourceID];
    lastAt_.erase(it);
    last_.erase(sourceID);
    name_.erase(sourceID);
    seen_.erase(sourceID);
    splice_.erase(sourceID);
    silent_.erase(sourceID);
  }
  (void)w_->RecordEvent(stateEvent(kind, sourceID, name, h, detail, "", at));
  (void)w_->CloseIncident(sourceID, at);
}

void Recorder::RecordAudioSilence(const std::string& sourceID, Time at, bool start,
                                  Duration duration) {
  Health h;
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (!seen_.count(sourceID)) return;
    h = last_[sourceID];
    name = name_[sourceID];
  }
  if (start) {
    (void)w_->RecordEvent(stateEvent(Kind::AudioSilence, sourceID, name, h, "silencio de audio",
                                     "audio_silence", at));
    return;
  }
  std::string detail =
      "fin del silencio de audio (" + FormatDuration(Round(duration, kSecond)) + ")";
  (void)w_->RecordEvent(
      stateEvent(Kind::AudioSilenceEnd, sourceID, name, h, detail, "audio_silence", at));
}

void Recorder::Stop() {
  struct live {
    std::string source, name;
    Health h;
    Time at;
  };
  std::vector<live> streams;
  {
    std::lock_guard lock(mu_);
    for (const std::string& src : seen_) {
      streams.push_back({src, name_[src], last_[src], lastAt_[src]});
    }
  }
  for (const live& l : streams) {
    (void)w_->RecordEvent(
        stateEvent(Kind::Stop, l.source, l.name, l.h, "monitoreo detenido", "", l.at));
    (void)w_->CloseIncident(l.source, l.at);
  }
}

}  // namespace sw::event
