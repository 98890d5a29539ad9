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
  Health worst;
  {
    std::lock_guard lock(mu_);
    stream& st = *streams_.Get(s).first;
    // Between two samples the worst state is kept, so that a short outage still shows on the
    // chart instead of falling between two points.
    st.worst = st.worst ? Worse(*st.worst, s.Health) : s.Health;
    if (!st.last.IsZero() && s.At - st.last < interval_) return;
    st.last = s.At;
    worst = *st.worst;
    st.worst.reset();
  }
  Sample x = SampleOf(s);
  x.Health = worst;
  (void)w_->RecordSample(x);
}

void Sampler::RemoveSource(const std::string& sourceID) {
  std::lock_guard lock(mu_);
  streams_.erase(sourceID);
}

Result<void> Sampler::Prune(Time now) { return w_->PruneSamples(now.Add(-retain_)); }

void Sampler::Run(const Context& ctx) {
  if (retain_.count() <= 0) return;
  do {
    (void)Prune(Time::Now());
  } while (ctx.SleepFor(kPruneEvery));
}

}  // namespace sw::event
