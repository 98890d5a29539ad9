// Alignment, encapsulation, continuity and PID accounting.
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "ts/helpers.h"

namespace sw::ts::test {
namespace {

using sw::testing::MakePacket;
using sw::testing::PacketSpec;

// One writer makes all n packets, so their continuity counters run on from one to the next. The
// 0xAB filler is not the sync byte 0x47, so a search for alignment finds no false start in the
// payload.
Bytes Packets(int n, uint16_t pid = 0x200) {
  TSWriter w;
  for (int i = 0; i < n; ++i) w.Packet(PacketSpec{.pid = pid}, Bytes(184, 0xAB));
  return w.bytes();
}

// Without a time, the whole buffer arrives at the single instant kT0, which suits the tests that
// check counts and not rates or ageing.
void Feed(Analyzer& a, const Bytes& b, Time at = kT0) { a.Feed(std::span<const uint8_t>(b), at); }

TEST(AnalyzerSync, AnyChunkingCountsEveryPacketOnce) {
  const Bytes stream = Packets(40);
  // Sizes around 188 make the cut drift by one byte per chunk: with 187 the first chunk ends one
  // byte short of a packet, with 189 one byte into the next. 1316 is exactly seven packets, and
  // 5000 ends inside the 27th.
  for (size_t chunk : {1u, 7u, 100u, 187u, 188u, 189u, 1316u, 5000u}) {
    SCOPED_TRACE(chunk);
    Analyzer a;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      a.Feed(std::span<const uint8_t>(stream).subspan(off, std::min(chunk, stream.size() - off)),
             kT0);
    }
    Stats s = a.Snapshot(kT0);
    EXPECT_TRUE(s.Synced);
    EXPECT_EQ(s.TotalPackets, 40u);
    EXPECT_EQ(s.TotalBytes, 40u * 188);
    EXPECT_EQ(s.SyncLosses, 0u);
    EXPECT_EQ(s.BytesDiscarded, 0u);
    EXPECT_EQ(s.CCErrors, 0u);
  }
}

// A stream of every kind of packet, in the three packet sizes (4-byte timecode first, 16 parity
// bytes after), cut into chunks that split packets, timecodes and parity anywhere: the same
// packets are counted with no sync loss or continuity error, and the size is reported.
TEST(AnalyzerSync, TimecodeAndParityPacketSizes) {
  TSWriter w;
  for (int i = 0; i < 12; ++i) {
    w.Section(0, BasicPAT());
    w.Section(kPMTPID, BasicPMT());
    // PTS and PCR advance together: 3600 ticks of the 90 kHz clock are 40 ms, the same step as the
    // PCR, so the timing stays consistent over the twelve rounds.
    w.PES(kVideoPID, 0xE0, 90'000 + i * 3600, Bytes(500, 0x55),
          sw::testing::PCRFromMs(1000 + i * 40));
    w.PES(kAudioPID, 0xC0, 90'000 + i * 3600, Bytes(200, 0x66));
    w.Null();
  }
  const Bytes plain = w.bytes();
  for (size_t stride : {188u, 192u, 204u}) {
    const Bytes stream = sw::testing::Restride(plain, stride);
    // 1344 is seven packets of 192 bytes and 1428 is seven of 204, so each is aligned for its own
    // stride and cuts packets apart for the others. The last size hands over the stream in one
    // call.
    for (size_t chunk : std::vector<size_t>{3, 190, 1000, 1344, 1428, stream.size()}) {
      SCOPED_TRACE(::testing::Message() << "stride " << stride << " chunk " << chunk);
      Analyzer a;
      for (size_t off = 0; off < stream.size(); off += chunk) {
        a.Feed(std::span<const uint8_t>(stream).subspan(off, std::min(chunk, stream.size() - off)),
               kT0);
      }
      Stats s = a.Snapshot(kT0);
      EXPECT_EQ(s.PacketSize, static_cast<int>(stride));
      // The expected count comes from the writer because a PES spans several packets. TotalPackets
      // must not change with the stride, since timecode and parity are not packets.
      EXPECT_EQ(s.TotalPackets, w.packets());
      EXPECT_EQ(s.SyncLosses, 0u);
      EXPECT_EQ(s.CCErrors + s.PSICCErrors, 0u);
      EXPECT_EQ(s.Programs.size(), 1u);
      EXPECT_EQ(s.TR.PTSError, 0u);
    }
  }
}

// A lone sync byte proves nothing, so the analyzer waits for a second one 188 bytes later before
// it counts.
TEST(AnalyzerSync, AlignmentNeedsTwoPackets) {
  Bytes one = {0x01, 0x02, 0x03};
  Bytes p1 = Packets(1);
  one.insert(one.end(), p1.begin(), p1.end());
  Analyzer a;
  Feed(a, one);
  Stats s = a.Snapshot(kT0);
  EXPECT_FALSE(s.Synced);
  EXPECT_EQ(s.TotalPackets, 0u);
  // The three leading bytes are not discarded yet: until alignment is found they are still held as
  // possible packet data.
  EXPECT_EQ(s.BytesDiscarded, 0u);

  Bytes two = {0x01, 0x02, 0x03};
  Bytes p2 = Packets(2);
  two.insert(two.end(), p2.begin(), p2.end());
  Analyzer b;
  Feed(b, two);
  s = b.Snapshot(kT0);
  EXPECT_TRUE(s.Synced);
  EXPECT_EQ(s.TotalPackets, 2u);
  // Now the sync bytes at offsets 3 and 191 confirm each other, so both packets count and the
  // three bytes before them are given up.
  EXPECT_EQ(s.BytesDiscarded, 3u);
}

TEST(AnalyzerSync, GarbageKeepsLastFivePacketsWorth) {
  Analyzer a;
  Feed(a, Bytes(2000, 0x00));
  Stats s = a.Snapshot(kT0);
  EXPECT_FALSE(s.Synced);
  EXPECT_EQ(s.TotalPackets, 0u);
  // The last 940 bytes, five packets of 188, stay buffered because a packet may begin in them. Of
  // 2000 bytes, 1060 are dropped at once.
  EXPECT_EQ(s.BytesDiscarded, 2000u - 940);
  Feed(a, Bytes(500, 0x00));
  // The limit holds across calls: 500 more bytes push out 500 old ones, giving 1560 discarded and
  // 940 still held.
  EXPECT_EQ(a.Snapshot(kT0).BytesDiscarded, 2500u - 940);
  // Real packets after the garbage are found.
  Feed(a, Packets(5));
  s = a.Snapshot(kT0);
  EXPECT_TRUE(s.Synced);
  EXPECT_EQ(s.TotalPackets, 5u);
  // Finding sync settles the held tail too, so all 2500 garbage bytes are now counted as
  // discarded.
  EXPECT_EQ(s.BytesDiscarded, 2500u);
}

TEST(AnalyzerSync, ForeignByteAtBoundaryAndInvalidAdaptationLength) {
  Bytes b = Packets(10);
  // The extra byte sits where the sixth packet should start. Sync is lost once and found again one
  // byte later, so all ten packets still count and one byte is discarded.
  b.insert(b.begin() + 5 * 188, 0x00);
  Analyzer a;
  Feed(a, b);
  Stats s = a.Snapshot(kT0);
  EXPECT_EQ(s.TotalPackets, 10u);
  EXPECT_EQ(s.SyncLosses, 1u);
  EXPECT_EQ(s.BytesDiscarded, 1u);
  EXPECT_EQ(s.TR.TSSyncLoss, 1u);
  EXPECT_EQ(s.TR.SyncByteError, 1u);

  // Adaptation field length 184 on the third packet: dropped, counted as a sync loss.
  Bytes c = Packets(6);
  // Bit 0x20 announces an adaptation field and the next byte is its length. Four header bytes, the
  // length byte and 184 more make 189, one past the end of the packet.
  c[2 * 188 + 3] |= 0x20;
  c[2 * 188 + 4] = 184;
  Analyzer a2;
  Feed(a2, c);
  s = a2.Snapshot(kT0);
  EXPECT_EQ(s.TotalPackets, 5u);
  EXPECT_EQ(s.SyncLosses, 1u);
  // The dropped packet was whole and in place, so it costs a sync loss but adds nothing to the
  // discarded bytes.
  EXPECT_EQ(s.BytesDiscarded, 0u);
  // The packet in between is lost for the continuity counter too.
  EXPECT_EQ(s.CCErrors, 1u);
  // The first two packets carry counters 0 and 1, the third is dropped, and the fourth carries 3:
  // the step from 1 to 3 is one error with one packet lost.
  EXPECT_EQ(s.LostEstimate, 1u);
}

TEST(AnalyzerEncap, RepeatedForeignHeaderIsDetectedAndAgesOut) {
  const Bytes foreign = {0x80, 0x21, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  TSWriter w;
  Analyzer a;
  Time last;
  // Each datagram: 12 foreign bytes and 7 packets. The first intrusion has no run before it.
  for (int c = 0; c < 9; ++c) {
    Bytes d = foreign;
    for (int i = 0; i < 7; ++i) {
      // The counter is worked out over all datagrams, so it runs on across the foreign headers:
      // datagram 0 ends at 6 and datagram 1 starts at 7. That is why no continuity error is
      // expected below.
      Bytes p = MakePacket(PacketSpec{.pid = 0x200, .cc = static_cast<uint8_t>((c * 7 + i) & 15)});
      d.insert(d.end(), p.begin(), p.end());
    }
    last = At(c * 10);
    Feed(a, d, last);
    Stats s = a.Snapshot(last);
    // Detection waits for eight intrusions that each follow a run of seven packets. Datagram 0 has
    // no such run, so the eighth falls in datagram 8.
    EXPECT_EQ(s.Encap.Detected, c == 8) << "cycle " << c;
  }
  // Exactly ten seconds after the last intrusion the detection still holds; the final check, one
  // millisecond later, finds it gone.
  Stats s = a.Snapshot(last + 10 * kSecond);
  EXPECT_TRUE(s.Encap.Detected);
  EXPECT_EQ(s.Encap.IntruderBytes, 12);
  EXPECT_EQ(s.Encap.PeriodPackets, 7u);
  EXPECT_EQ(s.Encap.SampleHex, "80213344");
  EXPECT_EQ(s.TotalPackets, 63u);
  // Nine headers give eight losses: the first comes before sync was ever gained, so its 12 bytes
  // are discarded without being a loss.
  EXPECT_EQ(s.SyncLosses, 8u);
  EXPECT_EQ(s.BytesDiscarded, 9u * 12);
  EXPECT_EQ(s.CCErrors, 0u);
  EXPECT_FALSE(a.Snapshot(last + 10 * kSecond + kMillisecond).Encap.Detected);
}

struct CCCase {
  const char* name;
  std::vector<int> ccs;  // negative: -(cc+1) with the discontinuity indicator; 100+cc: TEI
  uint64_t errors;
  // The estimate is the gap modulo 16, (cc - previous - 1) & 15. From 5 to 7 it gives 1, from 5 to
  // 4 it gives 14, and a second repeat of 5 gives 15.
  uint64_t lost;
  uint64_t tei;
};

TEST(AnalyzerContinuity, Table) {
  const CCCase cases[] = {
      {"in order", {5, 6, 7, 8}, 0, 0, 0},
      {"wraps", {14, 15, 0, 1}, 0, 0, 0},
      {"one duplicate", {5, 5}, 0, 0, 0},
      {"two duplicates", {5, 5, 5}, 1, 15, 0},
      {"duplicate then next", {5, 5, 6}, 0, 0, 0},
      {"one lost", {5, 7}, 1, 1, 0},
      {"backwards", {5, 4}, 1, 14, 0},
      {"discontinuity indicator after jump", {5, -(9 + 1), 10}, 0, 0, 0},
      {"TEI packet skips the check", {5, 100 + 12, 6}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Analyzer a;
    Bytes b;
    for (int v : c.ccs) {
      PacketSpec s{.pid = 0x300};
      if (v < 0) {
        // The offset of one lets counter 0 carry the indicator as well, since -0 could not be told
        // from 0. The table's -(9 + 1) becomes 9 again here.
        s.cc = static_cast<uint8_t>(-v - 1);
        s.discontinuity = true;
      } else if (v >= 100) {
        s.cc = static_cast<uint8_t>(v - 100);
        // A packet flagged with a transport error has an unreliable header, so its counter is
        // neither checked nor remembered: after 5 and a flagged 12, a 6 is still in order.
        s.tei = true;
      } else {
        s.cc = static_cast<uint8_t>(v);
      }
      Bytes p = MakePacket(s, Bytes(10, 1));
      b.insert(b.end(), p.begin(), p.end());
    }
    Feed(a, b);
    Stats s = a.Snapshot(kT0);
    EXPECT_EQ(s.CCErrors, c.errors);
    EXPECT_EQ(s.LostEstimate, c.lost);
    EXPECT_EQ(s.TEICount, c.tei);
    EXPECT_EQ(s.TR.TransportError, c.tei);
    ASSERT_NE(FindPID(s, 0x300), nullptr);
    EXPECT_EQ(FindPID(s, 0x300)->TEI, c.tei);
    EXPECT_EQ(FindPID(s, 0x300)->CCErrors, c.errors);
    EXPECT_EQ(s.TR.ContinuityCountError, c.errors);
  }
}

TEST(AnalyzerContinuity, AdaptationOnlyPacketsDoNotAdvance) {
  Bytes b;
  // The counter moves on packets with payload. The middle packet has none and repeats 3, and the
  // next payload takes 4, so nothing is missing.
  for (auto s :
       {PacketSpec{.pid = 0x300, .cc = 3}, PacketSpec{.pid = 0x300, .cc = 3, .payload = false},
        PacketSpec{.pid = 0x300, .cc = 4}}) {
    Bytes p = MakePacket(s, Bytes(4, 1));
    b.insert(b.end(), p.begin(), p.end());
  }
  Analyzer a;
  Feed(a, b);
  EXPECT_EQ(a.Snapshot(kT0).CCErrors, 0u);
}

TEST(AnalyzerContinuity, PSIPIDsCountedApartAndResetForgetsHistory) {
  Analyzer a;
  // PID 0x11 (SDT) and an elementary PID, each with one jump.
  Bytes b;
  for (uint16_t pid : {uint16_t{0x11}, uint16_t{0x300}}) {
    for (uint8_t cc : {0, 1, 3}) {
      Bytes p = MakePacket(PacketSpec{.pid = pid, .cc = cc}, Bytes(4, 1));
      b.insert(b.end(), p.begin(), p.end());
    }
  }
  Feed(a, b);
  Stats s = a.Snapshot(kT0);
  // Both PIDs jump from 1 to 3. The table PID goes to PSICCErrors and stays out of CCErrors and
  // LostEstimate, while the TR counter adds up both.
  EXPECT_EQ(s.PSICCErrors, 1u);
  EXPECT_EQ(s.CCErrors, 1u);
  EXPECT_EQ(s.LostEstimate, 1u);
  EXPECT_EQ(s.TR.ContinuityCountError, 2u);

  // Each of the two calls counts as a timebase reset. They also drop the remembered counters, or
  // the 9 sent next on both PIDs would be a jump from 3 and raise the error count.
  a.ResetTimebase();
  a.NoteDiscontinuity();
  Bytes c;
  for (uint16_t pid : {uint16_t{0x11}, uint16_t{0x300}}) {
    Bytes p = MakePacket(PacketSpec{.pid = pid, .cc = 9}, Bytes(4, 1));
    c.insert(c.end(), p.begin(), p.end());
  }
  Feed(a, c);
  s = a.Snapshot(kT0);
  EXPECT_EQ(s.TimebaseResets, 2u);
  EXPECT_EQ(s.TR.ContinuityCountError, 2u);
  EXPECT_EQ(s.TotalPackets, 8u);
}

TEST(AnalyzerPIDs, NullPacketsAndRates) {
  Analyzer a;
  a.SetRateWindow(2 * kSecond);
  TSWriter w;
  for (int i = 0; i < 100; ++i) {
    w.Packet(PacketSpec{.pid = 0x200}, Bytes(184, 1));
    w.Null();
  }
  for (int t = 0; t <= 1000; t += 100) {
    a.Snapshot(At(t));
    Feed(a, w.bytes(), At(t));
  }
  Stats s = a.Snapshot(At(1100));
  // The loop feeds the same buffer eleven times, at 0 to 1000 ms, with 100 null packets in each.
  EXPECT_EQ(s.NullPackets, 1100u);
  EXPECT_DOUBLE_EQ(s.NullRatio, 0.5);
  const PIDStats* n = FindPID(s, 0x1FFF);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Label, "Null");
  EXPECT_GT(s.MbpsNull, 0);
  // Payload is whatever is not null, so the three rates must agree. Half the packets are null,
  // which puts MbpsNull near half the total.
  EXPECT_NEAR(s.MbpsPayload, s.MbpsTotal - s.MbpsNull, 1e-9);
  EXPECT_NEAR(s.MbpsNull, s.MbpsTotal / 2, s.MbpsTotal * 0.01);
  EXPECT_GE(s.MbpsPayload, 0);
  EXPECT_EQ(s.PIDs.items->front().PID, 0x200);
  EXPECT_EQ(s.PIDs.items->back().PID, 0x1FFF);
}

// A burst of random PIDs (some with continuity errors and PCRs) followed by a clean stream: after
// a minute the PIDs the tables do not name are forgotten, their errors stay in the totals, and
// the snapshot and the heap return near their size before the burst.
TEST(AnalyzerPIDs, BurstOfRandomPIDsIsForgotten) {
  Analyzer a;
  a.SetRateWindow(5 * kSecond);
  TSWriter w;
  // One 100 ms step of a healthy stream. Clearing the bytes leaves the writer's continuity
  // counters running, so consecutive ticks join without a jump.
  auto cleanTick = [&](double ms) {
    w.Section(0, BasicPAT());
    w.Section(kPMTPID, BasicPMT());
    w.PES(kVideoPID, 0xE0, static_cast<uint64_t>(ms * 90), Bytes(400, 0x55),
          sw::testing::PCRFromMs(ms));
    w.PES(kAudioPID, 0xC0, static_cast<uint64_t>(ms * 90), Bytes(100, 0x66));
    a.Feed(std::span<const uint8_t>(w.bytes()), At(ms));
    w.bytes().clear();
  };
  double t = 0;
  for (; t < 3000; t += 100) cleanTick(t);
  Stats base = a.Snapshot(At(t));
  const size_t baseJSON = Json(base).dump().size();
  // Taken while base is alive, as it still is at the final measurement, so that snapshot's own
  // memory does not count as growth.
  const size_t baseHeap = HeapInUse();

  // The fixed seed gives the same PIDs on every run. 3000 draws from 3072 values hit roughly 1900
  // different PIDs, well above the 1000 asked for below.
  std::mt19937 rng(7);
  TSWriter burst;
  for (int i = 0; i < 3000; ++i) {
    const auto pid = static_cast<uint16_t>(0x400 + rng() % 0xC00);  // below the PMT PID
    burst.Packet(
        PacketSpec{.pid = pid,
                   .pcr = i % 5 == 0 ? std::optional<uint64_t>(rng() % 1'000'000) : std::nullopt},
        Bytes(100, 0));
    if (i % 10 == 0) {
      burst.cc(pid) = (burst.cc(pid) + 4) & 0x0F;  // three packets lost
      burst.Packet(PacketSpec{.pid = pid}, Bytes(184, 0));
    }
  }
  a.Feed(std::span<const uint8_t>(burst.bytes()), At(t));
  // Assigning an empty vector releases the buffer, where clear() would keep its capacity and
  // distort the later heap comparison.
  burst.bytes() = Bytes();
  uint64_t ccDuring = 0, lostDuring = 0;
  {
    Stats during = a.Snapshot(At(t));
    EXPECT_GT(during.PIDs.size(), 1000u);
    ccDuring = during.CCErrors;
    lostDuring = during.LostEstimate;
  }
  // The burst writes 300 forced jumps, one in every ten rounds; the bound leaves some room below
  // that.
  EXPECT_GE(ccDuring, 250u);

  // About 67 seconds of clean stream, enough to pass the minute after which unnamed PIDs are
  // forgotten.
  for (t += 100; t < 70'000; t += 100) {
    cleanTick(t);
    if (static_cast<int>(t) % 500 == 0) a.Snapshot(At(t));
  }
  Stats after = a.Snapshot(At(t));
  EXPECT_EQ(after.PIDs.size(), base.PIDs.size());
  EXPECT_EQ(after.PCR.size(), base.PCR.size());
  // Equality checks two things: forgetting a PID does not take its errors out of the totals, and
  // the clean stream adds none.
  EXPECT_EQ(after.CCErrors, ccDuring);
  EXPECT_EQ(after.LostEstimate, lostDuring);
  EXPECT_LT(Json(after).dump().size(), baseJSON + 512);
  EXPECT_LT(HeapInUse(), baseHeap + 256 * 1024);
}

TEST(AnalyzerPIDs, ScrambledNeedsTenPacketsAndAgesOut) {
  // Nine and ten packets lie on either side of the threshold.
  for (int n : {9, 10}) {
    SCOPED_TRACE(n);
    Analyzer a;
    TSWriter w;
    for (int i = 0; i < n; ++i) w.Packet(PacketSpec{.pid = 0x200, .scrambling = 2}, Bytes(184, 1));
    w.Packet(PacketSpec{.pid = 0x201, .scrambling = 1}, Bytes(184, 1));  // 1 counts as clear
    Feed(a, w.bytes(), At(0));
    // All packets arrived at 0, so this snapshot is at the last moment the ten-second window still
    // covers them. One millisecond later the flag is gone.
    Stats s = a.Snapshot(At(10'000));
    EXPECT_EQ(FindPID(s, 0x200)->Scrambled, n == 10);
    EXPECT_EQ(s.ScrambledPIDs, n == 10 ? 1 : 0);
    EXPECT_FALSE(FindPID(s, 0x201)->Scrambled);
    EXPECT_FALSE(FindPID(a.Snapshot(At(10'001)), 0x200)->Scrambled);
  }
}

TEST(StatsJSON, NeverFilledListsAreNullAndPTSSamplesAreNotWritten) {
  Analyzer a;
  Json j = a.Snapshot(kT0);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names, so adding, renaming or moving a field of Stats
  // fails here.
  const std::vector<std::string> want = {"Synced",        "PacketSize",
                                         "TotalPackets",  "TotalBytes",
                                         "SyncLosses",    "BytesDiscarded",
                                         "TEICount",      "NullPackets",
                                         "NullRatio",     "CCErrors",
                                         "LostEstimate",  "PSICCErrors",
                                         "ScrambledPIDs", "Encap",
                                         "MbpsTotal",     "MbpsNull",
                                         "MbpsPayload",   "PATVersion",
                                         "TableChanges",  "TimebaseResets",
                                         "PTSBreaks",     "TR",
                                         "SCTE35",        "PIDs",
                                         "Programs",      "PCR",
                                         "Video",         "LastPTSMs",
                                         "LastPTSAt",     "MDI"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["PIDs"].is_null());
  EXPECT_TRUE(j["Programs"].is_null());
  EXPECT_TRUE(j["PCR"].is_null());
  EXPECT_TRUE(j["Video"].is_null());
  EXPECT_TRUE(j["SCTE35"]["PIDs"].is_null());
  EXPECT_TRUE(j["SCTE35"]["Last"].is_null());
  // -1 stands for no PAT seen, as 0 is a valid table version.
  EXPECT_EQ(j["PATVersion"], -1);
  EXPECT_EQ(j["LastPTSAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(DumpJson(j["TR"]),
            R"({"TSSyncLoss":0,"SyncByteError":0,"PATError":0,"ContinuityCountError":0,)"
            R"("PMTError":0,"PIDError":0,"TransportError":0,"CRCError":0,"PCRError":0,)"
            R"("PCRRepetitionError":0,"PCRDiscontinuity":0,"PTSError":0,"CATError":0,)"
            R"("UnreferencedPID":0,"PCRAccuracyError":0,"PCRAccuracyApplicable":false,)"
            R"("SIExpected":false,"NITError":0,"SIRepetitionError":0,"SDTError":0,"EITError":0,)"
            R"("RSTError":0,"TDTError":0})");
  EXPECT_EQ(DumpJson(j["Encap"]),
            R"({"Detected":false,"IntruderBytes":0,"PeriodPackets":0,"SampleHex":""})");
}

TEST(StatsJSON, NestedRecordsKeepTheirFieldNames) {
  // The values are given by position, so this also depends on the field order of PCRStats.
  // SinceLast is written in nanoseconds: 250 ms becomes 250000000.
  PCRStats p{0x100, 3, 40, 1.5, 2, 250 * kMillisecond};
  EXPECT_EQ(DumpJson(Json(p)),
            R"({"PID":256,"Count":3,"IntervalMs":40,"JitterMs":1.5,"MaxJitter":2,)"
            R"("SinceLast":250000000,"CBR":false,"AccuracyNs":0})");
  SpliceEvent e;
  e.Command = "splice_insert";
  e.EventID = 7;
  // The half second checks that the fraction survives being written as text and parsed back.
  e.At = Time::FromUnix(0, 500'000'000);
  Json je = e;
  EXPECT_EQ(je.begin().key(), "Command");
  EXPECT_EQ((--je.end()).key(), "PreRollMs");
  Time parsed = ParseRFC3339(je["At"].get<std::string>()).value();
  EXPECT_EQ(parsed, e.At);
  ProgramInfo pi;
  pi.Number = 1;
  pi.PMTPID = 0x1000;
  pi.PCRPID = 0x100;
  EXPECT_EQ(DumpJson(Json(pi)), R"({"Number":1,"PMTPID":4096,"PCRPID":256,"Streams":null,)"
                                R"("Service":"","Provider":"","ServiceType":0})");
}

}  // namespace
}  // namespace sw::ts::test
