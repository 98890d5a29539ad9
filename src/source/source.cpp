#include "source/source.h"

namespace sw::source {

std::string_view ToString(ConnState s) {
  switch (s) {
    case ConnState::Connecting:
      return "connecting";
    case ConnState::Connected:
      return "connected";
    case ConnState::Closed:
      return "closed";
  }
  // Reached only by a value outside the three cases, such as one cast from an integer.
  return "unknown";
}

void to_json(Json& j, const Status& s) {
  j = Json::object();
  // Written as the enum's number, not the text from ToString, so renumbering ConnState changes the
  // output.
  j["State"] = static_cast<int>(s.State);
  j["Detail"] = s.Detail;
  if (s.Err) {
    j["Err"] = s.Err->Message();
  } else {
    j["Err"] = nullptr;
  }
}

void to_json(Json& j, const SRTStats& s) {
  j = Json::object();
  j["MsRTT"] = s.MsRTT;
  j["MbpsLinkCapacity"] = s.MbpsLinkCapacity;
  j["MbpsRecvRate"] = s.MbpsRecvRate;
  j["PktRecv"] = s.PktRecv;
  j["PktRecvUnique"] = s.PktRecvUnique;
  j["PktRecvLoss"] = s.PktRecvLoss;
  j["PktRecvLost"] = s.PktRecvLost;
  j["PktRecvLate"] = s.PktRecvLate;
  j["PktRecvRetrans"] = s.PktRecvRetrans;
  j["PktRecvDrop"] = s.PktRecvDrop;
  j["PktRecvBelated"] = s.PktRecvBelated;
  j["PktRecvRetransRate"] = s.PktRecvRetransRate;
  j["PktSentACK"] = s.PktSentACK;
  j["PktRecvACK"] = s.PktRecvACK;
  j["PktSentNAK"] = s.PktSentNAK;
  j["PktRecvNAK"] = s.PktRecvNAK;
  j["ByteAvailRecvBuf"] = s.ByteAvailRecvBuf;
  j["PktRecvBuf"] = s.PktRecvBuf;
  j["MsRecvBuf"] = s.MsRecvBuf;
  j["MsRecvTsbPdDelay"] = s.MsRecvTsbPdDelay;
  j["PktFlowWindow"] = s.PktFlowWindow;
  j["PktFlightSize"] = s.PktFlightSize;
  j["PktRecvUndecrypt"] = s.PktRecvUndecrypt;
  j["MsTimeStamp"] = s.MsTimeStamp;
}

void to_json(Json& j, const HLSStats& s) {
  j = Json::object();
  j["PlaylistFetches"] = s.PlaylistFetches;
  j["PlaylistErrors"] = s.PlaylistErrors;
  j["PlaylistAge"] = s.PlaylistAge;
  j["MediaSequence"] = s.MediaSequence;
  j["TargetDuration"] = s.TargetDuration;
  j["SegmentsDownloaded"] = s.SegmentsDownloaded;
  j["SegmentErrors"] = s.SegmentErrors;
  j["SegmentFetchMs"] = s.SegmentFetchMs;
  j["DownloadRatio"] = s.DownloadRatio;
  j["Discontinuities"] = s.Discontinuities;
  j["VariantBandwidth"] = s.VariantBandwidth;
  j["Variant"] = s.Variant;
  j["SegmentFormat"] = s.SegmentFormat;
  j["Endlist"] = s.Endlist;
}

void to_json(Json& j, const RTPStats& s) {
  j = Json::object();
  j["PacketsReceived"] = s.PacketsReceived;
  j["Lost"] = s.Lost;
  j["Reordered"] = s.Reordered;
  j["LossRate"] = s.LossRate;
  j["PayloadType"] = s.PayloadType;
  j["SSRCsSeen"] = s.SSRCsSeen;
}

void to_json(Json& j, const TransportStats& s) {
  j = Json::object();
  j["PacketsReceived"] = s.PacketsReceived;
  j["BytesReceived"] = s.BytesReceived;
  j["PacketsPerSec"] = s.PacketsPerSec;
  j["MbpsRecvRate"] = s.MbpsRecvRate;
  j["MaxGap"] = s.MaxGap;
  j["LastPacketAt"] = s.LastPacketAt;
  j["SocketDrops"] = s.SocketDrops;
  j["SocketDropsSupported"] = s.SocketDropsSupported;
  j["SRT"] = s.SRT;
  j["HLS"] = s.HLS;
  j["RTP"] = s.RTP;
}

std::string UnescapeZone(std::string_view host) {
  std::string out(host);
  // Drops the two digits and keeps the percent sign: "%25eth0" becomes "%eth0". Only the first
  // occurrence is changed, and a host without one comes back as it was.
  if (size_t i = out.find("%25"); i != std::string::npos) out.erase(i + 1, 2);
  return out;
}

// The caller holds mu_. The first packet has no predecessor and so gives no gap; arrivals at 0, 5
// and 45 ms leave a largest gap of 40 ms.
void Meter::recordLocked(size_t n, Time at) {
  if (!lastPacket_.IsZero()) {
    Duration gap = at - lastPacket_;
    if (gap > windowGap_) windowGap_ = gap;
  }
  packets_++;
  bytes_ += n;
  lastPacket_ = at;
}

void Meter::Record(size_t n, Time at) {
  std::lock_guard lock(mu_);
  recordLocked(n, at);
}

void Delivery::Attach(DirectSource::Consume consume, std::function<void()> end) {
  // Held through the drain and the switch, so a concurrent Push cannot get a newer batch to the
  // consumer ahead of the queued chunks.
  std::lock_guard lock(mu_);
  std::vector<Chunk> queued;
  while (auto c = q_->TryRecv()) queued.push_back(std::move(*c));
  if (!queued.empty()) consume(queued);
  // Attaching after the end still yields the queued chunks first and then the end call; neither
  // callback is stored.
  if (ended_) {
    if (end) end();
    return;
  }
  consume_ = std::move(consume);
  end_ = std::move(end);
}

void Delivery::Push(std::vector<Chunk>& batch) {
  {
    std::lock_guard lock(mu_);
    if (!ended_ && consume_) {
      // Runs under mu_, so End on another thread waits for this call to return and no batch
      // follows the end.
      consume_(batch);
    } else if (!ended_) {
      q_->TrySendBatch(batch.begin(), batch.end());
    }
  }
  // Cleared in every case, including after the end, when the chunks are discarded; the caller can
  // refill the same vector.
  batch.clear();
}

void Delivery::End() {
  std::lock_guard lock(mu_);
  // The first call wins, so a repeated End does not signal the consumer twice.
  if (ended_) return;
  ended_ = true;
  q_->Close();
  if (end_) end_();
  // Releases whatever the callbacks captured once they can no longer be called.
  consume_ = nullptr;
  end_ = nullptr;
}

void Meter::RecordBatch(std::span<const uint32_t> lens, std::span<const Time> at) {
  // Stops at the shorter span, so each length has its arrival time; one lock covers the whole
  // batch.
  size_t n = std::min(lens.size(), at.size());
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < n; i++) recordLocked(lens[i], at[i]);
}

