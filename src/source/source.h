// The contract every transport implements (UDP, multicast, RTP, SRT, HLS), the records it
// exchanges with the stream runner, and the Meter that counts what a source receives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "rate/window.h"
#include "source/buffer.h"

namespace sw::source {

// Capacity of a datagram source's chunk queue.
constexpr size_t kChunkQueueCap = 512;
// Rate window a Meter starts with until the runner sets -rate-window.
constexpr Duration kDefaultRateWindow = 2 * kSecond;

// One piece of received transport stream.
struct Chunk {
  Buffer Data;
  Time ReceivedAt;
  // The data does not continue the previous chunk: the analyzer forgets its continuity state.
  bool Discontinuity = false;
};

using ChunkQueue = Chan<Chunk>;

enum class ConnState : int {
  Connecting = 0,
  Connected = 1,
  Closed = 2,
};

// "connecting", "connected", "closed"; "unknown" for any other value.
std::string_view ToString(ConnState s);

struct Status {
  ConnState State = ConnState::Connecting;
  std::string Detail;
  std::optional<Error> Err;
};
// {"State": <int>, "Detail": <text>, "Err": <message or null>}
void to_json(Json& j, const Status& s);

struct SRTStats {
  double MsRTT = 0;
  double MbpsLinkCapacity = 0;
  double MbpsRecvRate = 0;
  uint64_t PktRecv = 0;
  uint64_t PktRecvUnique = 0;
  uint64_t PktRecvLoss = 0;
  uint64_t PktRecvLost = 0;
  uint64_t PktRecvLate = 0;
  uint64_t PktRecvRetrans = 0;
  uint64_t PktRecvDrop = 0;
  uint64_t PktRecvBelated = 0;
  double PktRecvRetransRate = 0;
  uint64_t PktSentACK = 0;
  uint64_t PktRecvACK = 0;
  uint64_t PktSentNAK = 0;
  uint64_t PktRecvNAK = 0;
  uint64_t ByteAvailRecvBuf = 0;
  uint64_t PktRecvBuf = 0;
  uint64_t MsRecvBuf = 0;
  uint64_t MsRecvTsbPdDelay = 0;
  uint64_t PktFlowWindow = 0;
  uint64_t PktFlightSize = 0;
  uint64_t PktRecvUndecrypt = 0;
  uint64_t MsTimeStamp = 0;
};
void to_json(Json& j, const SRTStats& s);

struct HLSStats {
  uint64_t PlaylistFetches = 0;
  uint64_t PlaylistErrors = 0;
  Duration PlaylistAge{};
  uint64_t MediaSequence = 0;
  Duration TargetDuration{};
  uint64_t SegmentsDownloaded = 0;
  uint64_t SegmentErrors = 0;
  double SegmentFetchMs = 0;
  double DownloadRatio = 0;
  uint64_t Discontinuities = 0;
  int64_t VariantBandwidth = 0;
  std::string Variant;
  std::string SegmentFormat;
  bool Endlist = false;
};
void to_json(Json& j, const HLSStats& s);

struct RTPStats {
  uint64_t PacketsReceived = 0;
  uint64_t Lost = 0;
  uint64_t Reordered = 0;
  double LossRate = 0;  // percent
  uint8_t PayloadType = 0;
  int64_t SSRCsSeen = 0;
};
void to_json(Json& j, const RTPStats& s);

// Transport-level statistics of one source at one moment. The field names are the JSON keys.
struct TransportStats {
  uint64_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  double PacketsPerSec = 0;
  double MbpsRecvRate = 0;
  Duration MaxGap{};
  Time LastPacketAt;
  uint64_t SocketDrops = 0;
  bool SocketDropsSupported = false;
  std::optional<SRTStats> SRT;
  std::optional<HLSStats> HLS;
  std::optional<RTPStats> RTP;
};
void to_json(Json& j, const TransportStats& s);

// Timing hints a source may give the runner and the analyzer.
struct Traits {
  Duration StallHint{};            // > 0: replaces the stall timeout
  bool PCRWallclockJitter = true;  // false: arrivals are bursty, no wall-clock PCR jitter
  Duration RateWindow{};           // > 0: replaces the analyzer's rate window
  Duration PSIIntervalHint{};      // longest table gap the transport alone can cause
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;

