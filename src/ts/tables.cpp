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

void Analyzer::State::onPMTSection(uint16_t pid, std::span<const uint8_t> sec) {
  // Several programs may share one PMT PID: each section goes to the program it names.
  auto owner = [&](uint16_t number) -> ProgramEntry* {
    auto it = programs.find(number);
    if (it != programs.end() && it->second.pmtPID == pid) return &it->second;
    // A PID that serves one program only takes its PMT whatever number the PMT carries.
    ProgramEntry* only = nullptr;
    for (auto& [n, e] : programs) {
      if (e.pmtPID != pid) continue;
      if (only != nullptr) return nullptr;
      only = &e;
    }
    return only;
  };
  if (sec.size() >= 5) {
    const ProgramEntry* e = owner(static_cast<uint16_t>((sec[3] << 8) | sec[4]));
    if (e != nullptr && sameBytes(sec, e->lastSection)) return;
  }
  if (!crcOK(sec)) {
    ++tr.CRCError;
    return;
  }
  auto p = parsePMT(sec);
  if (!p) return;
  ProgramEntry* e = owner(p->ProgramNumber);
  if (e == nullptr) return;
  e->lastSection.assign(sec.begin(), sec.end());
  applyPMT(*e, std::move(*p));
}

void Analyzer::State::onCATSection(std::span<const uint8_t> s) {
  if (s.size() < 12 || s[0] != 0x01 || (s[5] & 0x01) == 0 || !crcOK(s)) return;
  std::vector<uint16_t> pids;
  forEachCAPID(s.subspan(8, s.size() - 12), [&](uint16_t pid) { pids.push_back(pid); });
  emmPIDs = std::move(pids);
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
  std::map<uint16_t, uint16_t> named;  // program number -> PMT PID
  networkPID = 0;
  for (const auto& e : p.Programs) {
    if (e.ProgramNumber != 0) {
      named[e.ProgramNumber] = e.PMTPID;
    } else {
      networkPID = e.PMTPID;
    }
  }
  bool removed = false;
  for (auto it = programs.begin(); it != programs.end();) {
    auto n = named.find(it->first);
    if (n == named.end() || n->second != it->second.pmtPID) {
      removed = removed || it->second.pmt.has_value();
      it = programs.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = pmts.begin(); it != pmts.end();) {
    bool still = false;
    for (const auto& [number, pid] : named) still = still || pid == it->first;
    if (!still) {
      role[it->first] &= static_cast<uint8_t>(~kRolePMT);
      it = pmts.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [number, pid] : named) {
    if (programs.count(number) == 0) programs[number].pmtPID = pid;
    if (pmts.count(pid) != 0) continue;
    PmtEntry& e = pmts[pid];
    role[pid] |= kRolePMT;
    if (slot[pid] == 0) recordNeverSeen(pid);
    // The PMT is due from now on, like the PAT from the first packet.
    if (timeKnown) {
      e.timer.has = true;
      e.timer.lastMs = lastMs;
    }
  }
  // The streams of a program that left the PAT are no longer elementary streams of any
  // parsed PMT.
  if (removed) rebuildSets();
}

void Analyzer::State::applyPMT(ProgramEntry& e, PMT p) {
  if (e.pmt && e.pmt->Version == p.Version) return;
  if (e.version >= 0) ++tableChanges;
  e.version = p.Version;
  e.pmt = std::move(p);
  rebuildSets();
}

namespace {

bool isVideoType(uint8_t t) {
  return t == 0x01 || t == 0x02 || t == 0x1B || t == 0x24 || t == 0x33;
}

}  // namespace

void Analyzer::State::rebuildSets() {
  constexpr uint8_t kStreamRoles = kRoleES | kRoleVideo | kRoleSCTE35 | kRoleAV;
  std::vector<uint16_t> wasVideo;
  for (uint16_t pid : esPIDs) {
    if ((role[pid] & kRoleVideo) != 0) wasVideo.push_back(pid);
    role[pid] &= static_cast<uint8_t>(~kStreamRoles);
    videoType[pid] = 0;
  }
  esPIDs.clear();
  std::map<uint16_t, SectionAssembler> scte;
  size_t searching = 0;
  for (auto& [number, e] : programs) {
    if (!e.pmt) continue;
    for (const auto& s : e.pmt->Streams) {
      if ((role[s.PID] & kRoleES) == 0) esPIDs.push_back(s.PID);
      role[s.PID] |= kRoleES;
      if (s.IsAudio() || isVideoType(s.StreamType)) role[s.PID] |= kRoleAV;
      if (s.StreamType == 0x1B || s.StreamType == 0x24) {
        if ((role[s.PID] & kRoleVideo) == 0 &&
            (slot[s.PID] == 0 || !pids[slot[s.PID] - 1].videoDone)) {
          ++searching;
        }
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
  // A PID that is no longer video gives its search memory back; the limit of each PID's search
  // shares the stream's budget among those still searching.
  for (uint16_t pid : wasVideo) {
    if ((role[pid] & kRoleVideo) == 0 && slot[pid] != 0) releaseVideoScan(pids[slot[pid] - 1]);
  }
  setESLimit(searching);
  for (auto& [number, e] : programs) {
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
