// DVB service information: service names from the SDT, the priority 3 repetition and presence
// checks, and CRC checks on every SI table.
#include <gtest/gtest.h>

#include "ts/helpers.h"
#include "ts/si.h"

namespace sw::ts::test {
namespace {

using sw::testing::LongSection;
using sw::testing::SDTSection;
using sw::testing::TDTSection;

constexpr uint16_t kNIT = 0x10, kSDT = 0x11, kEIT = 0x12, kTDT = 0x14;

std::string str(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(DVBText, CharacterTables) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "Canal 7", "Canal 7"},
      {"emphasis codes dropped", str({0x86, 'T', 'V', 0x87, ' ', '1'}), "TV 1"},
      {"ISO 8859-1 selected", str({0x10, 0x00, 0x01, 'S', 'e', 0xF1, 'a', 'l'}),
       "Se\xC3\xB1"
       "al"},
      {"ISO 8859-5 selector byte", str({0x01, 'A', 0xE9}), "A\xC3\xA9"},
      {"UTF-8", str({0x15, 0xC3, 0x91, 'a', 'n', 'd', 0xC3, 0xBA}),
       "\xC3\x91"
       "and\xC3\xBA"},
      {"UTF-8 broken sequence skipped", str({0x15, 'a', 0xC3, 'b'}), "ab"},
      {"default table accent", str({'C', 'a', 0xC4, 'n', 'a'}),
       "Can\xCC\x83"
       "a"},
      {"accent at the end", str({'x', 0xC2}), "x\xC3\x82"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dvbText(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.in.data()),
                                               c.in.size())),
              c.want);
  }
}

// Feeds what the writer holds at a time and clears it.
struct Feeder {
  Analyzer a;
  TSWriter w;
  void At(double ms) {
    w.Null();
    a.Feed(std::span<const uint8_t>(w.bytes()), test::At(ms));
    w.bytes().clear();
  }
};

TEST(SDT, ServiceNamesPerProgram) {
  Feeder f;
  f.w.Section(0, sw::testing::PATSection(7, 0, {{1, 0x1000}, {2, 0x1001}, {3, 0x1002}}));
  for (uint16_t n = 1; n <= 3; ++n) {
    f.w.Section(
        static_cast<uint16_t>(0x0FFF + n),
        sw::testing::PMTSection(n, 0, 0x100 + n, {{0x1B, static_cast<uint16_t>(0x100 + n)}}));
  }
  // Program 2 comes in a second section; program 3 is in no SDT; a service of another TS is not
  // this stream's.
  f.w.Section(kSDT, SDTSection(7, 1, 0, {{1, 0x01, "Prov", "Canal Uno"}}, 0x42, 0, 1));
  f.w.Section(kSDT, SDTSection(7, 1, 0, {{2, 0x19, str({0x15, 'P'}), str({0x15, 0xC3, 0x91})}},
                               0x42, 1, 1));
  f.w.Section(kSDT, SDTSection(8, 1, 0, {{3, 0x01, "Otro", "Ajeno"}}, 0x46));
  f.At(0);
  const Stats s = f.a.Snapshot(At(100));
  ASSERT_EQ(s.Programs.size(), 3u);
  const auto& p = *s.Programs.items;
  EXPECT_EQ(p[0].Service, "Canal Uno");
  EXPECT_EQ(p[0].Provider, "Prov");
  EXPECT_EQ(p[0].ServiceType, 0x01);
  EXPECT_EQ(p[1].Service, "\xC3\x91");
  EXPECT_EQ(p[1].Provider, "P");
  EXPECT_EQ(p[1].ServiceType, 0x19);
  EXPECT_EQ(p[2].Service, "");
  EXPECT_TRUE(s.TR.SIExpected);
  EXPECT_EQ(s.TR.CRCError, 0u);

  // A new version replaces the names.
  f.w.Section(kSDT, SDTSection(7, 1, 1, {{1, 0x01, "Prov", "Canal 1 HD"}}));
  f.At(200);
  const Stats s2 = f.a.Snapshot(At(300));
  EXPECT_EQ(s2.Programs.items->at(0).Service, "Canal 1 HD");
  EXPECT_EQ(s2.Programs.items->at(1).Service, "");
}

