#include "monitor/health.h"

#include <algorithm>

#include "base/text.h"
#include "monitor/deep.h"

namespace sw::monitor {

bool condHold::eval(Time now, bool over, Duration enterAfter, Duration clearAfter, double value) {
  if (over) {
    clearAt = Time();
    val = value;
    if (overSince.IsZero()) overSince = now;
    if (now - overSince >= enterAfter) active = true;
    return active;
  }
  if (!overSince.IsZero()) overSince = Time();  // (a stream's state is cold: no needless store)
  if (!active) return false;
  if (clearAt.IsZero()) clearAt = now;
  if (now - clearAt >= clearAfter) {
    active = false;
    clearAt = Time();
  }
  return active;
}

RecentErrors CumulativeErrors(const ts::Stats& st, const TapStats& taps) {
  RecentErrors r;
  r.SyncLosses = st.SyncLosses;
  r.CRCError = st.TR.CRCError;
  r.PCRDiscontinuity = st.TR.PCRDiscontinuity;
  r.PCRRepetitionError = st.TR.PCRRepetitionError;
  r.PATError = st.TR.PATError;
  r.PMTError = st.TR.PMTError;
  r.CCTEI = st.CCErrors + st.TEICount;
  return CumulativeErrors(r, taps);
}

RecentErrors CumulativeErrors(RecentErrors fromTS, const TapStats& taps) {
  fromTS.TapDropped = taps.DroppedChunks;
  return fromTS;
}

namespace {
// A counter that went backwards gives 0 instead of wrapping around to a huge unsigned number.
uint64_t since(uint64_t cur, uint64_t base) { return cur > base ? cur - base : 0; }
}  // namespace

RecentErrors Evaluator::Recent(Time now, const RecentErrors& cur) {
  // The ring is a step function of the counters: a value equal to the newest adds no step (an
  // idle or clean stream keeps one entry).
  if (recentRing_.empty() || !(recentRing_.back().second == cur))
    recentRing_.emplace_back(now, cur);
  const Time w = now.Add(-t_.ErrorHold);
  while (recentRing_.size() > 1 && recentRing_[1].first.Before(w)) recentRing_.pop_front();
  const RecentErrors& b = recentRing_.front().second;
  RecentErrors r;
  r.SyncLosses = since(cur.SyncLosses, b.SyncLosses);
  r.CRCError = since(cur.CRCError, b.CRCError);
  r.PCRDiscontinuity = since(cur.PCRDiscontinuity, b.PCRDiscontinuity);
  r.PCRRepetitionError = since(cur.PCRRepetitionError, b.PCRRepetitionError);
  r.PATError = since(cur.PATError, b.PATError);
  r.PMTError = since(cur.PMTError, b.PMTError);
  r.CCTEI = since(cur.CCTEI, b.CCTEI);
  r.TapDropped = since(cur.TapDropped, b.TapDropped);
  return r;
}

bool Evaluator::SRTUnrecovered(Time now, const source::TransportStats& tr) {
  bool signature = false;
  if (!tr.SRT) {
    if (srtPrev_.valid) srtPrev_ = srtCounters{};
  } else {
    const srtCounters cur{tr.SRT->PktSentNAK, tr.SRT->PktRecvRetrans, tr.SRT->PktRecvLoss, now,
                          true};
    const srtCounters& p = srtPrev_;
    if (p.valid && cur.nak >= p.nak && cur.retrans >= p.retrans && cur.loss >= p.loss) {
      const Duration dt = now - p.at;
      if (dt.count() > 0 && cur.retrans == p.retrans && cur.loss != p.loss) {
        signature = static_cast<double>(cur.nak - p.nak) / Seconds(dt) > kSRTNakRatePerSec;
      }
    }
    srtPrev_ = cur;
  }
  return srtBugHold_.eval(now, signature, Duration(0), kSRTUnrecoveredHold, signature ? 1 : 0);
}

// A positive hint from the source replaces StallAfter; a missing hook or a zero hint falls back to
// it.
Duration Evaluator::stallLimit() {
  if (hooks_.ApplyTraits) {
    if (Duration hint = hooks_.ApplyTraits(); hint.count() > 0) return hint;
  }
  return t_.StallAfter;
}

std::optional<std::pair<Health, std::string_view>> Evaluator::early(const Snapshot& s, Time now,
                                                                   bool gotData) {
  startupOutage_ = !gotData && s.Status.State != source::ConnState::Closed &&
                   s.Uptime >= stallLimit() + t_.StartupMargin;
  // Reconnection bookkeeping.
  if (s.Status.State == source::ConnState::Connected) {
    if (everConnected_ && wasDisconnected_ && hooks_.ResetTimebase) hooks_.ResetTimebase();
    if (!everConnected_ || wasDisconnected_) graceUntil_ = now + kReconnectGrace;
    everConnected_ = true;
    wasDisconnected_ = false;
  } else {
    wasDisconnected_ = true;
  }

  if (s.Status.State == source::ConnState::Connecting) {
    return {{Health::Connecting, s.Status.Detail}};
  }
  if (s.Status.State == source::ConnState::Closed) return {{Health::Down, s.Status.Detail}};

  if (!gotData) {
    if (startupOutage_) {
      return {{Health::NoData, "conectado, sin datos desde el arranque"}};
    }
    return {{Health::NoData, "conectado, sin datos recibidos"}};
  }
  return std::nullopt;
}

std::pair<Health, std::string_view> Evaluator::EvaluateQuiet(const Snapshot& s, Time now) {
  return *early(s, now, false);
}

std::pair<Health, std::string> Evaluator::Evaluate(const Snapshot& s, Time now, bool gotData) {
  if (auto v = early(s, now, gotData)) return {v->first, std::string(v->second)};

  // Bytes arrived in this interval but (nearly) none of them formed packets: the data is not a
  // transport stream, or its sync is lost for good. The stray packet a false alignment on random
  // bytes yields does not make it one.
  const uint64_t tsBytes = since(s.TS.TotalBytes, prevTSBytes_);
  const uint64_t discarded = since(s.TS.BytesDiscarded, prevDiscarded_);
  prevTSBytes_ = s.TS.TotalBytes;
  prevDiscarded_ = s.TS.BytesDiscarded;
  const bool noSync = discarded > 0 && discarded > tsBytes;

  if (const Duration quiet = now - s.Transport.LastPacketAt; quiet > stallLimit()) {
    return {Health::Stalled,
            "sin datos hace " + FormatDuration(Truncate(quiet, 100 * kMillisecond))};
  }

  if (noSync)
    return {Health::Degraded, "sin sincronismo TS: los datos recibidos no son transport stream"};

  const Thresholds& th = s.Thresholds;
  const bool inGrace = now.Before(graceUntil_);

  // Continuity/TEI error streaks.
  const uint64_t errSum = s.TS.SyncLosses + s.TS.TEICount + s.TS.CCErrors;
  const uint64_t hard = s.TS.SyncLosses + s.TS.TEICount;
  if (firstSample_) {
    firstSample_ = false;
  } else if (errSum > prevErrSum_) {
    lastTSErrAt_ = now;
    const double perSec = static_cast<double>(errSum - prevErrSum_) / Seconds(t_.Interval);
    bool counts = th.CCRatePerSec <= 0 || perSec > th.CCRatePerSec;
    // Right after a (re)connection only sync losses and TEI count: the outage itself leaves
    // continuity gaps.
    if (inGrace) counts = counts && hard > prevHardErr_;
    if (counts) {
      if (lastErrAt_.IsZero() || now - lastErrAt_ >= t_.ErrorHold) {
        errSince_ = now;
        errStreakHard_ = false;
      }
      if (hard > prevHardErr_) errStreakHard_ = true;
      lastErrAt_ = now;
    }
  }
  prevErrSum_ = errSum;
  prevHardErr_ = hard;

  // Continuity errors caused by SRT loss the sender never repairs are reported as that instead.
  if (!lastErrAt_.IsZero() && now - lastErrAt_ < t_.ErrorHold &&
      lastErrAt_ - errSince_ >= t_.DegradeAfter && (errStreakHard_ || !s.SRTUnrecovered)) {
    return {Health::Degraded, "errores de continuidad/TEI recientes"};
  }

  if (th.PCRJitterMaxMs > 0) {
    double j = 0;
    for (const auto& p : s.TS.PCR) j = std::max(j, p.JitterMs);
    if (jitterHold_.eval(now, j > th.PCRJitterMaxMs && !inGrace, t_.DegradeAfter, t_.ErrorHold,
                         j)) {
      return {Health::Degraded, "jitter de PCR alto (" + FormatFixed(jitterHold_.val, 0) + " ms)"};
    }
  } else {
    jitterHold_.reset();
  }

  if (th.MinMbps > 0) {
    if (lowMbpsHold_.eval(now, s.TS.MbpsTotal < th.MinMbps && !inGrace, t_.DegradeAfter,
                          t_.ErrorHold, s.TS.MbpsTotal)) {
      return {Health::Degraded, "bitrate bajo (" + FormatFixed(lowMbpsHold_.val, 1) + " < " +
                                    FormatFixed(th.MinMbps, 1) + " Mbps)"};
    }
  } else {
    lowMbpsHold_.reset();
  }

  std::string note;
  if (th.SRTRetransMaxPct > 0 && s.Transport.SRT && !s.SRTUnrecovered && !inGrace) {
    const double r = s.Transport.SRT->PktRecvRetransRate;
    if (r > th.SRTRetransMaxPct) {
      if (!lastTSErrAt_.IsZero() && now - lastTSErrAt_ < t_.ErrorHold) {
        return {Health::Degraded, "retransmisión SRT " + FormatFixed(r, 1) + "% (> " +
                                      FormatFixed(th.SRTRetransMaxPct, 0) + "%)"};
      }
      note = "retransmisión SRT " + FormatFixed(r, 1) + "% con TS intacto: enlace al límite";
    }
  }

  if (th.HLSRatioMax > 0 && s.Transport.HLS && s.Transport.HLS->DownloadRatio > th.HLSRatioMax) {
    return {Health::Degraded, "HLS lento (ratio " + FormatFixed(s.Transport.HLS->DownloadRatio, 2) +
                                  " > " + FormatFixed(th.HLSRatioMax, 2) + ")"};
  }

  // Opt-in checks on the elementary streams and the arrival (thresholds 0 keep them off).
  if (th.ESStoppedMs > 0) {
    const std::string stopped = inGrace ? "" : StoppedESText(s.TS, th.ESStoppedMs);
    const std::string slow = inGrace ? "" : SlowVideoText(s.TS);
    if (!stopped.empty()) esText_ = stopped;
    const bool stopActive =
        esStopHold_.eval(now, !stopped.empty(), Duration(0), t_.ErrorHold, stopped.empty() ? 0 : 1);
    if (stopped.empty() && !slow.empty()) esText_ = slow;
    const bool slowActive = esSlowHold_.eval(now, !slow.empty(), FromSeconds(th.ESStoppedMs / 1000),
                                             t_.ErrorHold, slow.empty() ? 0 : 1);
    if (stopActive || slowActive) return {Health::Degraded, esText_};
  } else {
    esStopHold_.reset();
    esSlowHold_.reset();
  }
  if (th.MDIDFMaxMs > 0) {
    const double df = s.TS.MDI.DFMs;
    if (mdiHold_.eval(now, df > th.MDIDFMaxMs && !inGrace, t_.DegradeAfter, t_.ErrorHold, df)) {
      return {Health::Degraded, std::string(kMDIText) + " (" + FormatFixed(mdiHold_.val, 1) +
                                    " > " + FormatFixed(th.MDIDFMaxMs, 1) + " ms)"};
    }
  } else {
    mdiHold_.reset();
  }
  // The picture check runs only for streams it was switched on for.
  if (s.Video && (s.Video->Black || s.Video->Frozen)) {
    const auto ago = [](double sec) { return FormatDuration(Truncate(FromSeconds(sec), kSecond)); };
    if (s.Video->Black)
      return {Health::Degraded, "imagen en negro hace " + ago(s.Video->BlackSeconds)};
    return {Health::Degraded, "imagen congelada hace " + ago(s.Video->FrozenSeconds)};
  }
  if (note.empty()) note = LongGOPText(s.TS, th.GOPMax);

  if (s.SRTUnrecovered) {
    return {Health::Receiving,
            "recepción SRT con pérdida no recuperada (el emisor no responde los NAK)"};
  }
  return {Health::Receiving, note};
}

}  // namespace sw::monitor
