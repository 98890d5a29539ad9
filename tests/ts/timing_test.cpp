// TR 101 290 repetition, presence and scrambling checks; PCR and PTS timing.
#include <gtest/gtest.h>

#include <map>

#include "ts/helpers.h"

namespace sw::ts::test {
namespace {

using sw::testing::PacketSpec;
using sw::testing::PCRFromMs;
using sw::testing::PESHeader;

// Feeds one writer's bytes at a time and clears it.
struct Feeder {
  Feeder() {
    // Two null packets first, so that later one-packet chunks are already aligned.
    w.Null(2);
    At(0);
  }
  Analyzer a;
  TSWriter w;
  void At(double ms) {
    a.Feed(std::span<const uint8_t>(w.bytes()), test::At(ms));
    w.bytes().clear();
  }
};

TEST(PCR, IntervalsTable) {
  constexpr double kWrapMs = 8589934592.0 / 90.0;  // 2^33 / 90 kHz
  struct Case {
    const char* name;
    double first, second;  // ms
    bool discontinuity;
    uint64_t err, rep, disc;
  };
  const Case cases[] = {
      {"40 ms", 1000, 1040, false, 0, 0, 0},
      {"60 ms", 1000, 1060, false, 0, 1, 0},
      {"150 ms", 1000, 1150, false, 1, 1, 0},
      {"1.5 s", 1000, 2500, false, 1, 0, 1},
      {"backwards", 1000, 990, false, 1, 0, 1},
      {"same value", 1000, 1000, false, 1, 0, 1},
      {"across the wrap", kWrapMs - 20, 20, false, 0, 0, 0},
      {"jump with discontinuity indicator", 1000, 50000, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    f.w.PCROnly(0x100, PCRFromMs(c.first));
    f.w.PCROnly(0x100, PCRFromMs(c.second), c.discontinuity);
    f.At(0);
    Stats s = f.a.Snapshot(At(0));
    EXPECT_EQ(s.TR.PCRError, c.err);
    EXPECT_EQ(s.TR.PCRRepetitionError, c.rep);
    EXPECT_EQ(s.TR.PCRDiscontinuity, c.disc);
    ASSERT_EQ(s.PCR.size(), 1u);
    EXPECT_EQ(s.PCR.items->at(0).Count, 2u);
  }
}

TEST(PCR, WallClockJitterAndReset) {
  Feeder f;
  f.w.PCROnly(0x100, PCRFromMs(0));
  f.At(0);
  f.w.PCROnly(0x100, PCRFromMs(40));
  f.At(30);
  f.w.PCROnly(0x100, PCRFromMs(80));
  f.At(80);
  f.w.PCROnly(0x100, PCRFromMs(120));
  f.At(120);
  Stats s = f.a.Snapshot(At(200));
  ASSERT_EQ(s.PCR.size(), 1u);
  const PCRStats& p = s.PCR.items->at(0);
  EXPECT_DOUBLE_EQ(p.IntervalMs, 40);
  EXPECT_DOUBLE_EQ(p.JitterMs, 10 + (0 - 10) / 8.0);  // 10, 10, then 0
  EXPECT_DOUBLE_EQ(p.MaxJitter, 10);
  EXPECT_EQ(p.SinceLast, 80 * kMillisecond);
  EXPECT_EQ(s.TR.PCRError + s.TR.PCRRepetitionError, 0u);

  f.a.ResetTimebase();
  s = f.a.Snapshot(At(300));
  EXPECT_EQ(s.PCR.items->at(0).Count, 4u);
  EXPECT_EQ(s.PCR.items->at(0).SinceLast, Duration(0));
  EXPECT_EQ(s.PCR.items->at(0).JitterMs, 0);
  // The next PCR after a reset only restarts the measurement.
  f.w.PCROnly(0x100, PCRFromMs(99999));
  f.At(400);
  EXPECT_EQ(f.a.Snapshot(At(400)).TR.PCRDiscontinuity, 0u);
}

TEST(PCR, StreamTimeHasNoJitter) {
  Feeder f;
  f.a.SetWallclockJitter(false);
  for (int i = 0; i < 5; ++i) f.w.PCROnly(0x100, PCRFromMs(i * 40));
  f.At(0);
  Stats s = f.a.Snapshot(At(0));
  EXPECT_DOUBLE_EQ(s.PCR.items->at(0).IntervalMs, 40);
  EXPECT_EQ(s.PCR.items->at(0).JitterMs, 0);
}

TEST(Repetition, PATTimers) {
  // Every 400 ms: nothing.
  {
    Feeder f;
    for (int t = 0; t <= 4000; t += 400) {
      f.w.Section(0, BasicPAT());
      f.At(t);
      f.a.Snapshot(At(t + 200));
    }
    EXPECT_EQ(f.a.Snapshot(At(4100)).TR.PATError, 0u);
  }
  // A 700 ms gap seen by a snapshot: counted there, not again on arrival.
  {
    Feeder f;
    f.w.Section(0, BasicPAT());
    f.At(0);
    EXPECT_EQ(f.a.Snapshot(At(400)).TR.PATError, 0u);
    EXPECT_EQ(f.a.Snapshot(At(600)).TR.PATError, 1u);
    EXPECT_EQ(f.a.Snapshot(At(650)).TR.PATError, 1u);
    f.w.Section(0, BasicPAT());
    f.At(700);
    EXPECT_EQ(f.a.Snapshot(At(710)).TR.PATError, 1u);
  }
  // The same gap without a snapshot after the limit: counted on arrival.
  {
    Feeder f;
    f.w.Section(0, BasicPAT());
    f.At(0);
    f.a.Snapshot(At(400));
    f.w.Section(0, BasicPAT());
    f.At(700);
    EXPECT_EQ(f.a.Snapshot(At(710)).TR.PATError, 1u);
  }
  // Packets flow but no PAT ever comes: one PAT_error once 500 ms have passed since the first
  // packet, and only one for the whole absence.
  {
    Feeder f;
    std::map<int, uint64_t> errors;  // snapshot time -> PAT_error
    for (int t = 0; t <= 2000; t += 100) {
      f.w.Packet(PacketSpec{.pid = 0x300}, Bytes(184, 0));
      f.At(t);
      errors[t + 50] = f.a.Snapshot(At(t + 50)).TR.PATError;
    }
    EXPECT_EQ(errors[450], 0u);
    EXPECT_EQ(errors[550], 1u);
    EXPECT_EQ(f.a.Snapshot(At(60'000)).TR.PATError, 1u);
  }
  // A program listed in the PAT whose PMT never arrives: one PMT_error; a late PAT counts once,
  // on arrival, when no snapshot saw the gap.
  {
    Feeder f;
    f.w.Packet(PacketSpec{.pid = 0x300}, Bytes(184, 0));
    f.At(0);
    f.w.Section(0, BasicPAT());
    f.At(800);
    Stats s = f.a.Snapshot(At(900));
    EXPECT_EQ(s.TR.PATError, 1u);
    EXPECT_EQ(s.TR.PMTError, 0u);
    for (int t = 1000; t <= 3000; t += 250) {
      f.w.Section(0, BasicPAT());
      f.At(t);
      s = f.a.Snapshot(At(t + 10));
    }
    EXPECT_EQ(s.TR.PATError, 1u);
    EXPECT_EQ(s.TR.PMTError, 1u);
  }
}

TEST(Repetition, PMTTimerAndHint) {
  for (int64_t hintMs : {0, 15'000}) {
    SCOPED_TRACE(hintMs);
    Feeder f;
    f.a.SetPSIIntervalHint(hintMs * kMillisecond);
    for (int t : {0, 700, 2000}) {
      f.w.Section(0, BasicPAT());
      f.w.Section(kPMTPID, BasicPMT());
      f.At(t);
    }
    Stats s = f.a.Snapshot(At(2100));
    EXPECT_EQ(s.TR.PATError, hintMs ? 0u : 2u);
    EXPECT_EQ(s.TR.PMTError, hintMs ? 0u : 2u);
    // Neither PMT stream ever carried a packet: the PID limit (5 s, or the hint) applies.
    s = f.a.Snapshot(At(5'500));
    EXPECT_EQ(s.TR.PIDError, hintMs ? 0u : 2u);
    // Later the PMT PID itself has been silent for 14 s.
    s = f.a.Snapshot(At(16'000));
    EXPECT_EQ(s.TR.PIDError, hintMs ? 2u : 3u);
  }
}

TEST(Presence, PIDErrorsUnreferencedAndSCTE35) {
  Feeder f;
  f.w.Section(0, BasicPAT());
  f.w.Section(kPMTPID, BasicPMT(0, true));
  f.w.Packet(PacketSpec{.pid = kVideoPID}, Bytes(184, 0));
  f.w.Packet(PacketSpec{.pid = kAudioPID}, Bytes(184, 0));
  f.w.Packet(PacketSpec{.pid = 0x300}, Bytes(184, 0));  // in no PMT
  f.At(0);
  Stats s = f.a.Snapshot(At(100));
  EXPECT_EQ(s.TR.UnreferencedPID, 1u);
  // Video keeps going, audio stops for 6 s, the SCTE-35 PID never appears.
  for (int t = 500; t <= 6500; t += 500) {
    f.w.Section(0, BasicPAT());
    f.w.Section(kPMTPID, BasicPMT(0, true));
    f.w.Packet(PacketSpec{.pid = kVideoPID}, Bytes(184, 0));
    f.w.Packet(PacketSpec{.pid = 0x300}, Bytes(184, 0));
    f.At(t);
    f.a.Snapshot(At(t + 100));
  }
  s = f.a.Snapshot(At(6600));
  EXPECT_EQ(s.TR.PIDError, 1u);
  EXPECT_EQ(s.TR.UnreferencedPID, 1u);
  // It resumes and stops again: one more.
  f.w.Packet(PacketSpec{.pid = kAudioPID}, Bytes(184, 0));
  for (int t = 7000; t <= 12'000; t += 500) {
    f.w.Section(0, BasicPAT());
    f.w.Section(kPMTPID, BasicPMT(0, true));
    f.w.Packet(PacketSpec{.pid = kVideoPID}, Bytes(184, 0));
    f.At(t);
    if (t == 7000) {
      EXPECT_EQ(f.a.Snapshot(At(7100)).TR.PIDError, 1u);
    }
  }
  EXPECT_EQ(f.a.Snapshot(At(12'100)).TR.PIDError, 2u);
  // Then everything stops: the video and the PMT PID count once each.
  EXPECT_EQ(f.a.Snapshot(At(20'000)).TR.PIDError, 4u);
  EXPECT_EQ(f.a.Snapshot(At(40'000)).TR.PIDError, 4u);
}

TEST(Scrambling, TablesAndCAT) {
  Feeder f;
  f.w.Section(0, BasicPAT());
  f.w.Section(0, BasicPAT(), 2);
  f.At(0);
  f.w.Section(kPMTPID, BasicPMT(), 3);
  for (int i = 0; i < 20; ++i)
    f.w.Packet(PacketSpec{.pid = kVideoPID, .scrambling = 2}, Bytes(184, 0));
  f.At(10);
  Stats s = f.a.Snapshot(At(20));
  EXPECT_EQ(s.TR.PATError, 1u);
  EXPECT_EQ(s.TR.PMTError, 1u);
  EXPECT_EQ(s.TR.CATError, 1u);
  EXPECT_TRUE(s.Programs.IsNull());  // a scrambled PMT is not parsed
}

TEST(PTS, ReferenceSamplesBreaksAndGaps) {
  Feeder f;
  f.w.Section(0, BasicPAT());
  f.w.Section(kPMTPID, BasicPMT());
  f.At(0);
  const Bytes es(300, 0x11);
  double pts = 10'000;
  for (int i = 0; i < 5; ++i, pts += 40) {
    f.w.PES(kVideoPID, 0xE0, static_cast<uint64_t>(pts * 90), es);
    f.At(100 + i * 40);
  }
  Stats s = f.a.Snapshot(At(400));
  ASSERT_EQ(s.PTSSamples.size(), 5u);
  EXPECT_DOUBLE_EQ(s.PTSSamples[0].PTSMs, 10'000);
  EXPECT_EQ(s.PTSSamples[4].At, At(260));
  EXPECT_DOUBLE_EQ(s.LastPTSMs, 10'160);
  EXPECT_EQ(s.PTSBreaks, 0u);
  EXPECT_TRUE(f.a.Snapshot(At(401)).PTSSamples.empty());  // handed out once

  // A 6 s jump is a break and adds no sample; 800 ms gaps are PTS errors on any PID.
  f.w.PES(kVideoPID, 0xE0, static_cast<uint64_t>((pts + 6000) * 90), es);
  f.w.PES(kAudioPID, 0xC0, 90'000, es);
  f.w.PES(kAudioPID, 0xC0, 90'000 + 800 * 90, es);
  f.w.PES(kAudioPID, 0xC0, 90'000 + 1600 * 90, es);
  f.w.PES(kAudioPID, 0xC0, 90'000 + 1000 * 90, es);  // backwards: not counted
  f.At(500);
  s = f.a.Snapshot(At(600));
  EXPECT_EQ(s.PTSBreaks, 1u);
  EXPECT_TRUE(s.PTSSamples.empty());
  EXPECT_EQ(s.TR.PTSError, 3u);  // two on the audio PID, the 6 s step on the video PID
  EXPECT_DOUBLE_EQ(s.LastPTSMs, pts + 6000);

  f.a.NoteDiscontinuity();
  s = f.a.Snapshot(At(700));
  EXPECT_EQ(s.LastPTSMs, 0);
  EXPECT_TRUE(s.LastPTSAt.IsZero());
}

// The presentation clock wraps at 2^33 ticks (26.5 h): a forward step across the wrap is
// continuous on the reference PID, and a real gap across it is still a PTS_error.
TEST(PTS, ForwardStepAcrossTheWrap) {
  constexpr uint64_t kWrap = uint64_t{1} << 33;
  Feeder f;
  f.w.Section(0, BasicPAT());
  f.w.Section(kPMTPID, BasicPMT());
  f.At(0);
  const Bytes es(100, 0x11);
  uint64_t pts = kWrap - 2 * 3600;  // 80 ms before the wrap
  for (int i = 0; i < 5; ++i, pts += 3600) {
    f.w.PES(kVideoPID, 0xE0, pts % kWrap, es);
    // Audio steps 840 ms across the wrap.
    f.w.PES(kAudioPID, 0xC0, (pts + (i == 2 ? 72'000 : 0)) % kWrap, es);
    f.At(10 + i * 40);
  }
  Stats s = f.a.Snapshot(At(300));
  EXPECT_EQ(s.PTSBreaks, 0u);
  EXPECT_EQ(s.PTSSamples.size(), 5u);
  EXPECT_NEAR(s.LastPTSMs, 80, 1e-6);
  EXPECT_EQ(s.TR.PTSError, 1u);
}

// Subtitles and data carry a PTS only when they have something to show: gaps of 2 s there are
// not PTS errors; the same gaps on audio are.
TEST(PTS, RepetitionRuleIsForAudioAndVideoOnly) {
  const Bytes subs = sw::testing::Descriptor(0x59, Bytes(8, 0));
  struct Case {
    const char* name;
    uint8_t type;
    Bytes descriptors;
    uint64_t want;
  } cases[] = {
      {"dvb subtitles", 0x06, subs, 0},
      {"teletext", 0x06, sw::testing::Descriptor(0x56, Bytes(5, 0)), 0},
      {"metadata", 0x15, {}, 0},
      {"aac", 0x0F, {}, 2},
      {"ac-3 in private pes", 0x06, sw::testing::Descriptor(0x6A, {}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    f.w.Section(0, BasicPAT());
    f.w.Section(kPMTPID, sw::testing::PMTSection(1, 0, 0x1FFF, {{c.type, 0x120, c.descriptors}}));
    for (int i = 0; i < 3; ++i) f.w.PES(0x120, 0xBD, 90'000 + i * 180'000, Bytes(50, 0));
    f.At(0);
    EXPECT_EQ(f.a.Snapshot(At(10)).TR.PTSError, c.want);
  }
}

TEST(PTS, PCRPIDTakesOverAsReference) {
  Feeder f;
  f.w.Section(0, BasicPAT());
  f.w.Section(kPMTPID, BasicPMT());
  f.w.PES(kAudioPID, 0xC0, 90'000, Bytes(100, 0));
  f.At(0);
  EXPECT_DOUBLE_EQ(f.a.Snapshot(At(1)).LastPTSMs, 1000);
  f.w.PES(kVideoPID, 0xE0, 630'000, Bytes(100, 0), PCRFromMs(6900));
  f.w.PES(kAudioPID, 0xC0, 99'000, Bytes(100, 0));
  f.At(10);
  Stats s = f.a.Snapshot(At(20));
  EXPECT_DOUBLE_EQ(s.LastPTSMs, 7000);  // the video PID carries the PCR
  EXPECT_EQ(s.PTSBreaks, 1u);           // 1000 -> 7000 ms on the reference
}

}  // namespace
}  // namespace sw::ts::test