TEST(SI, CRCAndTableIDErrors) {
  Feeder f;
  auto bad = [](Bytes b) {
    sw::testing::BreakCRC(b);
    return b;
  };
  f.w.Section(kSDT, SDTSection(1, 1, 0, {{1, 1, "P", "S"}}));
  f.At(0);
  f.w.Section(kNIT, bad(LongSection(0x40, 1, 0, {0xF0, 0x00, 0xF0, 0x00})));
  f.w.Section(kSDT, bad(SDTSection(1, 1, 1, {{1, 1, "P", "X"}})));
  f.w.Section(1, bad(sw::testing::CATSection(0, {})));
  f.w.Section(kEIT, bad(LongSection(0x4E, 1, 0, {0, 1, 0, 2, 1, 0x4E})));
  f.At(100);
  // Allowed on no SI PID but their own: an EIT on the SDT PID, an SDT on the TDT PID.
  f.w.Section(kSDT, LongSection(0x4E, 1, 0, {0, 1, 0, 2, 1, 0x4E}));
  f.w.Section(kTDT, SDTSection(1, 1, 0, {}));
  f.At(200);
  const Stats s = f.a.Snapshot(At(250));
  EXPECT_EQ(s.TR.CRCError, 4u);
  EXPECT_EQ(s.TR.SDTError, 1u);
  EXPECT_EQ(s.TR.TDTError, 1u);
  EXPECT_EQ(s.Programs.size(), 0u);
  // The broken second version did not replace the first.
  f.w.Section(0, sw::testing::PATSection(1, 0, {{1, 0x1000}}));
  f.w.Section(0x1000, sw::testing::PMTSection(1, 0, 0x100, {{0x1B, 0x100}}));
  f.At(300);
  EXPECT_EQ(f.a.Snapshot(At(350)).Programs.items->at(0).Service, "S");
}

TEST(SI, SectionsCloserThanTheMinimum) {
  Feeder f;
  f.w.Section(kSDT, SDTSection(1, 1, 0, {{1, 1, "P", "S"}}));
  f.At(0);
  f.w.Section(kSDT, SDTSection(1, 1, 0, {{1, 1, "P", "S"}}));
  f.At(10);
  // Different sections of one table may follow each other at once.
  f.w.Section(kEIT, LongSection(0x4E, 1, 0, {0, 1, 0, 2, 1, 0x4E}, 0));
  f.w.Section(kEIT, LongSection(0x4E, 1, 0, {0, 1, 0, 2, 1, 0x4E}, 1));
  f.At(20);
  const Stats s = f.a.Snapshot(At(30));
  EXPECT_EQ(s.TR.SDTError, 1u);
  EXPECT_EQ(s.TR.SIRepetitionError, 1u);
  EXPECT_EQ(s.TR.EITError, 0u);
}

// Tables sent with the given periods (0 = never) for `durationMs`, one step each 100 ms and a
// snapshot each 500 ms; the priority 3 counts a correct analyser gives.
TEST(SI, RepetitionTable) {
  struct Case {
    const char* name;
    int sdt, nit, eit, tdt;  // periods, ms
    int durationMs;
    uint64_t nitErr, siRep, sdtErr, eitErr, tdtErr;
    bool expected;
  };
  const Case cases[] = {
      {"all on time", 500, 5000, 1000, 20000, 60000, 0, 0, 0, 0, 0, true},
      {"SDT every 3 s", 3000, 5000, 1000, 20000, 28000, 0, 9, 9, 0, 0, true},
      {"NIT missing", 500, 0, 1000, 20000, 28000, 1, 0, 0, 0, 0, true},
      {"EIT missing", 500, 5000, 0, 20000, 28000, 0, 0, 0, 1, 0, true},
      {"TDT every 40 s", 500, 5000, 1000, 40000, 85000, 0, 2, 0, 0, 2, true},
      {"NIT every 12 s", 500, 12000, 1000, 20000, 30000, 2, 1, 0, 0, 0, true},
      {"no SDT: not a DVB stream", 0, 20000, 0, 40000, 85000, 0, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    for (int t = 0; t <= c.durationMs; t += 100) {
      if (c.nit > 0 && t % c.nit == 0)
        f.w.Section(kNIT, LongSection(0x40, 1, 0, {0xF0, 0, 0xF0, 0}));
      if (c.sdt > 0 && t % c.sdt == 0) f.w.Section(kSDT, SDTSection(1, 1, 0, {{1, 1, "P", "S"}}));
      if (c.eit > 0 && t % c.eit == 0) {
        f.w.Section(kEIT, LongSection(0x4E, 1, 0, {0, 1, 0, 2, 1, 0x4E}, 0));
        f.w.Section(kEIT, LongSection(0x4E, 1, 0, {0, 1, 0, 2, 1, 0x4E}, 1));
      }
      if (c.tdt > 0 && t % c.tdt == 0) f.w.Section(kTDT, TDTSection());
      f.At(t);
      if (t % 500 == 0) f.a.Snapshot(At(t));
    }
    const Stats s = f.a.Snapshot(At(c.durationMs));
    EXPECT_EQ(s.TR.SIExpected, c.expected);
    EXPECT_EQ(s.TR.NITError, c.nitErr);
    EXPECT_EQ(s.TR.SIRepetitionError, c.siRep);
    EXPECT_EQ(s.TR.SDTError, c.sdtErr);
    EXPECT_EQ(s.TR.EITError, c.eitErr);
    EXPECT_EQ(s.TR.TDTError, c.tdtErr);
    EXPECT_EQ(s.TR.CRCError, 0u);
  }
}

}  // namespace
}  // namespace sw::ts::test
