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
  if (s.size() < 12 || s[0] != 0x01 || (s[5] & 0x01) == 0) return;
  if (!crcOK(s)) {
    ++tr.CRCError;
    return;
  }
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
  }
  videoType.clear();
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

namespace sw::ts {

namespace {

// The error counter of each SI PID's own check.
uint64_t& siCounter(TR101290& tr, int which) {
  switch (which) {
    case kSINIT:
      return tr.NITError;
    case kSISDT:
      return tr.SDTError;
    case kSIEIT:
      return tr.EITError;
    case kSIRST:
      return tr.RSTError;
    default:
      return tr.TDTError;
  }
}

// The tables whose own check also forbids two sections closer than the minimum gap.
bool siMinGapChecked(uint8_t tableID) {
  return tableID == 0x40 || tableID == 0x42 || tableID == 0x4E || tableID == 0x70 ||
         tableID == 0x71;
}

// The presence timer of the tables that must be there (NIT, SDT and EIT p/f actual, TDT).
RepTimer* presenceTimer(SIState& si, uint8_t tableID) {
  switch (tableID) {
    case 0x40:
      return &si.nit;
    case 0x42:
      return &si.sdt;
    case 0x4E:
      return &si.eit;
    case 0x70:
      return &si.tdt;
    default:
      return nullptr;
  }
}

// Bounds the memory of section arrivals (EIT schedules can name many sections).
constexpr size_t kSISectionKeys = 1024;

}  // namespace

// An SDT actual makes the stream a DVB one: from then on NIT, EIT present/following and TDT are
// due like the SDT itself.
void Analyzer::State::expectSI(double t) {
  si.expected = true;
  if (!tOK) return;
  for (RepTimer* timer : {&si.nit, &si.eit, &si.tdt}) {
    if (!timer->has) {
      timer->has = true;
      timer->lastMs = t;
    }
  }
}

void Analyzer::State::onSISection(int which, std::span<const uint8_t> sec) {
  const uint8_t tid = sec[0];
  if (tid == 0x72) return;  // stuffing
  const bool longForm = (sec[1] & 0x80) != 0;
  const bool isSDTActual = which == kSISDT && tid == 0x42;
  const auto sectionNumber = static_cast<uint8_t>(sec.size() > 6 ? sec[6] : 0);
  // Every long section carries a CRC, and so does the TOT. A repeat of an installed SDT section
  // was checked when it was installed.
  bool repeat = false;
  if (isSDTActual) {
    auto it = si.sdtSections.find(sectionNumber);
    repeat = it != si.sdtSections.end() && sameBytes(sec, it->second);
  }
  if (!repeat && (longForm || tid == 0x73) && !crcOK(sec)) {
    ++tr.CRCError;
    return;
  }
  if (isSDTActual) {
    if (!si.expected) expectSI(lastMs);
    if (!repeat) {
      if (auto sdt = parseSDT(sec)) {
        if (sdt->Version != si.sdtVersion) {
          si.sdtVersion = sdt->Version;
          si.services.clear();
          si.sdtSections.clear();
        }
        for (auto& svc : sdt->Services) si.services[svc.ServiceID] = std::move(svc);
        si.sdtSections[sectionNumber].assign(sec.begin(), sec.end());
      }
    }
  }
  if (!si.expected) return;
  if (!siTableAllowed(which, tid)) {
    ++siCounter(tr, which);
    return;
  }
  if (!tOK) return;
  const double t = lastMs;
  uint32_t key = uint32_t{tid} << 24;
  if (longForm && sec.size() >= 8)
    key |= (uint32_t{sec[3]} << 16) | (uint32_t{sec[4]} << 8) | sec[6];
  if (si.lastSection.size() >= kSISectionKeys && si.lastSection.count(key) == 0) {
    si.lastSection.clear();
  }
  auto [it, fresh] = si.lastSection.try_emplace(key, t);
  if (!fresh) {
    const double gap = t - it->second;
    const double most = siMaxGapMs(tid);
    if (gap < kSIMinGapMs) {
      ++tr.SIRepetitionError;
      if (siMinGapChecked(tid)) ++siCounter(tr, which);
    } else if (most > 0 && gap > most) {
      ++tr.SIRepetitionError;
    }
    it->second = t;
  }
  // The tables that must be present: within their maximum gap, counted by their PID's check.
  if (RepTimer* timer = presenceTimer(si, tid))
    timer->observe(t, siMaxGapMs(tid), siCounter(tr, which));
}

}  // namespace sw::ts
