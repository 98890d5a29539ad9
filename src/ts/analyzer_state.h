// Internal state of the Analyzer, shared by its implementation files. Not part of the API.
#pragma once

#include <array>
#include <bitset>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rate/window.h"
#include "ts/analyzer.h"
#include "ts/psi.h"
#include "ts/si.h"

namespace sw::ts {

// Roles a PID plays in the current tables, so the per-packet path asks a flag, not a map.
enum : uint8_t {
  kRolePMT = 1,
  kRoleES = 2,
  kRoleVideo = 4,
  kRoleSCTE35 = 8,
  kRoleNeverSeen = 16,
  kRoleAV = 32,  // an audio or video elementary stream
};

// PCR intervals that must keep one byte rate before the stream counts as constant-rate.
constexpr int kCBRIntervals = 8;

struct RepTimer {
  double lastMs = 0;
  bool has = false;
  bool overdue = false;

  // Counts one error when the table arrives later than the limit and the gap was not counted.
  void observe(double t, double limit, uint64_t& errors) {
    if (has && !overdue && t - lastMs > limit) ++errors;
    lastMs = t;
    has = true;
    overdue = false;
  }
};

struct VideoScan {
  std::vector<uint8_t> esBuf;  // capacity fixed at the search limit, counted in State::esBytes
  size_t esScanAt = 0;
  size_t resume = 0;  // where the next search of esBuf may start
};

struct PidState {
  uint64_t packets = 0;
  uint64_t ccErrors = 0;
  uint64_t lostEstimate = 0;
  uint64_t scrambledPkts = 0;
  uint64_t teiCount = 0;
  Time scrambledAt;
  Time lastSeen;  // arrival of the PID's last packet
  double lastTRMs = 0;
  double ptsLast = 0;
  int32_t pcr = -1;  // index into State::pcrs
  uint16_t pid = 0;
  int8_t lastCC = -1;
  bool dupSeen = false;
  bool psi = false;
  bool pidOverdue = false;
  bool hasPtsLast = false;
  bool videoDone = false;
  double peakMbps = 0;
  // PES starts with a PTS, and the picture count between random-access points (video).
  uint64_t pes = 0;
  uint64_t pesAtSnap = 0;  // pes at the previous snapshot
  Time pesAt;              // arrival of the last PES start
  int gopCount = -1;       // pictures since the last random-access point; -1 before the first
  int gop = 0;
  double rapPTSMs = -1;  // PTS of the last random-access point
  double idrDistMs = 0;
  double pesRate = 0;  // at the last snapshot
  std::unique_ptr<rate::Window> rates;
  std::unique_ptr<VideoScan> video;
};

struct PcrState {
  uint16_t pid = 0;
  bool has = false;
  uint64_t lastPCR = 0;
  Time lastAt;
  uint64_t count = 0;
  double intervalMs = 0;
  double jitterMs = 0;
  double maxJitter = 0;
  // Accuracy against a constant byte rate: the anchor starts the rate model, ref is the last
  // PCR found accurate; positions are byte offsets in the stream, ticks are 27 MHz.
  bool accAnchored = false;
  uint64_t lastPos = 0;
  uint64_t anchorPos = 0, refPos = 0;
  double refTicks = 0;    // ticks from the anchor to ref
  double sumTicks = 0;    // ticks from the anchor to the last PCR
  int cbrRun = 0;         // intervals since the anchor that kept the rate
  int accMisses = 0;      // consecutive inaccurate PCRs
  double accWorstNs = 0;  // over the current snapshot interval
};

// DVB SI bookkeeping: one assembler per SI PID, the presence timers of the tables that must be
// there, and the last arrival of each table section for the repetition limits.
struct SIState {
  std::array<SectionAssembler, kSICount> assemblers;
  RepTimer nit, sdt, eit, tdt;
  bool expected = false;  // an SDT actual has been seen
  // (table_id, table_id_extension, section_number) -> last arrival, ms.
  std::map<uint32_t, double> lastSection;
  // SDT actual: the last section bytes by section number, and the services they name.
  std::map<uint8_t, std::vector<uint8_t>> sdtSections;
  std::map<uint16_t, SDTService> services;
  int sdtVersion = -1;
};

// Media Delivery Index of the arrivals: a virtual buffer filled by each chunk and drained at the
// rate of the previous interval.
struct MDIState {
  double drainBytesPerMs = 0;
  Time startAt;      // start of the interval; zero before the first arrival
  double bytes = 0;  // received in the interval
  double vbMin = 0, vbMax = 0;
  Time lastArrivalAt;
  double iatMaxMs = 0;
  uint64_t lostAtStart = 0;
  MDIStats out;  // cumulative figures and the last interval's
};

// A PID that carries PMT sections, of one program or of several.
struct PmtEntry {
  SectionAssembler assembler;
  RepTimer timer;
};

// A program named by the PAT, with the PMT that arrived for it.
struct ProgramEntry {
  uint16_t pmtPID = 0;
  std::optional<PMT> pmt;
  std::vector<uint8_t> lastSection;  // bytes of the installed PMT, to skip identical repeats
  int version = -1;
};

struct Analyzer::State {
  State();

  void feed(std::span<const uint8_t> data, Time at);
  Stats snapshot(Time now);
  void resetTimebase();
  void setRateWindow(Duration d);
  void setPSIIntervalHint(Duration hint);

