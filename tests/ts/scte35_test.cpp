// SCTE-35 splice_info_section decoding and the cue record.
#include "ts/scte35.h"

#include <gtest/gtest.h>

#include "ts/helpers.h"

namespace sw::ts::test {
namespace {

using sw::testing::Descriptor;
using sw::testing::SpliceInsertCommand;
using sw::testing::SpliceInsertSpec;
using sw::testing::SpliceSection;
using sw::testing::SpliceSpec;
using sw::testing::TimeSignalCommand;

constexpr uint64_t k2e33 = uint64_t{1} << 33;

// An analyzer that knows the program (with an SCTE-35 PID) and, when pts90k is given, the current
// presentation time.
struct Program {
  Analyzer a;
  explicit Program(std::optional<uint64_t> pts90k) {
    TSWriter w;
    w.Section(0, BasicPAT());
    w.Section(kPMTPID, BasicPMT(0, true));
    // Without this PES the analyzer has no current presentation time, which is how the tests get a
    // cue without pre-roll.
    if (pts90k) w.PES(kVideoPID, 0xE0, *pts90k, Bytes(100, 0));
    a.Feed(std::span<const uint8_t>(w.bytes()), At(0));
  }
  // Feeds one section and takes the snapshot at the same instant. Clearing the bytes afterwards
  // keeps the next call from feeding this section again.
  Stats Send(const Bytes& section, double ms = 100) {
    w.Section(kSCTEPID, section);
    a.Feed(std::span<const uint8_t>(w.bytes()), At(ms));
    w.bytes().clear();
    return a.Snapshot(At(ms));
  }
  TSWriter w;
};

TEST(SCTE35, CountersAndInvalidSections) {
  Program p(std::nullopt);
  Stats s = p.a.Snapshot(At(0));
  // No cue section has been sent yet: presence and the PID list come from the PMT alone.
  EXPECT_TRUE(s.SCTE35.Present);
  ASSERT_EQ(s.SCTE35.PIDs.size(), 1u);
  EXPECT_EQ(s.SCTE35.PIDs.items->at(0), kSCTEPID);

  Bytes bad = SpliceSection({.command = 0x05, .commandBytes = SpliceInsertCommand({})});
  sw::testing::BreakCRC(bad);
  s = p.Send(bad);
  EXPECT_EQ(s.SCTE35.Invalid, 1u);
  Bytes otherTable = SpliceSection({.command = 0x00});
  otherTable[0] = 0xFD;
  // The CRC is made valid again after the table id changes, so only the id, no longer 0xFC, can
  // account for the second Invalid.
  sw::testing::FixCRC(otherTable);
  s = p.Send(otherTable);
  EXPECT_EQ(s.SCTE35.Invalid, 2u);
  EXPECT_EQ(s.SCTE35.Last, nullptr);

  s = p.Send(SpliceSection({.command = 0x00}));
  EXPECT_EQ(s.SCTE35.Messages, 1u);
  EXPECT_EQ(s.SCTE35.Last, nullptr);  // heartbeats are not cues

  // Encryption hides the command's fields but not its type, so the message still becomes the last
  // cue, with its name but no time and an event id of 0.
  s = p.Send(
      SpliceSection({.command = 0x05, .commandBytes = SpliceInsertCommand({}), .encrypted = true}));
  EXPECT_EQ(s.SCTE35.Messages, 2u);
  EXPECT_EQ(s.SCTE35.Encrypted, 1u);
  ASSERT_NE(s.SCTE35.Last, nullptr);
  EXPECT_EQ(s.SCTE35.Last->Command, "splice_insert");
  EXPECT_TRUE(s.SCTE35.Last->Encrypted);
  EXPECT_FALSE(s.SCTE35.Last->HasPTS);
  EXPECT_EQ(s.SCTE35.Last->EventID, 0u);

  // A later cue replaces the record; a reader holding the old one keeps it unchanged.
  auto old = s.SCTE35.Last;
  s = p.Send(SpliceSection({.command = 0x06, .commandBytes = TimeSignalCommand(std::nullopt)}));
  EXPECT_EQ(s.SCTE35.Last->Command, "time_signal");
  EXPECT_FALSE(s.SCTE35.Last->HasPTS);
  EXPECT_EQ(old->Command, "splice_insert");
}

TEST(SCTE35, SpliceInsertWithPreRollAndDuration) {
  struct Case {
    const char* name;
    uint64_t nowPTS;
    uint64_t splice;
    double preRollMs;
  };
  // The pre-roll is splice minus now, modulo 2^33 and read as signed. In the third case 90,000 -
  // (2^33 - 90,000) wraps to 180,000 ticks, which at 90 ticks per millisecond is 2000 ms. The
  // fourth case is its mirror, -2000 ms.
  const Case cases[] = {
      {"two seconds ahead", 900'000, 900'000 + 180'000, 2000},
      {"in the past", 900'000, 900'000 - 90'000, -1000},
      {"across the 2^33 wrap", k2e33 - 90'000, 90'000, 2000},
      {"behind across the wrap", 90'000, k2e33 - 90'000, -2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.nowPTS);
    Stats s = p.Send(
        SpliceSection({.command = 0x05,
                       .commandBytes = SpliceInsertCommand(
                           {.eventID = 4242, .spliceTime = c.splice, .duration = 2'700'000})}));
    ASSERT_NE(s.SCTE35.Last, nullptr);
    const SpliceEvent& e = *s.SCTE35.Last;
    EXPECT_EQ(e.Command, "splice_insert");
    EXPECT_EQ(e.EventID, 4242u);
    EXPECT_TRUE(e.OutOfNetwork);
    EXPECT_FALSE(e.Immediate);
    EXPECT_TRUE(e.HasPTS);
    // The splice time is reported as it stands in the stream, not unwrapped: the third case gives
    // 1000 ms although the current PTS is far larger.
    EXPECT_DOUBLE_EQ(e.PTSMs, static_cast<double>(c.splice) / 90);
    EXPECT_TRUE(e.HasDuration);
    EXPECT_DOUBLE_EQ(e.DurationMs, 30'000);
    EXPECT_TRUE(e.HasPreRoll);
    // One tick is about 0.011 ms, so the tolerance is less than two ticks.
    EXPECT_NEAR(e.PreRollMs, c.preRollMs, 0.02);
    EXPECT_EQ(e.At, At(100));
  }
  // Without a current PTS there is no pre-roll.
  Program p(std::nullopt);
  Stats s = p.Send(
      SpliceSection({.command = 0x05, .commandBytes = SpliceInsertCommand({.spliceTime = 1000})}));
  EXPECT_FALSE(s.SCTE35.Last->HasPreRoll);
}

TEST(SCTE35, ParseTable) {
  struct Case {
    const char* name;
    SpliceSpec spec;
    std::string command;
    bool hasTime;
    uint64_t time;
    bool hasDuration;
    int descriptors;
    bool cancel;
  };
  const Bytes d1 = Descriptor(0x02, {'C', 'U', 'E', 'I', 0, 0, 0, 1});
  // The first row passes the wrap: 2^33 - 10 plus an adjustment of 20 gives 10. With command
  // length 0xFFF the time and duration are still read, but the descriptor behind them is not
  // counted. An immediate splice has no time field, so its duration can be read directly.
  const Case cases[] = {
      {"time_signal with adjustment",
       {.command = 0x06, .commandBytes = TimeSignalCommand(k2e33 - 10), .ptsAdjustment = 20},
       "time_signal",
       true,
       10,
       false,
       0,
       false},
      {"descriptors counted",
       {.command = 0x06, .commandBytes = TimeSignalCommand(5), .descriptors = {d1, d1}},
       "time_signal",
       true,
       5,
       false,
       2,
       false},
      {"command length 0xFFF",
       {.command = 0x05,
        .commandBytes = SpliceInsertCommand({.spliceTime = 77, .duration = 90}),
        .descriptors = {d1},
        .commandLength = 0xFFF},
       "splice_insert",
       true,
       77,
       true,
       0,
       false},
      {"immediate, no time, duration read",
       {.command = 0x05, .commandBytes = SpliceInsertCommand({.immediate = true, .duration = 900})},
       "splice_insert",
       false,
       0,
       true,
       0,
       false},
      {"time not specified stops before the duration",
       {.command = 0x05, .commandBytes = SpliceInsertCommand({.duration = 900})},
       "splice_insert",
       false,
       0,
       false,
       0,
       false},
      {"cancel",
       {.command = 0x05, .commandBytes = SpliceInsertCommand({.cancel = true})},
       "splice_insert",
       false,
       0,
       false,
       0,
       true},
      {"unknown command", {.command = 0x42}, "desconocido", false, 0, false, 0, false},
      {"bandwidth reservation",
       {.command = 0x07},
       "bandwidth_reservation",
       false,
       0,
       false,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parseSpliceInfo(SpliceSection(c.spec));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->CommandName, c.command);
    EXPECT_EQ(info->HasSpliceTime, c.hasTime);
    if (c.hasTime) {
      EXPECT_EQ(info->SpliceTime, c.time);
    }
    EXPECT_EQ(info->HasDuration, c.hasDuration);
    EXPECT_EQ(info->Descriptors, c.descriptors);
    EXPECT_EQ(info->Cancel, c.cancel);
  }
  // Component splice: the component times are skipped, the duration still read.
  Bytes comp = {0, 0,    0,    9, 0x7F, 0xA0 | 0x0F, 2, 0x01, 0xFE, 0, 0,    0,
                1, 0x02, 0xFE, 0, 0,    0,           2, 0xFE, 0,    0, 0x01, 0x00};
  // The bytes are event id 9, a clear cancel bit, then flags 0xAF: out of network, not a
  // whole-program splice, duration present, not immediate. Two components follow, each a tag byte
  // and a five-byte time, and then the duration, whose last two bytes 0x01 0x00 give 256. Skipping
  // a component by the wrong length would misplace that value.
  auto info = parseSpliceInfo(SpliceSection({.command = 0x05, .commandBytes = comp}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->EventID, 9u);
  EXPECT_FALSE(info->HasSpliceTime);
  EXPECT_TRUE(info->HasDuration);
  EXPECT_EQ(info->Duration, 256u);
}

TEST(SCTE35, Key) {
  SpliceEvent e;
  e.Command = "splice_insert";
  e.EventID = 12;
  e.PTSMs = 1234.6;
  e.OutOfNetwork = true;
  // The time is rounded to whole milliseconds, 1234.6 to 1235. The last part is the out-of-network
  // flag, so a start and a return with the same id get different keys.
  EXPECT_EQ(e.Key(), "splice_insert|12|1235|true");
  e.OutOfNetwork = false;
  e.PTSMs = 0;
  EXPECT_EQ(e.Key(), "splice_insert|12|0|false");
}

}  // namespace
}  // namespace sw::ts::test
