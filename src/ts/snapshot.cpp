// The analyzer's snapshot: totals, rates, per-PID records, tables and the TR 101 290 checks that
// run at snapshot time.
#include <fmt/format.h>

#include <algorithm>

#include "ts/analyzer_state.h"

namespace sw::ts {

namespace {

// How recent the last scrambled packet must be for a PID to be reported as scrambled.
constexpr Duration kScrambledAge = 10 * kSecond;
// A PID the tables do not name is forgotten after this long without a packet.
constexpr Duration kPIDIdle = 60 * kSecond;

}  // namespace

// tables: what the PAT and PMTs name for PID presence (PMT PIDs, elementary streams, PCR PIDs).
// kept: that plus every PID a table points to without expecting it to be regular (ECM and EMM
// PIDs of CA descriptors, the NIT PID of program 0) and the DVB SI PIDs up to 31.
void Analyzer::State::referencedSets(std::bitset<kPIDCount>& tables,
                                     std::bitset<kPIDCount>& kept) const {
  // PMT PIDs are included before their PMT has arrived, so their absence can be noticed.
  for (const auto& [pmtPID, e] : pmts) tables.set(pmtPID);
  for (const auto& [number, e] : programs) {
    if (!e.pmt) continue;
    for (const auto& s : e.pmt->Streams) {
      tables.set(s.PID);
      for (uint16_t ca : s.CAPIDs) kept.set(ca);
    }
    // The null PID in this field means the program has no PCR.
    if (e.pmt->PCRPID != kNullPID) tables.set(e.pmt->PCRPID);
    for (uint16_t ca : e.pmt->CAPIDs) kept.set(ca);
  }
  for (uint16_t emm : emmPIDs) kept.set(emm);
  if (networkPID != 0) kept.set(networkPID);
  for (uint16_t pid = 0; pid <= 31; ++pid) kept.set(pid);
  // Makes kept a superset of tables. The unreferenced check and the idle release look at kept
  // alone, so they rely on this.
  kept |= tables;
}

// t is in milliseconds on the same clock as the timers' lastMs. Every condition found here is
// marked once counted, so repeated snapshots during one long gap add a single error.
void Analyzer::State::snapshotTR(double t, const std::bitset<kPIDCount>& referenced,
                                 const std::bitset<kPIDCount>& kept) {
  // A late table counts once: here or at its arrival, whichever comes first.
  auto overdue = [t](RepTimer& timer, double limit, uint64_t& errors) {
    // A table that has not arrived yet has no start time and is not counted by this check.
    if (timer.has && !timer.overdue && t - timer.lastMs > limit) {
      timer.overdue = true;
      ++errors;
    }
  };
  overdue(patTimer, trPATMs, tr.PATError);
  for (auto& [pid, e] : pmts) overdue(e.timer, trPMTMs, tr.PMTError);
  if (si.expected) {
    overdue(si.nit, 10000, tr.NITError);
    overdue(si.sdt, 2000, tr.SDTError);
    overdue(si.eit, 2000, tr.EITError);
    overdue(si.tdt, 30000, tr.TDTError);
  }

  for (auto& ps : pids) {
    // SCTE-35 cues come at irregular times, so a silent cue PID is no presence error.
    if (!referenced.test(ps.pid) || (role[ps.pid] & kRoleSCTE35) != 0) continue;
    if (!ps.pidOverdue && ps.lastTRMs > 0 && t - ps.lastTRMs > trPIDMs) {
      ps.pidOverdue = true;
      ++tr.PIDError;
    }
  }
  // Holds PIDs still waiting for a first packet, with the time the wait began. Counting one erases
  // it and clears its role bit together, so the map and the bit stay in step; an entry no table
  // references stays in the map uncounted.
  for (auto it = neverSeen.begin(); it != neverSeen.end();) {
    if (referenced.test(it->first) && t - it->second > trPIDMs) {
      ++tr.PIDError;
      role[it->first] &= static_cast<uint8_t>(~kRoleNeverSeen);
      it = neverSeen.erase(it);
    } else {
      ++it;
    }
  }

  // Until the PAT and at least one elementary stream are known, nearly every PID would look
  // unreferenced. unrefCounted then limits each PID to one error.
  if (patVersion >= 0 && !esPIDs.empty()) {
    for (const auto& ps : pids) {
      if (ps.pid == kNullPID || kept.test(ps.pid) || unrefCounted.test(ps.pid)) {
        continue;
      }
      unrefCounted.set(ps.pid);
      ++tr.UnreferencedPID;
    }
  }
}

// Drops PIDs that are outside kept and have been silent for longer than kPIDIdle. It walks
// backwards because releasePID fills the hole at i with the last record, which this loop has
// already examined.
void Analyzer::State::releaseIdlePIDs(Time now, const std::bitset<kPIDCount>& kept) {
  bool released = false;
  for (size_t i = pids.size(); i-- > 0;) {
    if (kept.test(pids[i].pid) || now - pids[i].lastSeen <= kPIDIdle) continue;
    releasePID(i);
    released = true;
  }
  // The wide margin avoids reallocating for small changes: with 50 PIDs left, memory is given back
  // only when capacity exceeds 264.
  if (released && pids.capacity() > 4 * pids.size() + 64) pids.shrink_to_fit();
  if (released && pcrs.capacity() > 4 * pcrs.size() + 16) pcrs.shrink_to_fit();
}

// Forgets a PID's state; its counts stay in the stream's totals.
void Analyzer::State::releasePID(size_t i) {
  // slot maps a PID to its index in pids plus one, with 0 for no record. Both removals below swap
  // with the last element, so the indexes that point at the moved element must be repaired. ps
  // refers to position i and must not be used once that position is overwritten.
  PidState& ps = pids[i];
  if (ps.psi) {
    releasedPSICC += ps.ccErrors;
  } else {
    releasedCC += ps.ccErrors;
    releasedLost += ps.lostEstimate;
  }
  releaseVideoScan(ps);
  if (ps.pcr >= 0) {
    const auto k = static_cast<size_t>(ps.pcr);
    // The last clock takes the freed place and its owner's pcr index follows: with three clocks,
    // removing index 0 moves clock 2 to 0. This must run before pids is rearranged, while slot
    // still finds the owner.
    if (k + 1 != pcrs.size()) {
      pcrs[k] = pcrs.back();
      pids[slot[pcrs[k].pid] - 1].pcr = static_cast<int32_t>(k);
    }
    pcrs.pop_back();
  }
  slot[ps.pid] = 0;
  if (i + 1 != pids.size()) {
    pids[i] = std::move(pids.back());
    slot[pids[i].pid] = static_cast<uint16_t>(i + 1);
  }
  pids.pop_back();
}

// Builds the published record, but also changes state: it empties the PTS ring, advances the rate
// windows, restarts the per-interval values and may release PIDs. Two callers would therefore
// split the intervals and samples between them. Rates come first, then the timed checks and the
// release, and the lists are built from what remains.
Stats Analyzer::State::snapshot(Time now) {
  Stats s;
  s.Synced = synced;
  s.PacketSize = packetSize;
  s.TotalPackets = totalPackets;
  s.TotalBytes = totalBytes;
  s.SyncLosses = syncLosses;
  s.BytesDiscarded = bytesDiscarded;
  s.TEICount = teiCount;
  s.NullPackets = nullPackets;
  s.PATVersion = patVersion;
  s.TableChanges = tableChanges;
  s.TimebaseResets = timebaseResets;
  s.PTSBreaks = ptsBreaks;
  s.LastPTSMs = lastPTSMs;
  s.LastPTSAt = lastPTSAt;
  s.Encap = encapInfo(now);

  s.PTSSamples.reserve(ptsCount);
  for (size_t i = 0; i < ptsCount; ++i) {
    // Copies oldest first and wraps at the end of the ring: with the head on the last place and
    // two samples, it reads that place and then place 0.
    s.PTSSamples.push_back(ptsRing[(ptsHead + i) % kMaxPTSPending]);
  }
  ptsHead = 0;
  ptsCount = 0;

  if (totalPackets > 0) {
    s.NullRatio = static_cast<double>(nullPackets) / static_cast<double>(totalPackets);
  }
  s.MbpsTotal = rates.Observe(now, totalPackets, totalBytes).mbps;
  // The first snapshot has no earlier one to measure from, so it leaves the PES rates unchanged.
  const double sinceSnap = prevSnapAt.IsZero() ? 0 : Seconds(now - prevSnapAt);
  prevSnapAt = now;
  for (auto& ps : pids) {
    ps.peakMbps =
        std::max(ps.peakMbps, ps.rates->Observe(now, ps.packets, ps.packets * kPacketSize).mbps);
    // For example, 50 new PES packets over 2 seconds give a rate of 25.
    if (sinceSnap > 0) ps.pesRate = static_cast<double>(ps.pes - ps.pesAtSnap) / sinceSnap;
    ps.pesAtSnap = ps.pes;
  }
  // Last() returns what Observe computed in the loop above, so this has to follow it.
  if (slot[kNullPID] != 0) s.MbpsNull = pids[slot[kNullPID] - 1].rates->Last().mbps;
  // The total and null rates come from separate windows, and the clamp keeps their difference from
  // going below zero.
  s.MbpsPayload = std::max(0.0, s.MbpsTotal - s.MbpsNull);

  std::bitset<kPIDCount> tables;
  std::bitset<kPIDCount> kept;
  referencedSets(tables, kept);
  // With neither a wall clock nor a stream clock there is no time to judge gaps by, so all of
  // snapshotTR is skipped, including the unreferenced PID check.
  if (wallJitter || streamOK) {
    const double t = wallJitter ? static_cast<double>(now.UnixNano()) / 1e6 : streamMs;
    lastMs = t;
    timeKnown = true;
    snapshotTR(t, tables, kept);
  }
  // Runs after the checks, so an idle unreferenced PID is still counted before its record goes.
  // References into pids or pcrs taken before this call may no longer hold.
  releaseIdlePIDs(now, kept);
  s.TR = tr;
  // Sync losses and transport errors are counted outside tr, so they are filled in on the copy.
  // One sync loss counter feeds both sync fields.
  s.TR.TSSyncLoss = syncLosses;
  s.TR.SyncByteError = syncLosses;
  s.TR.TransportError = teiCount;
  s.TR.SIExpected = si.expected;
  for (auto& pc : pcrs) {
    if (pc.pid == clockPID) s.TR.PCRAccuracyApplicable = pc.cbrRun >= kCBRIntervals;
  }

  // Labels: fixed PSI PIDs, then each program's PMT, streams and PCR.
  std::map<uint16_t, std::string> labels = {{0, "PAT"},        {1, "CAT"},  {16, "NIT"},
                                            {17, "SDT/BAT"},   {18, "EIT"}, {20, "TDT/TOT"},
                                            {kNullPID, "Null"}};
  for (const auto& [number, e] : programs) {
    labels[e.pmtPID] = fmt::format("PMT prog {}", number);
    if (!e.pmt) continue;
    for (const auto& st : e.pmt->Streams) {
      labels[st.PID] = fmt::format("{} prog {}", st.TypeName(), number);
    }
    if (e.pmt->PCRPID != kNullPID) {
      auto it = labels.find(e.pmt->PCRPID);
      if (it != labels.end()) {
        // A PCR carried on an already labelled PID extends that label, while a PID used only for
        // PCR gets its own, such as "PCR prog 1".
        it->second += " +PCR";
      } else {
        labels[e.pmt->PCRPID] = fmt::format("PCR prog {}", number);
      }
    }
  }

  // Starting from the released counts keeps the totals from dropping when an idle PID is
  // forgotten.
  s.PSICCErrors = releasedPSICC;
  s.CCErrors = releasedCC;
  s.LostEstimate = releasedLost;
  auto& pidList = s.PIDs.Fill();
  if (pids.empty()) s.PIDs.items.reset();
  pidList.reserve(pids.size());
  for (const auto& ps : pids) {
    if (ps.psi) {
      s.PSICCErrors += ps.ccErrors;
    } else {
      s.CCErrors += ps.ccErrors;
      s.LostEstimate += ps.lostEstimate;
    }
    // Needs at least 10 scrambled packets as well as a recent one, so a few damaged headers do not
    // flag a PID.
    const bool scr = ps.scrambledPkts >= 10 && now - ps.scrambledAt <= kScrambledAge;
    if (scr) ++s.ScrambledPIDs;
    PIDStats p;
    p.PID = ps.pid;
    if (auto it = labels.find(ps.pid); it != labels.end()) p.Label = it->second;
    p.Packets = ps.packets;
    p.Mbps = ps.rates->Last().mbps;
    p.CCErrors = ps.ccErrors;
    p.LostEstimate = ps.lostEstimate;
    p.TEI = ps.teiCount;
    p.Scrambled = scr;
    p.PeakMbps = ps.peakMbps;
    if (s.PIDs.items) s.PIDs.items->push_back(std::move(p));
  }
  if (s.PIDs.items) {
    std::sort(s.PIDs.items->begin(), s.PIDs.items->end(),
              [](const PIDStats& a, const PIDStats& b) { return a.PID < b.PID; });
  }
  s.TR.ContinuityCountError = s.PSICCErrors + s.CCErrors;
  // Takes the loss total, so it must come after the loop that completes it.
  snapshotMDI(now, s.LostEstimate);
  s.MDI = mdi.out;

  for (const auto& [number, e] : programs) {
    if (!e.pmt) continue;
    ProgramInfo pi;
    pi.Number = e.pmt->ProgramNumber;
    pi.PMTPID = e.pmtPID;
    pi.PCRPID = e.pmt->PCRPID;
    for (const auto& st : e.pmt->Streams) {
      StreamInfo si;
      si.PID = st.PID;
      si.StreamType = st.StreamType;
      si.TypeName = st.TypeName();
      si.Audio = st.IsAudio();
      // A stream listed in the PMT without a PID record is still reported, with its counters at
      // zero.
      if (slot[st.PID] != 0) {
        const PidState& ps = pids[slot[st.PID] - 1];
        si.PES = ps.pes;
        if (ps.pes > 0) si.SincePES = now - ps.pesAt;
        si.PESRate = ps.pesRate;
        si.GOP = ps.gop;
        si.IDRDistanceMs = ps.idrDistMs;
      }
      pi.Streams.Add(std::move(si));
    }
    // In DVB the service_id equals the program_number, so the SDT entry is looked up by program
    // number.
    if (auto svc = this->si.services.find(pi.Number); svc != this->si.services.end()) {
      pi.Service = svc->second.Name;
      pi.Provider = svc->second.Provider;
      pi.ServiceType = svc->second.Type;
    }
    if (pi.Streams.items) {
      std::stable_sort(pi.Streams.items->begin(), pi.Streams.items->end(),
                       [](const StreamInfo& a, const StreamInfo& b) { return a.PID < b.PID; });
    }
    s.Programs.Add(std::move(pi));
  }
  if (s.Programs.items) {
    std::stable_sort(
        s.Programs.items->begin(), s.Programs.items->end(),
        [](const ProgramInfo& a, const ProgramInfo& b) { return a.Number < b.Number; });
  }

  for (auto& pc : pcrs) {
    PCRStats p;
    p.PID = pc.pid;
    p.Count = pc.count;
    p.IntervalMs = pc.intervalMs;
    p.JitterMs = pc.jitterMs;
    p.MaxJitter = pc.maxJitter;
    p.SinceLast = pc.has ? now - pc.lastAt : Duration(0);
    p.CBR = pc.cbrRun >= kCBRIntervals;
    p.AccuracyNs = pc.accWorstNs;
    s.PCR.Add(p);
    // Restarts the worst deviation, so each snapshot reports only its own interval.
    pc.accWorstNs = 0;
  }
  if (s.PCR.items) {
    std::sort(s.PCR.items->begin(), s.PCR.items->end(),
              [](const PCRStats& a, const PCRStats& b) { return a.PID < b.PID; });
  }

  for (const auto& [pid, v] : video) {
    // A PID that no longer has the video role is left out even if its video record remains.
    if ((role[pid] & kRoleVideo) != 0) s.Video.Add(v);
  }

  s.SCTE35.Present = !scte35Asm.empty();
  for (const auto& [pid, a] : scte35Asm) s.SCTE35.PIDs.Add(pid);
  s.SCTE35.Messages = spliceMessages;
  s.SCTE35.Invalid = spliceInvalid;
  s.SCTE35.Encrypted = spliceEncrypted;
  // Shares the event by pointer, so a snapshot keeps its cue after a newer one replaces it here.
  s.SCTE35.Last = lastSplice;
  return s;
}

}  // namespace sw::ts
