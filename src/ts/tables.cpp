// PSI tables and SCTE-35 cues as they arrive on the analyzer's section assemblers.
#include <algorithm>

#include "ts/analyzer_state.h"
#include "ts/crc.h"
#include "ts/scte35.h"

namespace sw::ts {

namespace {

bool sameBytes(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

constexpr uint64_t kPTS33 = uint64_t{1} << 33;

}  // namespace

void Analyzer::State::onPATSection(std::span<const uint8_t> sec) {
  // A repeat of the installed PAT changes nothing; skip the CRC and the parse.
  if (sameBytes(sec, lastPATSection)) return;
  if (!crcOK(sec)) {
    ++tr.CRCError;
    return;
  }
  auto p = parsePAT(sec);
  if (!p) return;
  lastPATSection.assign(sec.begin(), sec.end());
  applyPAT(*p);
}

void Analyzer::State::onPMTSection(uint16_t pid, PmtEntry& e, std::span<const uint8_t> sec) {
  (void)pid;
  if (sameBytes(sec, e.lastSection)) return;
  if (!crcOK(sec)) {
    ++tr.CRCError;
    return;
  }
  auto p = parsePMT(sec);
  if (!p) return;
  e.lastSection.assign(sec.begin(), sec.end());
  applyPMT(e, std::move(*p));
}

void Analyzer::State::recordNeverSeen(uint16_t pid) {
  if ((role[pid] & kRoleNeverSeen) != 0) return;
  role[pid] |= kRoleNeverSeen;
  neverSeen[pid] = lastMs;
}

void Analyzer::State::applyPAT(const PAT& p) {
  if (patVersion >= 0 && patVersion != p.Version) ++tableChanges;
  pat = p;
  patVersion = p.Version;
  std::map<uint16_t, uint16_t> named;
  for (const auto& e : p.Programs) {
    if (e.ProgramNumber != 0) named[e.PMTPID] = e.ProgramNumber;
  }
  bool removed = false;
  for (auto it = pmts.begin(); it != pmts.end();) {
    if (named.count(it->first) == 0) {
      role[it->first] &= static_cast<uint8_t>(~kRolePMT);
      it = pmts.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  for (const auto& [pid, program] : named) {
    if (pmts.count(pid) != 0) continue;
    PmtEntry& e = pmts[pid];
    e.program = program;
    role[pid] |= kRolePMT;
    if (slot[pid] == 0) recordNeverSeen(pid);
  }
  // The streams of a program that left the PAT are no longer elementary streams of any
  // parsed PMT.
  if (removed) rebuildSets();
}

void Analyzer::State::applyPMT(PmtEntry& e, PMT p) {
  if (e.pmt && e.pmt->Version == p.Version) return;
  if (e.version >= 0) ++tableChanges;
  e.version = p.Version;
  e.pmt = std::move(p);
  rebuildSets();
}

void Analyzer::State::rebuildSets() {
  constexpr uint8_t kStreamRoles = kRoleES | kRoleVideo | kRoleSCTE35;
  for (uint16_t pid : esPIDs) {
    role[pid] &= static_cast<uint8_t>(~kStreamRoles);
    videoType[pid] = 0;
  }
  esPIDs.clear();
  std::map<uint16_t, SectionAssembler> scte;
  for (auto& [pmtPID, e] : pmts) {
    if (!e.pmt) continue;
    for (const auto& s : e.pmt->Streams) {
      if ((role[s.PID] & kRoleES) == 0) esPIDs.push_back(s.PID);
      role[s.PID] |= kRoleES;
      if (s.StreamType == 0x1B || s.StreamType == 0x24) {
        role[s.PID] |= kRoleVideo;
        videoType[s.PID] = s.StreamType;
      } else if (s.StreamType == 0x86) {
        role[s.PID] |= kRoleSCTE35;
        auto old = scte35Asm.find(s.PID);
        scte[s.PID] = old != scte35Asm.end() ? std::move(old->second) : SectionAssembler();
      }
    }
  }
  scte35Asm = std::move(scte);
  for (auto& [pmtPID, e] : pmts) {
    if (!e.pmt) continue;
    for (const auto& s : e.pmt->Streams) {
      if (s.StreamType != 0x86 && slot[s.PID] == 0) recordNeverSeen(s.PID);
    }
  }
}

void Analyzer::State::applySplice(std::span<const uint8_t> section, Time at) {
  auto info = parseSpliceInfo(section);
  if (!info) {
    ++spliceInvalid;
    return;
  }
  ++spliceMessages;
  if (info->Encrypted) ++spliceEncrypted;
  if (info->Command == 0x00) return;  // splice_null heartbeat
  auto ev = std::make_shared<SpliceEvent>();
  ev->Command = info->CommandName;
  ev->EventID = info->EventID;
  ev->OutOfNetwork = info->OutOfNetwork;
  ev->Immediate = info->Immediate;
  ev->Cancel = info->Cancel;
  ev->Encrypted = info->Encrypted;
  ev->Descriptors = info->Descriptors;
  ev->At = at;
  if (info->HasSpliceTime) {
    ev->HasPTS = true;
    ev->PTSMs = static_cast<double>(info->SpliceTime) / 90.0;
    if (lastPTSMs != 0) {
      // Distance to the current presentation time, taken the short way round the 2^33 wrap.
      const auto now = static_cast<int64_t>(lastPTSMs * 90.0);
      int64_t r = (static_cast<int64_t>(info->SpliceTime) - now) % static_cast<int64_t>(kPTS33);
      if (r < 0) r += static_cast<int64_t>(kPTS33);
      if (r > static_cast<int64_t>(kPTS33 / 2)) r -= static_cast<int64_t>(kPTS33);
      ev->HasPreRoll = true;
      ev->PreRollMs = static_cast<double>(r) / 90.0;
    }
  }
  if (info->HasDuration) {
    ev->HasDuration = true;
    ev->DurationMs = static_cast<double>(info->Duration) / 90.0;
  }
  lastSplice = std::move(ev);
}

}  // namespace sw::ts
