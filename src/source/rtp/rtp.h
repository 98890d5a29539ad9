// RTP source: wraps a UDP or multicast source, strips the RTP header, follows one SSRC and
// accounts lost and reordered packets by sequence number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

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

// Follows the first SSRC seen and counts its losses and reorders with 16-bit wrap-around. No
// lock of its own; never allocates.
class Tracker {
 public:
  static constexpr size_t kMaxSSRCs = 64;

  // Accounts one valid packet; true when it belongs to the followed SSRC.
  bool Accept(uint32_t ssrc, uint16_t seq, uint8_t pt);
  RTPStats Stats() const;
  uint16_t ExpectedNext() const { return expNext_; }

 private:
  bool have_ = false;
  uint16_t expNext_ = 0;
  uint64_t received_ = 0;
  uint64_t lost_ = 0;
  uint64_t reorder_ = 0;
  uint8_t lastPT_ = 0;
  uint32_t ssrc_ = 0;
  bool haveSSRC_ = false;
  std::array<uint32_t, kMaxSSRCs> seen_{};
  size_t nSeen_ = 0;
};

class Source final : public StreamSource, public RateWindowSetter {
 public:
  explicit Source(std::shared_ptr<StreamSource> inner);
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Result<void> Open(const Context& ctx) override;
  std::shared_ptr<ChunkQueue> Chunks() override { return out_; }
  Status State() const override { return inner_->State(); }
  TransportStats Stats() override;
  Result<void> Close() override;
  void SetRateWindow(Duration d) override;

 private:
  void depayload(std::shared_ptr<ChunkQueue> in);

  std::shared_ptr<StreamSource> inner_;
  std::shared_ptr<ChunkQueue> out_;
  mutable std::mutex mu_;  // guards tracker_
  Tracker tracker_;
  std::mutex threadMu_;
  std::thread thread_;
};

}  // namespace sw::source::rtp
