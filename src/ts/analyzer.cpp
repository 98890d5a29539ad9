#include "ts/analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ts/analyzer_state.h"
#include "ts/codec.h"
#include "ts/crc.h"
#include "ts/scte35.h"

namespace sw::ts {

namespace {

constexpr uint64_t kPCRWrap = (uint64_t{1} << 33) * 300;
constexpr size_t kESScanStep = 32 * 1024;
constexpr size_t kESMax = 1024 * 1024;
constexpr Duration kEncapAge = 10 * kSecond;

double unixMs(Time t) { return static_cast<double>(t.UnixNano()) / 1e6; }
double durMs(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// PTS of a PES header in ms, or a negative value when the payload carries none.
double parsePTS(std::span<const uint8_t> b) {
  if (b.size() < 14 || b[0] != 0 || b[1] != 0 || b[2] != 1) return -1;
  if (b[3] == 0xBE || b[3] == 0xBF) return -1;
  if ((b[6] & 0xC0) != 0x80 || (b[7] & 0x80) == 0) return -1;
  const uint64_t pts = (uint64_t{(b[9] >> 1) & 0x07u} << 30) | (uint64_t{b[10]} << 22) |
                       (static_cast<uint64_t>(b[11] >> 1) << 15) | (uint64_t{b[12]} << 7) |
                       (b[13] >> 1);
  return static_cast<double>(pts) / 90.0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public methods: each takes the analyzer's mutex for its whole duration.

Analyzer::Analyzer() : st_(std::make_unique<State>()) {}
Analyzer::~Analyzer() = default;

void Analyzer::Feed(std::span<const uint8_t> data, Time receivedAt) {
  std::lock_guard lock(mu_);
  st_->feed(data, receivedAt);
}

Stats Analyzer::Snapshot(Time now) {
  std::lock_guard lock(mu_);
  return st_->snapshot(now);
}

void Analyzer::NoteDiscontinuity() {
  std::lock_guard lock(mu_);
  st_->resetTimebase();
}

void Analyzer::ResetTimebase() {
  std::lock_guard lock(mu_);
  st_->resetTimebase();
}

void Analyzer::SetRateWindow(Duration window) {
  std::lock_guard lock(mu_);
  st_->setRateWindow(window);
}

void Analyzer::SetWallclockJitter(bool on) {
  std::lock_guard lock(mu_);
  st_->wallJitter = on;
}

void Analyzer::SetPSIIntervalHint(Duration hint) {
  std::lock_guard lock(mu_);
  st_->setPSIIntervalHint(hint);
}

// ---------------------------------------------------------------------------------------------
// Alignment.

Analyzer::State::State() {
  pids.reserve(64);
  tail.reserve(2048);
}

void Analyzer::State::feed(std::span<const uint8_t> data, Time at) {
  if (wallJitter) feedMs = unixMs(at);
  const uint8_t* b = data.data();
  size_t n = data.size();
  const bool useTail = !tail.empty();
  if (useTail) {
    tail.insert(tail.end(), data.begin(), data.end());
    b = tail.data();
    n = tail.size();
  }
  size_t off = 0;
  for (;;) {
    if (!synced) {
      const size_t k = resync(b + off, n - off);
      bytesDiscarded += k;
      if (k > 0 && synced) noteResyncCycle(k, b + off, at);
      off += k;
      if (!synced) break;
    }
    if (n - off < kPacketSize) break;
    if (b[off] == kSyncByte) {
      processPacket(b + off, at);
      ++encapRunPkts;
      off += kPacketSize;
    } else {
      synced = false;
      ++syncLosses;
    }
  }
  if (useTail) {
    tail.erase(tail.begin(), tail.begin() + static_cast<ptrdiff_t>(off));
  } else if (off < n) {
    tail.assign(b + off, b + n);
  }
}

size_t Analyzer::State::resync(const uint8_t* b, size_t n) {
  for (size_t i = 0; i + kPacketSize <= n; ++i) {
    if (b[i] != kSyncByte) continue;
    bool accept = false;
    for (size_t k = 1; k <= 4; ++k) {
      const size_t pos = i + kPacketSize * k;
      if (pos >= n) {
        accept = k >= 2;
        break;
      }
      if (b[pos] != kSyncByte) break;
      if (k == 4) accept = true;
    }
    if (accept) {
      synced = true;
      return i;
    }
  }
  // Keep five packets' worth for the next call.
  return n > 5 * kPacketSize ? n - 5 * kPacketSize : 0;
}

void Analyzer::State::noteResyncCycle(size_t n, const uint8_t* discarded, Time at) {
  const uint64_t run = encapRunPkts;
  encapRunPkts = 0;
  if (n < kPacketSize && run > 0) {
    if (run == encapPrevRun && n == encapPrevBytes) {
      ++encapHits;
    } else {
      encapHits = 1;
      encapPrevRun = run;
      encapPrevBytes = n;
    }
    if (encapHits >= 8) {
      encapRun = run;
      encapBytes = n;
      encapLastAt = at;
      if (encapSampleHex.empty()) {
        for (size_t i = 0; i < std::min<size_t>(4, n); ++i) {
          encapSampleHex += fmt::format("{:02x}", discarded[i]);
        }
      }
    }
  } else {
    encapHits = 0;
    encapPrevRun = 0;
    encapPrevBytes = 0;
  }
}

EncapInfo Analyzer::State::encapInfo(Time now) const {
  EncapInfo e;
  if (encapRun > 0 && now - encapLastAt <= kEncapAge) {
    e.Detected = true;
    e.IntruderBytes = static_cast<int>(encapBytes);
    e.PeriodPackets = encapRun;
    e.SampleHex = encapSampleHex;
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// Per-packet path.

PidState& Analyzer::State::pidFor(uint16_t pid) {
  const uint16_t s = slot[pid];
  if (s != 0) return pids[s - 1];
  PidState& ps = pids.emplace_back();
  ps.pid = pid;
  ps.rates = std::make_unique<rate::Window>(rateWindow);
  slot[pid] = static_cast<uint16_t>(pids.size());
  return ps;
}

bool Analyzer::State::trNow(double& t) {
  if (wallJitter) {
    t = feedMs;
  } else if (streamOK) {
    t = streamMs;
  } else {
    return false;
  }
  lastMs = t;
  return true;
}

void Analyzer::State::processPacket(const uint8_t* p, Time at) {
  const auto parsed = ParsePacket(std::span<const uint8_t>(p, kPacketSize));
  if (!parsed) {
    synced = false;
    ++syncLosses;
    return;
  }
  const PacketHeader& h = *parsed;
  const uint16_t pid = h.PID;
  ++totalPackets;
  totalBytes += kPacketSize;
  PidState& ps = pidFor(pid);
  ++ps.packets;
  const uint8_t roles = role[pid];
  if ((roles & kRolePMT) != 0 || pid <= 31) ps.psi = true;

  if (h.TEI) {
    ++teiCount;
    ++ps.teiCount;
    return;
  }
  if (pid == kNullPID) {
    ++nullPackets;
    return;
  }
  if (h.HasPCR) recordPCR(ps, pid, h.PCR, at, h.Discontinuity);

  // A PID that shows up is no longer waiting for its first packet, time reference or not.
  if ((roles & kRoleNeverSeen) != 0) {
    role[pid] &= static_cast<uint8_t>(~kRoleNeverSeen);
    neverSeen.erase(pid);
  }
  double t;
  if (trNow(t)) {
    ps.lastTRMs = t;
    ps.pidOverdue = false;
    if (h.PUSI) {
      if (pid == 0) {
        patTimer.observe(t, trPATMs, tr.PATError);
      } else if ((roles & kRolePMT) != 0) {
        pmts.find(pid)->second.timer.observe(t, trPMTMs, tr.PMTError);
      }
    }
  }

  const bool scrambled = h.Scrambling >= 2;
  if (scrambled) {
    ++ps.scrambledPkts;
    ps.scrambledAt = at;
    if (pid == 0) {
      ++tr.PATError;
    } else if ((roles & kRolePMT) != 0) {
      ++tr.PMTError;
    }
    if (!catSeen && !catErrLatch) {
      ++tr.CATError;
      catErrLatch = true;
    }
  }
  if (pid == 1 && h.HasPayload) {
    catSeen = true;
    catErrLatch = false;
  }

  // Continuity: one duplicate packet is legal, a second one is not.
  if (h.HasPayload) {
    const int cc = h.CC;
    if (ps.lastCC < 0 || h.Discontinuity || cc == ((ps.lastCC + 1) & 0x0F)) {
      ps.dupSeen = false;
    } else if (cc == ps.lastCC && !ps.dupSeen) {
      ps.dupSeen = true;
    } else {
      ++ps.ccErrors;
      ps.lostEstimate += static_cast<uint64_t>((cc - ps.lastCC - 1) & 0x0F);
      ps.dupSeen = false;
    }
    ps.lastCC = static_cast<int8_t>(cc);
  }

  if (!h.HasPayload || scrambled) return;
  const std::span<const uint8_t> payload(p + h.PayloadOffset, kPacketSize - h.PayloadOffset);
  if (pid == 0) {
    auto sec = patAssembler.Feed(payload, h.PUSI);
    if (!sec.empty()) onPATSection(sec);
  } else if ((roles & kRolePMT) != 0) {
    PmtEntry& e = pmts.find(pid)->second;
    auto sec = e.assembler.Feed(payload, h.PUSI);
    if (!sec.empty()) onPMTSection(pid, e, sec);
  } else if ((roles & kRoleSCTE35) != 0) {
    auto sec = scte35Asm.find(pid)->second.Feed(payload, h.PUSI);
    if (!sec.empty()) applySplice(sec, at);
  } else if (h.PUSI && (roles & kRoleES) != 0) {
    checkPTS(ps, pid, payload, at);
  }
  if ((roles & kRoleVideo) != 0 && !ps.videoDone) scanVideo(ps, pid, videoType[pid], payload);
}

void Analyzer::State::recordPCR(PidState& ps, uint16_t pid, uint64_t pcr, Time at,
                                bool discontinuity) {
  if (ps.pcr < 0) {
    ps.pcr = static_cast<int32_t>(pcrs.size());
    pcrs.emplace_back().pid = pid;
  }
  PcrState& s = pcrs[static_cast<size_t>(ps.pcr)];
  ++s.count;
  if (clockPID == 0) clockPID = pid;
  if (s.has && !discontinuity) {
    const uint64_t delta = pcr >= s.lastPCR ? pcr - s.lastPCR : pcr + kPCRWrap - s.lastPCR;
    const double c = static_cast<double>(delta) / 27000.0;
    if (c <= 0 || c >= 1000) {
      ++tr.PCRDiscontinuity;
      ++tr.PCRError;
    } else if (c > 100) {
      ++tr.PCRError;
      ++tr.PCRRepetitionError;
    } else if (c > 40) {
      ++tr.PCRRepetitionError;
    }
    if (pid == clockPID && c > 0 && c < 10000) {
      streamMs += c;
      streamOK = true;
    }
    if (c > 0 && c < 1000) {
      s.intervalMs = s.intervalMs == 0 ? c : s.intervalMs + (c - s.intervalMs) / 8;
      if (wallJitter) {
        const double j = std::fabs(durMs(at - s.lastAt) - c);
        s.jitterMs = s.jitterMs == 0 ? j : s.jitterMs + (j - s.jitterMs) / 8;
        s.maxJitter = std::max(s.maxJitter, j);
      }
    }
  }
  s.has = true;
  s.lastPCR = pcr;
  s.lastAt = at;
}

void Analyzer::State::checkPTS(PidState& ps, uint16_t pid, std::span<const uint8_t> payload,
                               Time at) {
  const double pts = parsePTS(payload);
  if (pts < 0) return;
  if (ptsRefPID == 0 || (clockPID != 0 && clockPID == pid)) ptsRefPID = pid;
  if (pid == ptsRefPID) {
    const bool brk = lastPTSMs != 0 && std::fabs(pts - lastPTSMs) > 5000;
    lastPTSMs = pts;
    lastPTSAt = at;
    if (brk) {
      ++ptsBreaks;
    } else {
      if (ptsRing.empty()) ptsRing.resize(kMaxPTSPending);
      ptsRing[(ptsHead + ptsCount) % kMaxPTSPending] = PTSSample{pts, at};
      if (ptsCount < kMaxPTSPending) {
        ++ptsCount;
      } else {
        ptsHead = (ptsHead + 1) % kMaxPTSPending;  // drop the oldest
      }
    }
  }
  if (ps.hasPtsLast) {
    const double gap = pts - ps.ptsLast;
    if (gap > 700 && gap < 60000) ++tr.PTSError;
  }
  ps.ptsLast = pts;
  ps.hasPtsLast = true;
}

void Analyzer::State::scanVideo(PidState& ps, uint16_t pid, uint8_t streamType,
                                std::span<const uint8_t> payload) {
  if (!ps.video) {
    ps.video = std::make_unique<VideoScan>();
    ps.video->esBuf.reserve(kESMax + kPacketSize);
  }
  VideoScan& v = *ps.video;
  v.esBuf.insert(v.esBuf.end(), payload.begin(), payload.end());
  if (v.esBuf.size() - v.esScanAt < kESScanStep && v.esBuf.size() < kESMax) return;
  v.esScanAt = v.esBuf.size();
  if (auto info = videoFromES(v.esBuf, streamType, v.resume)) {
    info->PID = pid;
    video[pid] = std::move(*info);
    ps.videoDone = true;
    ps.video.reset();
  } else if (v.esBuf.size() >= kESMax) {
    // Keep a start code that may straddle the cut.
    v.esBuf.erase(v.esBuf.begin(), v.esBuf.end() - 8);
    v.esScanAt = 0;
    v.resume = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Timebase, windows, limits.

void Analyzer::State::resetTimebase() {
  for (auto& ps : pids) {
    ps.lastCC = -1;
    ps.dupSeen = false;
    ps.hasPtsLast = false;
  }
  for (auto& s : pcrs) {
    s.has = false;
    s.intervalMs = 0;
    s.jitterMs = 0;
    s.maxJitter = 0;
  }
  lastPTSMs = 0;
  lastPTSAt = Time();
  ptsRefPID = 0;
  ++timebaseResets;
}

void Analyzer::State::setRateWindow(Duration d) {
  rateWindow = d;
  rates.SetWindow(d);
  for (auto& ps : pids) ps.rates->SetWindow(d);
}

void Analyzer::State::setPSIIntervalHint(Duration hint) {
  trPATMs = trPMTMs = 500;
  trPIDMs = 5000;
  const int64_t h = std::chrono::duration_cast<std::chrono::milliseconds>(hint).count();
  if (h > 0) {
    if (h > 500) trPATMs = trPMTMs = static_cast<double>(h);
    if (h > 5000) trPIDMs = static_cast<double>(h);
  }
}

}  // namespace sw::ts
