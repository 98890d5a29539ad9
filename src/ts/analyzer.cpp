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
// One PID searches in at most 128 KiB: an SPS is a few hundred bytes, and a search that never
// succeeds must not cost a megabyte per stream.
constexpr size_t kESMax = 128 * 1024;
// SPS search memory of one stream, shared by all its video PIDs, and the least one PID searches.
constexpr size_t kESBudget = 2 * 1024 * 1024;
constexpr size_t kESMin = 4 * 1024;
// An unfinished SPS is kept across a cut of the search buffer when it is no longer than this.
constexpr size_t kESKeepMax = 64 * 1024;
// Packet strides: plain, with a 4-byte timecode before each packet, with 16 parity bytes after.
constexpr size_t kStrides[] = {188, 204, 192};
// Presentation time wraps at 2^33 ticks of 90 kHz.
constexpr double kPTSWrapMs = static_cast<double>(uint64_t{1} << 33) / 90.0;
constexpr Duration kEncapAge = 10 * kSecond;

double unixMs(Time t) { return static_cast<double>(t.UnixNano()) / 1e6; }
double durMs(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// PTS of a PES header in ms, or a negative value when the payload carries none.
// b − a in ms, taken the short way round the 2^33 wrap.
double ptsDelta(double b, double a) {
  double d = b - a;
  if (d > kPTSWrapMs / 2) d -= kPTSWrapMs;
  if (d < -kPTSWrapMs / 2) d += kPTSWrapMs;
  return d;
}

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

bool Analyzer::AdvanceIdle(Time now) {
  std::lock_guard lock(mu_);
  st_->rates.Observe(now, st_->totalPackets, st_->totalBytes);
  for (auto& ps : st_->pids) ps.rates->Observe(now, ps.packets, ps.packets * kPacketSize);
  return st_->pids.empty() && st_->rates.Idle();
}

void Analyzer::CatchUpIdle(Time at) {
  std::lock_guard lock(mu_);
  // Packets fed since then did not touch the window: it is as the skipped observations left it.
  if (st_->rates.Idle()) st_->rates.MoveIdleTo(at);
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
  pids.reserve(8);  // a single-programme stream; more grow the vector
  setESLimit(1);
}

void Analyzer::State::feed(std::span<const uint8_t> data, Time at) {
  if (wallJitter) feedMs = unixMs(at);
  if (!data.empty()) observeMDI(data.size(), at);
  if (skip > 0) {
    // The timecode or parity bytes that follow the last packet of the previous chunk.
    const size_t k = std::min(skip, data.size());
    data = data.subspan(k);
    skip -= k;
  }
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
      off += stride;
      if (off > n) {
        skip = off - n;
        off = n;
      }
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

namespace {

// Offset i is a packet start for stride s when the sync bytes at i + s·k, k = 1..4, hold, or when
// the buffer ends after at least two of them matched.
bool alignedAt(const uint8_t* b, size_t n, size_t i, size_t s) {
  for (size_t k = 1; k <= 4; ++k) {
    const size_t pos = i + s * k;
    if (pos >= n) return k >= 2;
    if (b[pos] != kSyncByte) return false;
  }
  return true;
}

}  // namespace

size_t Analyzer::State::resync(const uint8_t* b, size_t n) {
  for (size_t i = 0; i + kPacketSize <= n; ++i) {
    if (b[i] != kSyncByte) continue;
    // The stride found last is tried first, so a short buffer keeps the stream's packet size.
    size_t found = alignedAt(b, n, i, stride) ? stride : 0;
    for (size_t k = 0; found == 0 && k < std::size(kStrides); ++k) {
      if (kStrides[k] != stride && alignedAt(b, n, i, kStrides[k])) found = kStrides[k];
    }
    if (found != 0) {
      stride = found;
      packetSize = static_cast<int>(found);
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
  timeKnown = true;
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
  ps.lastSeen = at;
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
  tOK = trNow(t);
  if (tOK) {
    // The PAT is due from the first packet on: a stream that never carries one counts too.
    if (!patTimer.has) {
      patTimer.has = true;
      patTimer.lastMs = t;
    }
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

  // A PES start counts even scrambled: the stream is still arriving.
  if (h.PUSI && h.HasPayload && (roles & kRoleES) != 0) {
    ++ps.pes;
    ps.pesAt = at;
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
    patAssembler.Feed(payload, h.PUSI, [this](auto sec) { onPATSection(sec); });
  } else if ((roles & kRolePMT) != 0) {
    pmts.find(pid)->second.assembler.Feed(payload, h.PUSI,
                                          [this, pid](auto sec) { onPMTSection(pid, sec); });
  } else if (pid == 1) {
    catAssembler.Feed(payload, h.PUSI, [this](auto sec) { onCATSection(sec); });
  } else if (pid >= 0x10 && pid < 0x10 + kSICount) {
    const int which = pid - 0x10;
    si.assemblers[static_cast<size_t>(which)].Feed(
        payload, h.PUSI, [this, which](auto sec) { onSISection(which, sec); });
  } else if ((roles & kRoleSCTE35) != 0) {
    scte35Asm.find(pid)->second.Feed(payload, h.PUSI,
                                     [this, at](auto sec) { applySplice(sec, at); });
  } else if (h.PUSI && (roles & kRoleES) != 0) {
    const bool rai = h.HasAdaptation && p[4] > 0 && (p[5] & 0x40) != 0;
    checkPTS(ps, pid, payload, at, rai);
  }
  if ((roles & kRoleVideo) != 0 && !ps.videoDone) {
    const auto vt = videoType.find(pid);
    scanVideo(ps, pid, vt == videoType.end() ? 0 : vt->second, payload);
  }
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
  bool measured = false;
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
      measured = true;
      pcrAccuracy(s, delta);
      s.intervalMs = s.intervalMs == 0 ? c : s.intervalMs + (c - s.intervalMs) / 8;
      if (wallJitter) {
        const double j = std::fabs(durMs(at - s.lastAt) - c);
        s.jitterMs = s.jitterMs == 0 ? j : s.jitterMs + (j - s.jitterMs) / 8;
        s.maxJitter = std::max(s.maxJitter, j);
      }
    }
  }
  if (!measured) s.accAnchored = false;
  s.has = true;
  s.lastPCR = pcr;
  s.lastAt = at;
  s.lastPos = totalPackets * kPacketSize;
}

namespace {

// Intervals that must keep the rate before the stream counts as constant-rate, how far (relative)
// one interval's rate may stray from the model, and the accuracy limit.
constexpr double kCBRTolerance = 0.005;
constexpr double kPCRAccuracyNs = 500;

}  // namespace

void Analyzer::State::pcrAccuracy(PcrState& s, uint64_t delta) {
  const uint64_t pos = totalPackets * kPacketSize;
  if (pos <= s.lastPos) return;
  const auto reanchor = [&s](uint64_t at) {
    s.accAnchored = true;
    s.anchorPos = s.refPos = at;
    s.refTicks = s.sumTicks = 0;
    s.cbrRun = 0;
    s.accMisses = 0;
  };
  if (!s.accAnchored) reanchor(s.lastPos);
  const auto d = static_cast<double>(delta);
  const auto bytes = static_cast<double>(pos - s.lastPos);
  s.sumTicks += d;
  if (s.refPos == s.anchorPos) {  // the first interval sets the rate
    s.refPos = pos;
    s.refTicks = s.sumTicks;
    return;
  }
  const double rate = s.refTicks / static_cast<double>(s.refPos - s.anchorPos);  // ticks per byte
  if (std::fabs(d / bytes - rate) > rate * kCBRTolerance) {
    // Variable rate: start the model again from here.
    reanchor(pos);
    return;
  }
  if (s.cbrRun < kCBRIntervals) ++s.cbrRun;
  const double errNs =
      std::fabs(s.sumTicks - s.refTicks - rate * static_cast<double>(pos - s.refPos)) * 1000 / 27;
  if (s.cbrRun >= kCBRIntervals) {
    s.accWorstNs = std::max(s.accWorstNs, errNs);
    if (errNs > kPCRAccuracyNs) {
      ++tr.PCRAccuracyError;
      // A second miss in a row is a step of the clock, not one bad value: follow it.
      if (++s.accMisses < 2) return;
    }
  }
  s.accMisses = 0;
  s.refPos = pos;
  s.refTicks = s.sumTicks;
}

void Analyzer::State::observeMDI(size_t bytes, Time at) {
  MDIState& m = mdi;
  if (m.out.IATCounts.empty()) m.out.IATCounts.assign(std::size(MDIStats::kIATBoundsMs) + 1, 0);
  if (m.out.Datagrams > 0 && !at.Before(m.lastArrivalAt)) {
    const double iat = durMs(at - m.lastArrivalAt);
    size_t k = 0;
    while (k < std::size(MDIStats::kIATBoundsMs) && iat > MDIStats::kIATBoundsMs[k]) ++k;
    ++m.out.IATCounts[k];
    m.out.IATSumMs += iat;
    m.iatMaxMs = std::max(m.iatMaxMs, iat);
  }
  m.lastArrivalAt = at;
  ++m.out.Datagrams;
  if (m.startAt.IsZero()) m.startAt = at;
  if (m.drainBytesPerMs > 0) {
    // The virtual buffer just before and just after this arrival.
    const double vb = m.bytes - m.drainBytesPerMs * durMs(at - m.startAt);
    m.vbMin = std::min(m.vbMin, vb);
    m.vbMax = std::max(m.vbMax, vb + static_cast<double>(bytes));
  }
  m.bytes += static_cast<double>(bytes);
}

void Analyzer::State::snapshotMDI(Time now, uint64_t lost) {
  MDIState& m = mdi;
  if (m.startAt.IsZero() || !m.startAt.Before(now)) return;
  const double dur = durMs(now - m.startAt);
  double df = 0;
  if (m.drainBytesPerMs > 0) {
    const double vb = m.bytes - m.drainBytesPerMs * dur;
    df = (std::max(m.vbMax, vb) - std::min(m.vbMin, vb)) / m.drainBytesPerMs;
  }
  m.out.DFMs = df;
  m.out.DFMaxMs = std::max(m.out.DFMaxMs, df);
  m.out.MLR = static_cast<double>(lost >= m.lostAtStart ? lost - m.lostAtStart : 0) / (dur / 1000);
  m.out.MLRMax = std::max(m.out.MLRMax, m.out.MLR);
  m.out.IATMaxMs = m.iatMaxMs;
  m.iatMaxMs = 0;
  m.drainBytesPerMs = m.bytes / dur;
  m.startAt = now;
  m.bytes = 0;
  m.vbMin = m.vbMax = 0;
  m.lostAtStart = lost;
}

void Analyzer::State::checkPTS(PidState& ps, uint16_t pid, std::span<const uint8_t> payload,
                               Time at, bool rai) {
  const double pts = parsePTS(payload);
  if (pts < 0) return;
  if ((role[pid] & kRoleVideo) != 0) {
    // One picture per PES; a random-access indicator closes the group of pictures.
    if (rai) {
      if (ps.gopCount > 0) ps.gop = ps.gopCount;
      if (ps.rapPTSMs >= 0) ps.idrDistMs = ptsDelta(pts, ps.rapPTSMs);
      ps.gopCount = 1;
      ps.rapPTSMs = pts;
    } else if (ps.gopCount >= 0) {
      ++ps.gopCount;
    }
  }
  if (ptsRefPID == 0 || (clockPID != 0 && clockPID == pid)) ptsRefPID = pid;
  if (pid == ptsRefPID) {
    const bool brk = lastPTSMs != 0 && std::fabs(ptsDelta(pts, lastPTSMs)) > 5000;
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
  // The repetition rule is about pictures and sound; subtitles and data come when they have to.
  if (ps.hasPtsLast && (role[pid] & kRoleAV) != 0) {
    const double gap = ptsDelta(pts, ps.ptsLast);
    if (gap > 700 && gap < 60000) ++tr.PTSError;
  }
  ps.ptsLast = pts;
  ps.hasPtsLast = true;
}

void Analyzer::State::scanVideo(PidState& ps, uint16_t pid, uint8_t streamType,
                                std::span<const uint8_t> payload) {
  const size_t limit = esLimit;
  if (!ps.video) {
    // The stream's search memory is spent (only with thousands of video PIDs): wait for room.
    if (esBytes + limit + kPacketSize > kESBudget) return;
    ps.video = std::make_unique<VideoScan>();
    ps.video->esBuf.reserve(limit + kPacketSize);
    esBytes += ps.video->esBuf.capacity();
  }
  VideoScan& v = *ps.video;
  // The buffer never grows past the capacity it was given; a smaller limit (more video PIDs)
  // takes effect at the next cut.
  const bool full = v.esBuf.size() + payload.size() > v.esBuf.capacity();
  if (!full) {
    v.esBuf.insert(v.esBuf.end(), payload.begin(), payload.end());
    if (v.esBuf.size() - v.esScanAt < kESScanStep && v.esBuf.size() < limit) return;
  }
  v.esScanAt = v.esBuf.size();
  if (auto info = videoFromES(v.esBuf, streamType, v.resume)) {
    info->PID = pid;
    video[pid] = std::move(*info);
    ps.videoDone = true;
    releaseVideoScan(ps);
    return;
  }
  if (!full && v.esBuf.size() < limit) return;
  // Cut: keep a parameter set whose end has not arrived yet, or else the last bytes, where a
  // start code may begin, in a buffer sized for the current limit.
  size_t keep = v.esBuf.size() - std::min(v.resume, v.esBuf.size());
  keep = std::max<size_t>(keep, std::min<size_t>(8, v.esBuf.size()));
  if (keep > std::min(kESKeepMax, limit / 2)) keep = std::min<size_t>(8, v.esBuf.size());
  std::vector<uint8_t> next;
  next.reserve(limit + kPacketSize);
  next.assign(v.esBuf.end() - static_cast<ptrdiff_t>(keep), v.esBuf.end());
  if (full) next.insert(next.end(), payload.begin(), payload.end());
  esBytes = esBytes - v.esBuf.capacity() + next.capacity();
  v.esBuf.swap(next);
  v.esScanAt = 0;
  v.resume = 0;
}

void Analyzer::State::setESLimit(size_t searching) {
  const size_t share = kESBudget / std::max<size_t>(searching, 1) - kPacketSize;
  esLimit = std::clamp(share, kESMin, kESMax);
}

void Analyzer::State::releaseVideoScan(PidState& ps) {
  if (!ps.video) return;
  esBytes -= ps.video->esBuf.capacity();
  ps.video.reset();
}

// ---------------------------------------------------------------------------------------------
// Timebase, windows, limits.

void Analyzer::State::resetTimebase() {
  for (auto& ps : pids) {
    ps.lastCC = -1;
    ps.dupSeen = false;
    ps.hasPtsLast = false;
    ps.gopCount = -1;
    ps.rapPTSMs = -1;
  }
  for (auto& s : pcrs) {
    s.has = false;
    s.accAnchored = false;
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