void Meter::Fill(TransportStats& st, Time now) {
  std::lock_guard lock(mu_);
  st.PacketsReceived = packets_;
  st.BytesReceived = bytes_;
  st.LastPacketAt = lastPacket_;
  rate::Window::Rates r = rates_.Observe(now, packets_, bytes_);
  st.PacketsPerSec = r.pps;
  st.MbpsRecvRate = r.mbps;
  Duration gap = windowGap_;
  // Each call starts a new window, so a second caller of Fill would see only the gaps since the
  // first one's call.
  windowGap_ = Duration(0);
  // Counts the silence still running: with a recorded gap of 40 ms and the last packet 300 ms ago,
  // MaxGap is 300 ms.
  if (!lastPacket_.IsZero()) gap = std::max(gap, now - lastPacket_);
  st.MaxGap = gap;
}

bool Meter::Settled() {
  std::lock_guard lock(mu_);
  return packets_ == 0 && bytes_ == 0 && lastPacket_.IsZero() && rates_.Idle();
}

void Meter::CatchUpIdle(Time at) {
  std::lock_guard lock(mu_);
  // Events recorded since then did not touch the window: it is as the skipped observations left
  // it.
  if (rates_.Idle()) rates_.MoveIdleTo(at);
}

void Meter::SetRateWindow(Duration d) {
  std::lock_guard lock(mu_);
  rates_.SetWindow(d);
}

}  // namespace sw::source