  // Starts the source and its background tasks, which end when ctx is cancelled or Close is
  // called. An error means the stream is not added.
  virtual Result<void> Open(const Context& ctx) = 0;
  // The queue the runner reads; closed by the source once its reader has ended for good.
  virtual std::shared_ptr<ChunkQueue> Chunks() = 0;
  // Current connection state; safe from any thread.
  virtual Status State() const = 0;
  // Moves whenever State's answer may have changed; 0 when the source keeps no such count (its
  // state is then read every time). Read before State: a change after the read moves it again.
  virtual uint64_t StateVersion() const { return 0; }
  // Statistics now. Advances the rate window and resets the gap measurement.
  virtual TransportStats Stats() = 0;
  // Idempotent: releases the socket or connection and waits for the background tasks.
  virtual Result<void> Close() = 0;
};

// Optional capability: the source's Meter window can be changed.
class RateWindowSetter {
 public:
  virtual ~RateWindowSetter() = default;
  virtual void SetRateWindow(Duration d) = 0;
};

// Optional capability: statistics that stand still while nothing arrives. Once StatsSettled has
// said so, the runner stops asking for Stats (so the rate window is not advanced) until data
// arrives; CatchUpIdle then hands the window the instant of the last skipped observation, on the
// clock Stats reads, before Stats is asked again.
class SettlingStats {
 public:
  virtual ~SettlingStats() = default;
  // Nothing was ever received and the rate window holds only empty buckets of one length:
  // Stats gives the same record at every interval until something arrives.
  virtual bool StatsSettled() = 0;
  virtual void CatchUpIdle(Time at) = 0;
};

// Optional capability: the source gives timing hints.
class TraitProvider {
 public:
  virtual ~TraitProvider() = default;
  virtual source::Traits Traits() const = 0;
};

// Optional capability: the source hands its chunks straight to one consumer on its receive thread
// instead of queueing them, so the stream's work runs where the data arrived.
class DirectSource {
 public:
  using Consume = std::function<void(std::span<Chunk>)>;
  virtual ~DirectSource() = default;
  // From now on every batch goes to consume, one batch at a time, starting (on the calling
  // thread) with the chunks already queued; end runs once when the source has ended for good,
  // in place of closing the queue. Neither is called any more once Close has returned.
  virtual void Attach(Consume consume, std::function<void()> end) = 0;
};

// A source's outlet: the chunk queue until a consumer is attached, then the consumer. The lock
// held while a batch is handed on keeps a stream's work on one thread at a time; it is contended
// only at the attachment and the end.
class Delivery {
 public:
  explicit Delivery(size_t cap = kChunkQueueCap) : q_(std::make_shared<ChunkQueue>(cap)) {}

  std::shared_ptr<ChunkQueue> Chunks() const { return q_; }
  void Attach(DirectSource::Consume consume, std::function<void()> end);
  // Hands the batch on (to the queue, dropping what does not fit) and clears it.
  void Push(std::vector<Chunk>& batch);
  // No more chunks: closes the queue or tells the consumer. Idempotent; afterwards Push drops.
  void End();

 private:
  std::mutex mu_;
  std::shared_ptr<ChunkQueue> q_;
  DirectSource::Consume consume_;
  std::function<void()> end_;
  bool ended_ = false;
};

// The host of a bracketed IPv6 literal ready for the resolver: a URL writes its zone as "%25"
// (fe80::1%25eth0, RFC 6874), the resolver wants fe80::1%eth0.
std::string UnescapeZone(std::string_view host);

// Counts receive events (packets, bytes, gaps) and turns them into rates. One per receiving
// socket or connection; safe from several threads.
class Meter {
 public:
  explicit Meter(Duration window = kDefaultRateWindow) : rates_(window) {}

  // One receive event of n bytes at `at`. Constant time, never allocates.
  void Record(size_t n, Time at);
  // Several events under one lock: lens[i] bytes at at[i], in arrival order.
  void RecordBatch(std::span<const uint32_t> lens, std::span<const Time> at);
  // Fills PacketsReceived, BytesReceived, LastPacketAt, PacketsPerSec, MbpsRecvRate and MaxGap;
  // advances the window and resets the gap measurement.
  void Fill(TransportStats& st, Time now);
  void SetRateWindow(Duration d);
  // See SettlingStats.
  bool Settled();
  void CatchUpIdle(Time at);

 private:
  void recordLocked(size_t n, Time at);

  std::mutex mu_;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
  Time lastPacket_;
  Duration windowGap_{};
  rate::Window rates_;
};

}  // namespace sw::source

template <>
struct fmt::formatter<sw::source::ConnState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(sw::source::ConnState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(sw::source::ToString(s), ctx);
  }
};
