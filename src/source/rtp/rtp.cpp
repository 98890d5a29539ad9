/*
 * Turns datagrams into payload chunks that follow one sender. A batch enters depayload, from the
 * inner source's callback or from readLoop; ParseHeader finds the payload bounds, Tracker::Accept
 * decides what may go on, and the result is pushed to out_. Until a sender has proved itself, its
 * packets wait in a candidate slot and are counted only on release. Close shuts the inner source
 * first, since readLoop runs until that source's queue stops delivering.
 */
#include "source/rtp/rtp.h"

#include <vector>

namespace sw::source::rtp {

std::optional<Header> ParseHeader(std::span<const uint8_t> d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  bool padding = (d[0] & 0x20) != 0;
  bool extension = (d[0] & 0x10) != 0;
  size_t cc = d[0] & 0x0F;
  size_t hlen = 12 + 4 * cc;
  if (d.size() < hlen) return std::nullopt;
  if (extension) {
    if (d.size() < hlen + 4) return std::nullopt;
    // The extension's length field counts 32-bit words after its own 4-byte header. With one CSRC
    // and two words, hlen goes from 16 to 16 + 4 * (1 + 2) = 28.
    size_t extWords = (size_t{d[hlen + 2]} << 8) | d[hlen + 3];
    hlen = 16 + 4 * (cc + extWords);
    if (d.size() < hlen) return std::nullopt;
  }
  size_t end = d.size();
  if (padding) {
    // The last byte counts the padding including itself, so 0 is invalid. The subtraction cannot
    // wrap, as hlen was checked against the size; padding that fills the rest leaves an empty
    // payload.
    size_t pad = d.back();
    if (pad == 0 || pad > end - hlen) return std::nullopt;
    end -= pad;
  }
  Header h;
  h.PayloadType = d[1] & 0x7F;
  h.Seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
  h.SSRC = (uint32_t{d[8]} << 24) | (uint32_t{d[9]} << 16) | (uint32_t{d[10]} << 8) | d[11];
  h.PayloadOffset = hlen;
  h.PayloadSize = end - hlen;
  return h;
}

void Tracker::noteSeen(uint32_t ssrc) {
  if (nSeen_ >= kMaxSSRCs) return;
  for (size_t i = 0; i < nSeen_; i++) {
    if (seen_[i] == ssrc) return;
  }
  seen_[nSeen_++] = ssrc;
}

void Tracker::count(uint16_t seq, uint8_t pt) {
  lastPT_ = pt;
  received_++;
  if (!have_) {
    have_ = true;
    expNext_ = static_cast<uint16_t>(seq + 1);
    return;
  }
  // The signed 16-bit difference survives wrap-around: expecting 65535 and getting 1 gives 2, so
  // 65535 and 0 count as lost and 2 is expected next. If 0 then arrives, the difference is -2: one
  // reorder, and lost_ drops to 1.
  auto d = static_cast<int16_t>(static_cast<uint16_t>(seq - expNext_));
  if (d == 0) {
    expNext_ = static_cast<uint16_t>(seq + 1);
  } else if (d > 0) {
    lost_ += static_cast<uint64_t>(d);
    expNext_ = static_cast<uint16_t>(seq + 1);
  } else {
    // Late or repeated: the packet counted as missing may have arrived after all.
    reorder_++;
    if (lost_ > 0) lost_--;
  }
}

Tracker::Candidate& Tracker::candidateFor(uint32_t ssrc) {
  Candidate* pick = nullptr;
  for (Candidate& c : cands_) {
    if (c.used && c.ssrc == ssrc) return c;
    // Prefers a free slot, then the one heard from least recently; the scan goes on because a
    // later slot may still match ssrc.
    if (!pick || (pick->used && (!c.used || c.lastAt < pick->lastAt))) pick = &c;
  }
  *pick = Candidate{};
  pick->used = true;
  pick->ssrc = ssrc;
  return *pick;
}

void Tracker::clearCandidates() {
  for (Candidate& c : cands_) c = Candidate{};
}

void Tracker::Accept(uint32_t ssrc, uint16_t seq, uint8_t pt, Chunk chunk,
                     std::vector<Chunk>& out) {
  noteSeen(ssrc);
  const Time at = chunk.ReceivedAt;
  if (haveSSRC_ && ssrc == ssrc_) {
    // Updated even when the sequence has jumped, so a sender that is resynchronising does not look
    // silent and lose its place.
    lastAt_ = at;
    auto d = static_cast<int16_t>(static_cast<uint16_t>(seq - expNext_));
    if (!have_ || (d >= -kMaxMisorder && d <= kMaxDropout)) {
      // The followed stream goes on: a jump seen meanwhile did not persist.
      for (Candidate& c : cands_) {
        if (c.used && c.ssrc == ssrc) c = Candidate{};
      }
      count(seq, pt);
      if (!chunk.Data.empty()) out.push_back(std::move(chunk));
      return;
    }
  } else if (haveSSRC_ && at - lastAt_ <= silence_) {
    return;  // another sender while the followed one is alive
  }

  Candidate& c = candidateFor(ssrc);
  auto step = static_cast<int16_t>(static_cast<uint16_t>(seq - c.last));
  // Packets 10, 12, 11, 13 give runs 1, 2, 2, 3: the late 11 is held without extending the run,
  // and 13 locks it. Replaying all four through count leaves one reorder and no loss.
  if (c.run > 0 && step > 0 && step <= kRunGap) {
    c.run++;
    c.last = seq;
  } else if (!(c.run > 0 && step <= 0 && step >= -kMaxMisorder)) {
    // Not a late or repeated packet of the run either: a new run starts here.
    c = Candidate{true, ssrc, seq, 1, at, 0, {}};
  }
  c.lastAt = at;
  if (c.nHeld < kMaxHeld) c.held[c.nHeld++] = Held{seq, pt, std::move(chunk)};
  if (c.run < kLockRun) return;

  // Follow this run: a change of sender or a resynchronisation breaks continuity.
  bool mark = haveSSRC_;
  // Clearing have_ makes the first replayed packet set a new expected number, so the jump itself
  // is not counted as loss. The totals carry on across senders.
  ssrc_ = ssrc;
  haveSSRC_ = true;
  have_ = false;
  lastAt_ = at;
  for (size_t i = 0; i < c.nHeld; i++) {
    Held& h = c.held[i];
    count(h.seq, h.pt);
    // An empty payload is counted but does not use up the mark, which must land on a chunk that is
    // delivered.
    if (h.chunk.Data.empty()) continue;
    h.chunk.Discontinuity = h.chunk.Discontinuity || mark;
    mark = false;
    out.push_back(std::move(h.chunk));
  }
  clearCandidates();
}

RTPStats Tracker::Stats() const {
  RTPStats s;
  s.PacketsReceived = received_;
  s.Lost = lost_;
  s.Reordered = reorder_;
  s.PayloadType = lastPT_;
  uint64_t total = received_ + lost_;
  // Percentage of the packets expected, not of those received: 98 received and 2 lost give 2.
  s.LossRate = total == 0 ? 0 : static_cast<double>(lost_) / static_cast<double>(total) * 100;
  s.SSRCsSeen = static_cast<int64_t>(nSeen_);
  return s;
}

Source::Source(std::shared_ptr<StreamSource> inner, Duration silence)
    : inner_(std::move(inner)), tracker_(silence) {}

Source::~Source() { (void)Close(); }

Result<void> Source::Open(const Context& ctx) {
  if (auto r = inner_->Open(ctx); !r.ok()) return r;
  if (auto* d = dynamic_cast<DirectSource*>(inner_.get())) {
    d->Attach([this](std::span<Chunk> batch) { depayload(batch); }, [this] { out_.End(); });
    return Ok();
  }
  std::lock_guard lock(threadMu_);
  thread_ = std::thread([this, in = inner_->Chunks()] { readLoop(in); });
  return Ok();
}

void Source::depayload(std::span<Chunk> batch) {
  {
    std::lock_guard lock(mu_);
    for (Chunk& c : batch) {
      auto h = ParseHeader(c.Data.span());
      if (!h) continue;
      tracker_.Accept(h->SSRC, h->Seq, h->PayloadType,
                      Chunk{c.Data.Slice(h->PayloadOffset, h->PayloadSize), c.ReceivedAt, false},
                      pending_);
    }
  }
  // Pushed after mu_ is released, so a consumer that calls Stats does not deadlock. Push also
  // empties pending_ for the next batch.
  if (!pending_.empty()) out_.Push(pending_);
}

void Source::readLoop(std::shared_ptr<ChunkQueue> in) {
  Context bg = Context::Background();
  std::vector<Chunk> batch;
  while (in->RecvBatch(bg, batch)) depayload(batch);
  out_.End();
}

TransportStats Source::Stats() {
  TransportStats st = inner_->Stats();
  std::lock_guard lock(mu_);
  st.RTP = tracker_.Stats();
  return st;
}

Result<void> Source::Close() {
  // The inner source ends its delivery (and with it this one's) before returning.
  Result<void> r = inner_->Close();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) thread_.join();
  out_.End();  // never opened, or an inner source that never ended: the reader still gets its end
  return r;
}

void Source::SetRateWindow(Duration d) {
  if (auto* s = dynamic_cast<RateWindowSetter*>(inner_.get())) s->SetRateWindow(d);
}

}  // namespace sw::source::rtp
