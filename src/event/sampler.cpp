#include "event/sampler.h"

namespace sw::event {

Sample SampleOf(const monitor::Snapshot& s) {
  Sample x{s.SourceID, s.At, s.Health, s.TS.MbpsTotal, s.TS.CCErrors, 0};
  if (s.Transport.SRT) {
    x.Aux = s.Transport.SRT->MsRTT;
  } else if (s.Transport.HLS) {
    x.Aux = s.Transport.HLS->DownloadRatio;
  }
  return x;
}

void Sampler::Update(const monitor::Snapshot& s) {
  Sample x = SampleOf(s);
  {
    std::lock_guard lock(mu_);
    auto it = last_.find(s.SourceID);
    // Between two samples the worst state is kept, so that a short outage still shows on the
    // chart instead of falling between two points.
    auto [w, fresh] = worst_.try_emplace(s.SourceID, s.Health);
    if (!fresh) w->second = Worse(w->second, s.Health);
    if (it != last_.end() && s.At - it->second < interval_) return;
    last_[s.SourceID] = s.At;
    x.Health = w->second;
    worst_.erase(w);
  }
  (void)w_->RecordSample(x);
}

void Sampler::RemoveSource(const std::string& sourceID) {
  std::lock_guard lock(mu_);
  last_.erase(sourceID);
  worst_.erase(sourceID);
}

Result<void> Sampler::Prune(Time now) { return w_->PruneSamples(now.Add(-retain_)); }

void Sampler::Run(const Context& ctx) {
  if (retain_.count() <= 0) return;
  do {
    (void)Prune(Time::Now());
  } while (ctx.SleepFor(kPruneEvery));
}

}  // namespace sw::event