  // Packet path.
  size_t resync(const uint8_t* b, size_t n);
  void noteResyncCycle(size_t n, const uint8_t* discarded, Time at);
  void processPacket(const uint8_t* p, Time at);
  PidState& pidFor(uint16_t pid);
  bool trNow(double& t);
  void recordPCR(PidState& ps, uint16_t pid, uint64_t pcr, Time at, bool discontinuity);
  void checkPTS(PidState& ps, uint16_t pid, std::span<const uint8_t> payload, Time at, bool rai);
  void scanVideo(PidState& ps, uint16_t pid, uint8_t streamType, std::span<const uint8_t> payload);

  // Tables.
  void onPATSection(std::span<const uint8_t> section);
  void onPMTSection(uint16_t pid, std::span<const uint8_t> section);
  void onCATSection(std::span<const uint8_t> section);
  void applyPAT(const PAT& pat);
  void applyPMT(ProgramEntry& e, PMT pmt);
  void rebuildSets();
  void recordNeverSeen(uint16_t pid);
  void applySplice(std::span<const uint8_t> section, Time at);
  void onSISection(int which, std::span<const uint8_t> section);
  void expectSI(double t);
  void observeMDI(size_t bytes, Time at);
  void snapshotMDI(Time now, uint64_t lost);
  void pcrAccuracy(PcrState& s, uint64_t delta);

  // Snapshot helpers.
  void referencedSets(std::bitset<kPIDCount>& tables, std::bitset<kPIDCount>& kept) const;
  void snapshotTR(double t, const std::bitset<kPIDCount>& tables,
                  const std::bitset<kPIDCount>& kept);
  void releaseIdlePIDs(Time now, const std::bitset<kPIDCount>& kept);
  void releasePID(size_t index);
  void releaseVideoScan(PidState& ps);
  void setESLimit(size_t searching);
  EncapInfo encapInfo(Time now) const;

  // Alignment and totals.
  std::vector<uint8_t> tail;
  size_t skip = 0;              // bytes after the last packet (timecode or parity) still to come
  size_t stride = kPacketSize;  // 188, 192 (timecode first) or 204 (parity after)
  int packetSize = 0;           // stride of the last alignment found; 0 before any
  bool synced = false;
  bool wallJitter = true;
  Duration rateWindow{};
  uint64_t totalPackets = 0;
  uint64_t totalBytes = 0;
  uint64_t syncLosses = 0;
  uint64_t bytesDiscarded = 0;
  double feedMs = 0;  // arrival time of the chunk being fed, Unix ms

  // Encapsulation detector.
  uint64_t encapRunPkts = 0;
  uint64_t encapPrevRun = 0;
  size_t encapPrevBytes = 0;
  int encapHits = 0;
  uint64_t encapRun = 0;
  size_t encapBytes = 0;
  Time encapLastAt;
  std::string encapSampleHex;

  uint64_t teiCount = 0;
  uint64_t nullPackets = 0;

  // Per-PID state by direct index: slot[pid] is 1 + the index in pids, 0 when never seen.
  std::array<uint16_t, kPIDCount> slot{};
  std::vector<PidState> pids;
  std::array<uint8_t, kPIDCount> role{};
  // Stream type (0x1B, 0x24) of the PIDs with the video role: a handful, not a table per PID.
  std::map<uint16_t, uint8_t> videoType;
  std::vector<PcrState> pcrs;
  // Counts of PIDs whose state was released, kept in the stream's totals.
  uint64_t releasedCC = 0;
  uint64_t releasedLost = 0;
  uint64_t releasedPSICC = 0;

  // PSI.
  SectionAssembler patAssembler;
  std::vector<uint8_t> lastPATSection;
  std::optional<PAT> pat;
  int patVersion = -1;
  std::map<uint16_t, PmtEntry> pmts;          // by PMT PID
  std::map<uint16_t, ProgramEntry> programs;  // by program number
  uint16_t networkPID = 0;                    // NIT PID named by program 0; 0 when none
  SectionAssembler catAssembler;
  std::vector<uint16_t> emmPIDs;  // CA PIDs named by the current CAT
  std::vector<uint16_t> esPIDs;
  std::map<uint16_t, SectionAssembler> scte35Asm;
  uint64_t tableChanges = 0;

  // Video parameters found, by PID, and the SPS search memory shared by the stream's video PIDs.
  std::map<uint16_t, VideoInfo> video;
  size_t esBytes = 0;  // bytes reserved by every VideoScan
  size_t esLimit = 0;  // search limit of one PID's buffer for the current number of video PIDs

  // SCTE-35.
  uint64_t spliceMessages = 0;
  uint64_t spliceInvalid = 0;
  uint64_t spliceEncrypted = 0;
  std::shared_ptr<const SpliceEvent> lastSplice;

  // TR 101 290.
  TR101290 tr;
  RepTimer patTimer;
  uint16_t clockPID = 0;
  double streamMs = 0;
  bool streamOK = false;
  double lastMs = 0;
  bool timeKnown = false;  // lastMs holds a time reference
  bool catSeen = false;
  bool catErrLatch = false;
  std::bitset<kPIDCount> unrefCounted;
  std::map<uint16_t, double> neverSeen;
  double trPATMs = 500;
  double trPMTMs = 500;
  double trPIDMs = 5000;

  rate::Window rates;

  SIState si;
  bool tOK = false;  // the packet being processed has a time reference, in lastMs
  MDIState mdi;
  Time prevSnapAt;

  // PTS tracking; pending samples live in a fixed ring so the packet path never allocates.
  static constexpr size_t kMaxPTSPending = 4096;
  double lastPTSMs = 0;
  Time lastPTSAt;
  uint16_t ptsRefPID = 0;
  std::vector<PTSSample> ptsRing;
  size_t ptsHead = 0;
  size_t ptsCount = 0;
  uint64_t timebaseResets = 0;
  uint64_t ptsBreaks = 0;
};

}  // namespace sw::ts
