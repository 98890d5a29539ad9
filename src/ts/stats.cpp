/*
 * Answers questions about a filled Stats record and writes it, with its nested records, as JSON.
 * AudioStreams and ScrambledES join the program lists, which say what a PID carries, with the PID
 * list, which says whether it is scrambled. That join relies on PIDs being sorted. The to_json
 * overloads work as a tree: assigning a nested record to a key calls the overload for its type, so
 * converting Stats reaches the others it contains.
 */
#include "ts/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace sw::ts {

bool IsVideoStreamType(uint8_t t) {
  return t == 0x01 || t == 0x02 || t == 0x1B || t == 0x24 || t == 0x33;
}

// The PTS is rounded to whole milliseconds so that tiny floating-point differences do not make a
// repeated cue look new: 1499.6 and 1500.2 both give "1500".
std::string SpliceEvent::Key() const {
  return fmt::format("{}|{}|{:.0f}|{}", Command, EventID, PTSMs, OutOfNetwork);
}

namespace {

bool isAudioType(uint8_t t) {
  switch (t) {
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x11:
    case 0x81:
    case 0x87:
      return true;
    default:
      return false;
  }
}

// Binary search, so an unsorted list could miss a PID that is present. The result points into the
// list and lasts only as long as the list is unchanged; it is null when the PID has no record.
const PIDStats* findPID(const List<PIDStats>& pids, uint16_t pid) {
  // PIDs is sorted by PID.
  auto it = std::lower_bound(pids.begin(), pids.end(), pid,
                             [](const PIDStats& p, uint16_t v) { return p.PID < v; });
  if (it == pids.end() || it->PID != pid) return nullptr;
  return &*it;
}

// Whole numbers are written without a fraction ("40", not "40.0"), as JSON readers of these
// records expect.
Json num(double v) {
  // The 1e15 limit stays below 2^53, where doubles still hold every whole number exactly, and well
  // within int64_t. Infinities and NaN fail the first test and so do not reach the cast, which
  // would be undefined for them.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return Json(static_cast<int64_t>(v));
  }
  return Json(v);
}

}  // namespace

std::vector<AudioES> Stats::AudioStreams() const {
  std::vector<AudioES> out;
  for (const auto& prog : Programs) {
    for (const auto& s : prog.Streams) {
      // The type code is a second chance for a stream whose Audio flag is not set.
      if (!s.Audio && !isAudioType(s.StreamType)) continue;
      // Programs may share an audio PID. It is listed once, with the type details of the first
      // program that names it.
      if (std::any_of(out.begin(), out.end(), [&](const AudioES& a) { return a.PID == s.PID; })) {
        continue;
      }
      // A stream that is announced but has no PID record counts as not scrambled.
      const PIDStats* ps = findPID(PIDs, s.PID);
      out.push_back(AudioES{s.PID, s.StreamType, s.TypeName, ps != nullptr && ps->Scrambled});
    }
  }
  // Programs are in number order, which says nothing about the order of PIDs across them.
  std::sort(out.begin(), out.end(),
            [](const AudioES& a, const AudioES& b) { return a.PID < b.PID; });
  return out;
}

std::pair<bool, bool> Stats::ScrambledES() const {
  // Maps each elementary PID to whether any program lists it as video. The OR keeps a video mark
  // when another program gives the same PID a different type.
  std::map<uint16_t, bool> video;
  for (const auto& prog : Programs) {
    for (const auto& s : prog.Streams)
      video[s.PID] = video[s.PID] || IsVideoStreamType(s.StreamType);
  }
  bool videoScrambled = false;
  bool otherScrambled = false;
  for (const auto& p : PIDs) {
    if (!p.Scrambled) continue;
    auto it = video.find(p.PID);
    // A scrambled PID that no program lists as a stream affects neither result.
    if (it == video.end()) continue;
    if (it->second) {
      videoScrambled = true;
    } else {
      otherScrambled = true;
    }
  }
  return {videoScrambled, otherScrambled};
}

// As in the overloads below, j is replaced by a new object, so nothing it held before remains.
// Keys are written by hand: a field added to a record reaches the JSON only when a line is added
// here too.
void to_json(Json& j, const EncapInfo& v) {
  j = Json::object();
  j["Detected"] = v.Detected;
  j["IntruderBytes"] = v.IntruderBytes;
  j["PeriodPackets"] = v.PeriodPackets;
  j["SampleHex"] = v.SampleHex;
}

