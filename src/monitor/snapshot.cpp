/*
 * Converts stream health, limits, error counts and measurements to text or JSON, shares one
 * encoded snapshot among its consumers, and passes a pause on to a sink. The to_json and from_json
 * functions are found by the JSON library through argument type, so assigning one of these structs
 * to a Json value runs them. Only Thresholds is also read back here, and its reader accepts an
 * older key as well. EncodingCache is the one piece with shared state, and its mutex covers both
 * the lazy fill and the lookup.
 */
#include "monitor/snapshot.h"

namespace sw::monitor {

std::string_view Health::String() const {
  switch (v_) {
    case Connecting:
      return "CONNECTING";
    case NoData:
      return "NO DATA";
    case Receiving:
      return "RECEIVING";
    case Stalled:
      return "STALLED";
    case Degraded:
      return "DEGRADED";
    case Down:
      return "DOWN";
    // Reachable, because Health::FromInt stores an int without checking its range.
    default:
      return "UNKNOWN";
  }
}

void to_json(Json& j, const Thresholds& t) {
  j = Json::object();
  j["pcr_jitter_max_ms"] = t.PCRJitterMaxMs;
  j["cc_rate_per_sec"] = t.CCRatePerSec;
  j["min_mbps"] = t.MinMbps;
  j["srt_retrans_max_pct"] = t.SRTRetransMaxPct;
  j["hls_ratio_max"] = t.HLSRatioMax;
  // The opt-in checks are written only when set, so records without them stay as they were.
  if (t.ESStoppedMs != 0) j["es_stopped_ms"] = t.ESStoppedMs;
  if (t.MDIDFMaxMs != 0) j["mdi_df_max_ms"] = t.MDIDFMaxMs;
  if (t.GOPMax != 0) j["gop_max"] = t.GOPMax;
}

namespace {
double numberAt(const Json& j, const char* key) {
  // A missing key and an explicit null both give 0, which leaves that check disabled.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<double>();  // a non-number throws; the caller turns it into an error
}
}  // namespace

void from_json(const Json& j, Thresholds& t) {
  // Without this test an array or a string would find no keys and read as all zeros, silently
  // switching every check off.
  if (!j.is_object()) throw Json::type_error::create(302, "thresholds must be an object", &j);
  t.PCRJitterMaxMs = numberAt(j, "pcr_jitter_max_ms");
  t.CCRatePerSec = numberAt(j, "cc_rate_per_sec");
  t.MinMbps = numberAt(j, "min_mbps");
  t.SRTRetransMaxPct = numberAt(j, "srt_retrans_max_pct");
  t.HLSRatioMax = numberAt(j, "hls_ratio_max");
  t.ESStoppedMs = numberAt(j, "es_stopped_ms");
  t.MDIDFMaxMs = numberAt(j, "mdi_df_max_ms");
  t.GOPMax = numberAt(j, "gop_max");
  // Files written before the retransmission check was renamed.
  if (t.SRTRetransMaxPct == 0 && j.contains("srt_loss_max_pct")) {
    // Reached only while the new key gave 0, so a nonzero new value wins: {"srt_loss_max_pct": 3}
    // alone yields 3.
    t.SRTRetransMaxPct = numberAt(j, "srt_loss_max_pct");
  }
}

void to_json(Json& j, const RecentErrors& r) {
  j = Json::object();
  j["sync_losses"] = r.SyncLosses;
  j["crc_error"] = r.CRCError;
  j["pcr_discontinuity"] = r.PCRDiscontinuity;
  j["pcr_repetition"] = r.PCRRepetitionError;
  j["pat_error"] = r.PATError;
  j["pmt_error"] = r.PMTError;
  j["cc_tei"] = r.CCTEI;
  j["tap_dropped"] = r.TapDropped;
}

void to_json(Json& j, const AudioStats& a) {
  j = Json::object();
  j["Measuring"] = a.Measuring;
  j["Detail"] = a.Detail;
  j["Silent"] = a.Silent;
  j["SilentSeconds"] = a.SilentSeconds;
  j["Silences"] = a.Silences;
  j["MuteChannels"] = a.MuteChannels;
  j["HasLoudness"] = a.HasLoudness;
  j["LUFSMomentary"] = a.LUFSMomentary;
  j["LUFSShortTerm"] = a.LUFSShortTerm;
  j["LUFSIntegrated"] = a.LUFSIntegrated;
  j["LoudnessRange"] = a.LoudnessRange;
  j["PeakDBFS"] = a.PeakDBFS;
  j["TruePeakDBFS"] = a.TruePeakDBFS;
  j["LoudnessOff"] = a.LoudnessOff;
  j["Codec"] = a.Codec;
  j["Updated"] = a.Updated;
}

void to_json(Json& j, const VideoStats& v) {
  j = Json::object();
  j["Measuring"] = v.Measuring;
  j["Detail"] = v.Detail;
  j["Frozen"] = v.Frozen;
  j["FrozenSeconds"] = v.FrozenSeconds;
  j["Freezes"] = v.Freezes;
  j["Black"] = v.Black;
  j["BlackSeconds"] = v.BlackSeconds;
  j["Blacks"] = v.Blacks;
  j["KeyFrames"] = v.KeyFrames;
  j["Luma"] = v.Luma;
  j["Difference"] = v.Difference;
  j["Codec"] = v.Codec;
  j["Updated"] = v.Updated;
}

void to_json(Json& j, const TapStats& t) {
  j = Json::object();
  j["Active"] = t.Active;
  j["DroppedChunks"] = t.DroppedChunks;
  j["DroppedBytes"] = t.DroppedBytes;
}

std::shared_ptr<const std::string> EncodingCache::Get(
    const std::function<std::shared_ptr<const std::string>()>& make) const {
  std::lock_guard lock(mu_);
  // make runs with mu_ held, so consumers arriving together wait and share one encoding. It must
  // not call Get or Peek on this same cache, as the mutex is not recursive.
  if (!bytes_) bytes_ = make();
  return bytes_;
}

std::shared_ptr<const std::string> EncodingCache::Peek() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void PauseSink(Sink* sink, const std::string& sourceID) {
  if (sink == nullptr) return;
  // The optional interfaces are unrelated to Sink, so the cast looks at the object's real type.
  // Pausing is tried first: a sink offering both must not forget the stream.
  if (auto* p = dynamic_cast<SinkPauser*>(sink)) {
    p->PauseSource(sourceID);
  } else if (auto* r = dynamic_cast<SinkRemover*>(sink)) {
    r->RemoveSource(sourceID);
  }
}

}  // namespace sw::monitor
