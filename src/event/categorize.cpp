#include "event/event.h"
#include "monitor/deep.h"

namespace sw::event {

namespace {

double orDefault(double v, double def) { return v > 0 ? v : def; }

}  // namespace

std::string Categorize(const monitor::Snapshot& s) {
  const Health h = s.Health;
  // Nothing at all since start-up: never connected, or connected and silent.
  if (s.NoDataOutage) return h == Health::Connecting ? "no_connect" : "no_data";
  if (h == Health::Connecting || h == Health::Receiving) return "";
  if (h == Health::Down) return "no_connect";
  const auto& hls = s.Transport.HLS;
  const auto& srt = s.Transport.SRT;
  if (h == Health::NoData || h == Health::Stalled) {
    if (hls && hls->TargetDuration.count() > 0 && hls->PlaylistAge > 2 * hls->TargetDuration) {
      return "hls_stale";
    }
    return "source_cut";
  }
  // A picture the check found frozen or black, when that is what the health reports: the
  // transport's defects (PCR jitter and the like) do not freeze or darken a picture.
  if (s.Video && s.Video->Black && s.HealthDetail.starts_with("imagen en negro")) {
    return "video_black";
  }
  if (s.Video && s.Video->Frozen && s.HealthDetail.starts_with("imagen congelada")) {
    return "video_frozen";
  }
  if (srt && srt->PktRecvUndecrypt > 0) return "undecrypt";
  auto [videoScrambled, otherScrambled] = s.TS.ScrambledES();
  if (videoScrambled) return "scrambled";
  if (otherScrambled) return "scrambled_part";
  if (s.TS.Encap.Detected) return "encap";
  const monitor::RecentErrors& r = s.Recent;
  if (r.SyncLosses > 0) return "sync_loss";
  if (r.CRCError > 0) return "crc";
  // Network before multiplexer: a stream that recently lost packets is sent to the network
  // even when its PCR is off too (a lost packet breaks the PCR sequence, late datagrams read as
  // jitter), which also matches the order of the health rules (losses before PCR jitter).
  if (srt && !s.SRTUnrecovered &&
      srt->PktRecvRetransRate > orDefault(s.Thresholds.SRTRetransMaxPct, 0.5)) {
    return "srt_link";
  }
  if (r.CCTEI > 0) return "packet_loss";
  if (r.PCRDiscontinuity > 0) return "pcr_disc";
  if (!s.TS.PCR.empty()) {
    const double limit = orDefault(s.Thresholds.PCRJitterMaxMs, 40);
    const ts::PCRStats& first = *s.TS.PCR.begin();
    if (first.JitterMs > limit || first.IntervalMs > limit || r.PCRRepetitionError > 100) {
      return "pcr_timing";
    }
  }
  if (hls && hls->DownloadRatio > orDefault(s.Thresholds.HLSRatioMax, 1.0)) return "hls_slow";
  if (auto deep = monitor::DeepCategory(s); !deep.empty()) return deep;
  if (r.PATError > 0 || r.PMTError > 0) return "tables";
  return "degraded";
}

}  // namespace sw::event
