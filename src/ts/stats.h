// The analyzer's record of one stream and every record nested in it. Field names are the JSON
// names: these records are written under their own field names, in declaration order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace sw::ts {

// A foreign header repeated between packets, as found by the resync cycles.
struct EncapInfo {
  bool Detected = false;
  int IntruderBytes = 0;       // foreign bytes per cycle
  uint64_t PeriodPackets = 0;  // packets between two intrusions
  std::string SampleHex;       // lowercase hex of up to the first 4 intruder bytes
};

// ETSI TR 101 290 counters.
struct TR101290 {
  uint64_t TSSyncLoss = 0;
  uint64_t SyncByteError = 0;
  uint64_t PATError = 0;
  uint64_t ContinuityCountError = 0;
  uint64_t PMTError = 0;
  uint64_t PIDError = 0;
  uint64_t TransportError = 0;
  uint64_t CRCError = 0;
  uint64_t PCRError = 0;
  uint64_t PCRRepetitionError = 0;
  uint64_t PCRDiscontinuity = 0;
  uint64_t PTSError = 0;
  uint64_t CATError = 0;
  uint64_t UnreferencedPID = 0;
  // PCR against the constant-rate model of the stream's bytes (±500 ns); counted only while the
  // clock PID's stream is constant-rate, and PCRAccuracyApplicable says whether it is.
  uint64_t PCRAccuracyError = 0;
  bool PCRAccuracyApplicable = false;
  // DVB service information, checked only once the stream carries an SDT (SIExpected).
  bool SIExpected = false;
  uint64_t NITError = 0;
  uint64_t SIRepetitionError = 0;
  uint64_t SDTError = 0;
  uint64_t EITError = 0;
  uint64_t RSTError = 0;
  uint64_t TDTError = 0;
};

struct PIDStats {
  uint16_t PID = 0;
  std::string Label;
  uint64_t Packets = 0;
  double Mbps = 0;
  uint64_t CCErrors = 0;
  uint64_t LostEstimate = 0;
  uint64_t TEI = 0;
  bool Scrambled = false;
  double PeakMbps = 0;  // highest Mbps of the PID's rate window since it was first seen
};

struct StreamInfo {
  uint16_t PID = 0;
  uint8_t StreamType = 0;
  std::string TypeName;
  bool Audio = false;
  uint64_t PES = 0;     // PES packets started (with a PTS) on the PID
  Duration SincePES{};  // since the last of them; 0 before the first
  double PESRate = 0;   // PES packets per second over the last snapshot interval
  // Video only: pictures from one random-access point to the next, and their distance in ms.
  int GOP = 0;
  double IDRDistanceMs = 0;
};

struct ProgramInfo {
  uint16_t Number = 0;
  uint16_t PMTPID = 0;
  uint16_t PCRPID = 0;
  List<StreamInfo> Streams;  // ascending PID
  // From the SDT of this transport stream; empty when it has none for the program.
  std::string Service;
  std::string Provider;
  uint8_t ServiceType = 0;
};

struct PCRStats {
  uint16_t PID = 0;
  uint64_t Count = 0;
  double IntervalMs = 0;
  double JitterMs = 0;
  double MaxJitter = 0;
  Duration SinceLast{};   // 0 when the PID's timing was reset
  bool CBR = false;       // the PCRs follow one constant byte rate, so accuracy is measured
  double AccuracyNs = 0;  // largest PCR deviation from that rate over the last interval
};