void to_json(Json& j, const TR101290& v) {
  j = Json::object();
  j["TSSyncLoss"] = v.TSSyncLoss;
  j["SyncByteError"] = v.SyncByteError;
  j["PATError"] = v.PATError;
  j["ContinuityCountError"] = v.ContinuityCountError;
  j["PMTError"] = v.PMTError;
  j["PIDError"] = v.PIDError;
  j["TransportError"] = v.TransportError;
  j["CRCError"] = v.CRCError;
  j["PCRError"] = v.PCRError;
  j["PCRRepetitionError"] = v.PCRRepetitionError;
  j["PCRDiscontinuity"] = v.PCRDiscontinuity;
  j["PTSError"] = v.PTSError;
  j["CATError"] = v.CATError;
  j["UnreferencedPID"] = v.UnreferencedPID;
  j["PCRAccuracyError"] = v.PCRAccuracyError;
  j["PCRAccuracyApplicable"] = v.PCRAccuracyApplicable;
  j["SIExpected"] = v.SIExpected;
  j["NITError"] = v.NITError;
  j["SIRepetitionError"] = v.SIRepetitionError;
  j["SDTError"] = v.SDTError;
  j["EITError"] = v.EITError;
  j["RSTError"] = v.RSTError;
  j["TDTError"] = v.TDTError;
}

void to_json(Json& j, const PIDStats& v) {
  j = Json::object();
  j["PID"] = v.PID;
  j["Label"] = v.Label;
  j["Packets"] = v.Packets;
  // Floating-point fields go through num, so a rate of exactly 4 is written as 4 and 4.25 keeps
  // its fraction. Integer counters need no such step.
  j["Mbps"] = num(v.Mbps);
  j["CCErrors"] = v.CCErrors;
  j["LostEstimate"] = v.LostEstimate;
  j["TEI"] = v.TEI;
  j["Scrambled"] = v.Scrambled;
  j["PeakMbps"] = num(v.PeakMbps);
}

void to_json(Json& j, const StreamInfo& v) {
  j = Json::object();
  j["PID"] = v.PID;
  j["StreamType"] = v.StreamType;
  j["TypeName"] = v.TypeName;
  j["Audio"] = v.Audio;
  j["PES"] = v.PES;
  // Writes the raw tick count, so changing the unit of Duration would change the meaning of this
  // number for readers.
  j["SincePES"] = v.SincePES.count();
  j["PESRate"] = num(v.PESRate);
  j["GOP"] = v.GOP;
  j["IDRDistanceMs"] = num(v.IDRDistanceMs);
}

void to_json(Json& j, const ProgramInfo& v) {
  j = Json::object();
  j["Number"] = v.Number;
  j["PMTPID"] = v.PMTPID;
  j["PCRPID"] = v.PCRPID;
  j["Streams"] = v.Streams;
  j["Service"] = v.Service;
  j["Provider"] = v.Provider;
  j["ServiceType"] = v.ServiceType;
}

void to_json(Json& j, const PCRStats& v) {
  j = Json::object();
  j["PID"] = v.PID;
  j["Count"] = v.Count;
  j["IntervalMs"] = num(v.IntervalMs);
  j["JitterMs"] = num(v.JitterMs);
  j["MaxJitter"] = num(v.MaxJitter);
  // A raw tick count, like SincePES.
  j["SinceLast"] = v.SinceLast.count();
  j["CBR"] = v.CBR;
  j["AccuracyNs"] = num(v.AccuracyNs);
}

void to_json(Json& j, const MDIStats& v) {
  j = Json::object();
  j["DFMs"] = num(v.DFMs);
  j["MLR"] = num(v.MLR);
  j["DFMaxMs"] = num(v.DFMaxMs);
  j["MLRMax"] = num(v.MLRMax);
  j["Datagrams"] = v.Datagrams;
  j["IATMaxMs"] = num(v.IATMaxMs);
  // The bounds are sent with the counts so a reader can label the histogram without knowing them
  // beforehand. Counts are per bucket: 7 ms belongs to the one bounded by 10, not also to those
  // after it.
  Json bounds = Json::array();
  for (double b : MDIStats::kIATBoundsMs) bounds.push_back(num(b));
  j["IATBoundsMs"] = std::move(bounds);
  j["IATCounts"] = v.IATCounts;
  j["IATSumMs"] = num(v.IATSumMs);
}

