// RTP source: wraps a UDP or multicast source, strips the RTP header, follows one SSRC and
// accounts lost and reordered packets by sequence number. With an inner source that delivers
// directly, depayloading runs on the inner source's receive thread; otherwise on a task that
// reads its queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "source/source.h"

namespace sw::source::rtp {

struct Header {
  uint16_t Seq = 0;
  uint8_t PayloadType = 0;
  uint32_t SSRC = 0;
  size_t PayloadOffset = 0;  // the payload is [PayloadOffset, PayloadOffset + PayloadSize)
  size_t PayloadSize = 0;
};

// Parses an RTP header (CSRC list, extension and padding); nullopt for a datagram that is too
// short, not version 2 or badly padded.
std::optional<Header> ParseHeader(std::span<const uint8_t> d);

// How long the followed sender must be silent before another one may take its place.
constexpr Duration kDefaultSilence = 2 * kSecond;

// Chooses the sender to follow and counts its losses and reorders with 16-bit wrap-around. A
// sender is followed only once it has sent a run of kLockRun packets in sequence, so that one
// stray or spoofed packet cannot capture the source; its held packets are then released in
// order. A foreign SSRC interleaved with the followed one is refused; once the followed SSRC has
// been silent for longer than the silence limit, another SSRC with a run of its own takes over
// (an encoder restart picks a new SSRC). A sequence jump within the followed SSRC that persists
// for a run resynchronises the same way instead of counting every later packet as late. The
// first chunk after a change of sender or a resynchronisation is marked as a discontinuity.
// No lock of its own; never allocates (out is the caller's reused buffer).
class Tracker {
 public:
  static constexpr size_t kMaxSSRCs = 64;
  static constexpr int kLockRun = 3;
  // A forward step of at most kRunGap continues a run (a packet or two may be lost in it).
  static constexpr int kRunGap = 16;
  // Beyond these the sequence number jumped: no longer a loss or a late packet.
  static constexpr int kMaxDropout = 3000;
  static constexpr int kMaxMisorder = 100;
  static constexpr size_t kMaxHeld = 8;
  static constexpr size_t kCandidates = 4;

  explicit Tracker(Duration silence = kDefaultSilence) : silence_(silence) {}

  // Accounts one valid packet whose payload is chunk (arrival time in chunk.ReceivedAt) and
  // appends to out, in order, every non-empty payload that may now go downstream.
  void Accept(uint32_t ssrc, uint16_t seq, uint8_t pt, Chunk chunk, std::vector<Chunk>& out);
  RTPStats Stats() const;
  uint16_t ExpectedNext() const { return expNext_; }

 private:
  struct Held {
    uint16_t seq = 0;
    uint8_t pt = 0;
    Chunk chunk;
  };
  struct Candidate {
    bool used = false;
    uint32_t ssrc = 0;
    uint16_t last = 0;  // sequence number that ends the run
    int run = 0;
    Time lastAt;
    size_t nHeld = 0;
    std::array<Held, kMaxHeld> held;
  };

  void noteSeen(uint32_t ssrc);
  // Sequence accounting of one packet of the followed SSRC.
  void count(uint16_t seq, uint8_t pt);
  Candidate& candidateFor(uint32_t ssrc);
  void clearCandidates();

  const Duration silence_;
  bool have_ = false;
  uint16_t expNext_ = 0;
  uint64_t received_ = 0;
  uint64_t lost_ = 0;
  uint64_t reorder_ = 0;
  uint8_t lastPT_ = 0;
  uint32_t ssrc_ = 0;
  bool haveSSRC_ = false;
  Time lastAt_;  // arrival of the followed SSRC's last packet
  std::array<uint32_t, kMaxSSRCs> seen_{};
  size_t nSeen_ = 0;
  std::array<Candidate, kCandidates> cands_{};
};

class Source final : public StreamSource, public RateWindowSetter, public DirectSource {
 public:
  // silence: how long the followed sender may be quiet before another takes over (-stall).
  explicit Source(std::shared_ptr<StreamSource> inner, Duration silence = kDefaultSilence);
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Result<void> Open(const Context& ctx) override;
  std::shared_ptr<ChunkQueue> Chunks() override { return out_.Chunks(); }
  Status State() const override { return inner_->State(); }
  uint64_t StateVersion() const override { return inner_->StateVersion(); }
  TransportStats Stats() override;
  Result<void> Close() override;
  void SetRateWindow(Duration d) override;
  void Attach(Consume consume, std::function<void()> end) override {
    out_.Attach(std::move(consume), std::move(end));
  }

 private:
  // Depayloads one batch of the inner source's chunks and hands the payloads on.
  void depayload(std::span<Chunk> batch);
  void readLoop(std::shared_ptr<ChunkQueue> in);

  std::shared_ptr<StreamSource> inner_;
  Delivery out_;
  mutable std::mutex mu_;  // guards tracker_
  Tracker tracker_;
  std::vector<Chunk> pending_;  // depayloaded, reused by the one delivering thread
  std::mutex threadMu_;
  std::thread thread_;
};

}  // namespace sw::source::rtp