// Media Delivery Index (RFC 4445) and datagram arrival statistics of the stream.
struct MDIStats {
  double DFMs = 0;     // delay factor over the last interval
  double MLR = 0;      // media packets lost per second over the last interval
  double DFMaxMs = 0;  // worst interval since the start
  double MLRMax = 0;
  uint64_t Datagrams = 0;
  double IATMaxMs = 0;  // longest inter-arrival time over the last interval
  // Histogram of inter-arrival times: upper bounds (ms) and counts, not cumulative; the last
  // count is for the times above the last bound.
  static constexpr double kIATBoundsMs[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  std::vector<uint64_t> IATCounts;
  double IATSumMs = 0;
};

struct VideoInfo {
  uint16_t PID = 0;
  std::string Codec;  // "H.264" or "H.265"
  int Width = 0;
  int Height = 0;
  std::string Profile;
  std::string Level;  // "%d.%d", empty when the level is 0
  double FPS = 0;     // 0 when not signalled
};

// The most recent SCTE-35 cue. Replaced, never modified, once published.
struct SpliceEvent {
  std::string Command;
  uint32_t EventID = 0;
  bool OutOfNetwork = false;
  bool Immediate = false;
  bool Cancel = false;
  bool Encrypted = false;
  int Descriptors = 0;
  Time At;
  bool HasPTS = false;
  double PTSMs = 0;
  bool HasDuration = false;
  double DurationMs = 0;
  bool HasPreRoll = false;
  double PreRollMs = 0;

  // Identifies a cue repeated across snapshots: "command|event id|pts ms|out of network".
  std::string Key() const;
};

struct SCTE35Stats {
  bool Present = false;
  List<uint16_t> PIDs;  // ascending
  uint64_t Messages = 0;
  uint64_t Invalid = 0;
  uint64_t Encrypted = 0;
  std::shared_ptr<const SpliceEvent> Last;  // null when no cue yet
};

struct PTSSample {
  double PTSMs = 0;
  Time At;
};

struct AudioES {
  uint16_t PID = 0;
  uint8_t Type = 0;
  std::string TypeName;
  bool Scrambled = false;
};

struct Stats {
  bool Synced = false;
  int PacketSize = 0;  // stride of the packets found: 188, 192 (timecode) or 204 (parity); 0 before
  uint64_t TotalPackets = 0;
  uint64_t TotalBytes = 0;
  uint64_t SyncLosses = 0;
  uint64_t BytesDiscarded = 0;
  uint64_t TEICount = 0;
  uint64_t NullPackets = 0;
  double NullRatio = 0;
  uint64_t CCErrors = 0;
  uint64_t LostEstimate = 0;
  uint64_t PSICCErrors = 0;
  int ScrambledPIDs = 0;
  EncapInfo Encap;
  double MbpsTotal = 0;
  double MbpsNull = 0;
  double MbpsPayload = 0;
  int PATVersion = -1;
  uint64_t TableChanges = 0;
  uint64_t TimebaseResets = 0;
  uint64_t PTSBreaks = 0;
  TR101290 TR;
  SCTE35Stats SCTE35;
  List<PIDStats> PIDs;         // ascending PID
  List<ProgramInfo> Programs;  // ascending program number
  List<PCRStats> PCR;          // ascending PID
  List<VideoInfo> Video;       // ascending PID
  MDIStats MDI;
  double LastPTSMs = 0;
  Time LastPTSAt;
  std::vector<PTSSample> PTSSamples;  // handed over once; never serialised

  // Audio elementary streams of every program, ascending PID.
  std::vector<AudioES> AudioStreams() const;
  // (a video elementary stream is scrambled, another elementary stream is scrambled).
  std::pair<bool, bool> ScrambledES() const;
};

// MPEG-1/2 video, H.264, HEVC, VVC.
bool IsVideoStreamType(uint8_t streamType);

void to_json(Json& j, const EncapInfo& v);
void to_json(Json& j, const TR101290& v);
void to_json(Json& j, const PIDStats& v);
void to_json(Json& j, const StreamInfo& v);
void to_json(Json& j, const ProgramInfo& v);
void to_json(Json& j, const PCRStats& v);
void to_json(Json& j, const VideoInfo& v);
void to_json(Json& j, const MDIStats& v);
void to_json(Json& j, const SpliceEvent& v);
void to_json(Json& j, const SCTE35Stats& v);
void to_json(Json& j, const PTSSample& v);
void to_json(Json& j, const AudioES& v);
void to_json(Json& j, const Stats& v);

}  // namespace sw::ts