void to_json(Json& j, const VideoInfo& v) {
  j = Json::object();
  j["PID"] = v.PID;
  j["Codec"] = v.Codec;
  j["Width"] = v.Width;
  j["Height"] = v.Height;
  j["Profile"] = v.Profile;
  j["Level"] = v.Level;
  // 25 is written whole and 29.97 with its fraction; 0 stands for an unsignalled rate.
  j["FPS"] = num(v.FPS);
}

void to_json(Json& j, const SpliceEvent& v) {
  j = Json::object();
  j["Command"] = v.Command;
  j["EventID"] = v.EventID;
  j["OutOfNetwork"] = v.OutOfNetwork;
  j["Immediate"] = v.Immediate;
  j["Cancel"] = v.Cancel;
  j["Encrypted"] = v.Encrypted;
  j["Descriptors"] = v.Descriptors;
  j["At"] = v.At;
  j["HasPTS"] = v.HasPTS;
  // Written even when HasPTS is false, so a reader must check the flag before using the value. The
  // same holds for the duration and the pre-roll.
  j["PTSMs"] = num(v.PTSMs);
  j["HasDuration"] = v.HasDuration;
  j["DurationMs"] = num(v.DurationMs);
  j["HasPreRoll"] = v.HasPreRoll;
  j["PreRollMs"] = num(v.PreRollMs);
}

void to_json(Json& j, const SCTE35Stats& v) {
  j = Json::object();
  j["Present"] = v.Present;
  j["PIDs"] = v.PIDs;
  j["Messages"] = v.Messages;
  j["Invalid"] = v.Invalid;
  j["Encrypted"] = v.Encrypted;
  // Without a cue the key is still present, as null, so readers can tell "none yet" from a missing
  // field.
  if (v.Last) {
    j["Last"] = *v.Last;
  } else {
    j["Last"] = nullptr;
  }
}

void to_json(Json& j, const PTSSample& v) {
  j = Json::object();
  j["PTSMs"] = num(v.PTSMs);
  j["At"] = v.At;
}

void to_json(Json& j, const AudioES& v) {
  j = Json::object();
  j["PID"] = v.PID;
  // The key here is "Type", while StreamInfo writes the same code as "StreamType".
  j["Type"] = v.Type;
  j["TypeName"] = v.TypeName;
  j["Scrambled"] = v.Scrambled;
}

// Writes the whole record except PTSSamples, which snapshot empties from its ring and which are
// meant for a direct consumer of the record.
void to_json(Json& j, const Stats& v) {
  j = Json::object();
  j["Synced"] = v.Synced;
  j["PacketSize"] = v.PacketSize;
  j["TotalPackets"] = v.TotalPackets;
  j["TotalBytes"] = v.TotalBytes;
  j["SyncLosses"] = v.SyncLosses;
  j["BytesDiscarded"] = v.BytesDiscarded;
  j["TEICount"] = v.TEICount;
  j["NullPackets"] = v.NullPackets;
  j["NullRatio"] = num(v.NullRatio);
  j["CCErrors"] = v.CCErrors;
  j["LostEstimate"] = v.LostEstimate;
  j["PSICCErrors"] = v.PSICCErrors;
  j["ScrambledPIDs"] = v.ScrambledPIDs;
  j["Encap"] = v.Encap;
  j["MbpsTotal"] = num(v.MbpsTotal);
  j["MbpsNull"] = num(v.MbpsNull);
  j["MbpsPayload"] = num(v.MbpsPayload);
  j["PATVersion"] = v.PATVersion;
  j["TableChanges"] = v.TableChanges;
  j["TimebaseResets"] = v.TimebaseResets;
  j["PTSBreaks"] = v.PTSBreaks;
  j["TR"] = v.TR;
  j["SCTE35"] = v.SCTE35;
  j["PIDs"] = v.PIDs;
  j["Programs"] = v.Programs;
  j["PCR"] = v.PCR;
  j["Video"] = v.Video;
  j["LastPTSMs"] = num(v.LastPTSMs);
  j["LastPTSAt"] = v.LastPTSAt;
  j["MDI"] = v.MDI;
}

}  // namespace sw::ts
