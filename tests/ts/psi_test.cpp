// Sections, PAT, PMT, descriptors, stream types and labels.
#include "ts/psi.h"

#include <gtest/gtest.h>

#include "ts/helpers.h"

namespace sw::ts::test {
namespace {

using sw::testing::Descriptor;
using sw::testing::MakePacket;
using sw::testing::PacketSpec;
using sw::testing::PATSection;
using sw::testing::PMTSection;
using sw::testing::RegistrationDescriptor;

Stats RunStream(const Bytes& b, Time at = kT0) {
  Analyzer a;
  TSWriter tail;  // two more packets so that even a one-packet stream aligns
  tail.Null(2);
  a.Feed(std::span<const uint8_t>(b), at);
  a.Feed(std::span<const uint8_t>(tail.bytes()), at);
  return a.Snapshot(at);
}

// Feeds one payload and returns the sections it completed.
std::vector<Bytes> FeedSections(SectionAssembler& a, const Bytes& payload, bool pusi) {
  std::vector<Bytes> out;
  a.Feed(payload, pusi, [&](std::span<const uint8_t> s) { out.emplace_back(s.begin(), s.end()); });
  return out;
}

TEST(SectionAssembler, SplitSectionsPointerPastEndAndTrailingSections) {
  std::vector<sw::testing::PATProgram> many;
  for (uint16_t i = 1; i <= 60; ++i) many.push_back({i, static_cast<uint16_t>(0x1000 + i)});
  Bytes big = PATSection(1, 4, many);
  ASSERT_GT(big.size(), 184u);

  SectionAssembler asmb;
  Bytes first = {0x00};
  first.insert(first.end(), big.begin(), big.begin() + 150);
  EXPECT_TRUE(FeedSections(asmb, first, true).empty());
  // A section start whose pointer field points past the payload leaves the assembler alone.
  EXPECT_TRUE(FeedSections(asmb, Bytes{200, 1, 2, 3}, true).empty());
  Bytes rest(big.begin() + 150, big.end());
  rest.insert(rest.end(), 20, 0xFF);
  auto secs = FeedSections(asmb, rest, false);
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(secs[0], big);
  EXPECT_FALSE(asmb.Active());
  // Continuations without a start are ignored.
  EXPECT_TRUE(FeedSections(asmb, rest, false).empty());

  // The bytes before the pointer end the section in progress; two more follow in the same
  // payload, then stuffing.
  Bytes a = PATSection(1, 1, {}), b = PATSection(1, 2, {}), c = PATSection(1, 3, {});
  EXPECT_TRUE(FeedSections(asmb, Bytes{0x00, a[0], a[1], a[2], a[3]}, true).empty());
  Bytes packed = {static_cast<uint8_t>(a.size() - 4)};
  packed.insert(packed.end(), a.begin() + 4, a.end());
  packed.insert(packed.end(), b.begin(), b.end());
  packed.insert(packed.end(), c.begin(), c.end());
  packed.insert(packed.end(), 30, 0xFF);
  EXPECT_EQ(FeedSections(asmb, packed, true), (std::vector<Bytes>{a, b, c}));
  // A section cut short by the next start is dropped, not glued to it.
  EXPECT_TRUE(FeedSections(asmb, Bytes{0x00, big[0], big[1], big[2], big[3]}, true).empty());
  Bytes cut = {0x02, 0x11, 0x22};
  cut.insert(cut.end(), a.begin(), a.end());
  EXPECT_EQ(FeedSections(asmb, cut, true), std::vector<Bytes>{a});

  // Through the analyzer: two PATs in one packet, the second wins.
  TSWriter w;
  w.PackedSections(0, {PATSection(1, 3, {}), PATSection(1, 9, {})});
  EXPECT_EQ(w.packets(), 1u);
  Stats st = RunStream(w.bytes());
  EXPECT_EQ(st.PATVersion, 9);
  EXPECT_EQ(st.TableChanges, 1u);

  // A split PAT is assembled through the analyzer too.
  TSWriter w2;
  w2.Section(0, big);
  EXPECT_EQ(w2.packets(), 2u);
  EXPECT_EQ(RunStream(w2.bytes()).PATVersion, 4);
}

// Two programs whose PMTs share one PID and are packed tightly by the multiplexer: the first PMT
// ends in the packet where the second starts. Both programs are kept, each with its own labels
// and versions.
TEST(PSI, ProgramsSharingOnePMTPID) {
  const Bytes longDesc = Descriptor(0x0A, Bytes(150, 'x'));  // pushes PMT 1 past one packet
  auto pmt1 = [&](uint8_t v) {
    return PMTSection(1, v, 0x100, {{0x1B, 0x100, longDesc}, {0x0F, 0x101, {}}});
  };
  auto pmt2 = [](uint8_t v) { return PMTSection(2, v, 0x200, {{0x02, 0x200, {}}}); };
  TSWriter w;
  w.Section(0, PATSection(1, 0, {{1, kPMTPID}, {2, kPMTPID}}));
  w.PackedSections(kPMTPID, {pmt1(0), pmt2(0)});
  EXPECT_EQ(w.packets(), 3u);
  for (uint16_t pid : {0x100, 0x101, 0x200}) w.Packet(PacketSpec{.pid = pid}, Bytes(184, 0));
  Stats s = RunStream(w.bytes());
  ASSERT_EQ(s.Programs.size(), 2u);
  EXPECT_EQ(s.Programs.items->at(0).Number, 1);
  EXPECT_EQ(s.Programs.items->at(0).Streams.size(), 2u);
  EXPECT_EQ(s.Programs.items->at(1).Number, 2);
  EXPECT_EQ(s.Programs.items->at(1).PMTPID, kPMTPID);
  EXPECT_EQ(FindPID(s, 0x100)->Label, "H.264/AVC prog 1 +PCR");
  EXPECT_EQ(FindPID(s, 0x200)->Label, "MPEG-2 Video prog 2 +PCR");
  EXPECT_EQ(s.TR.UnreferencedPID, 0u);

  // Program 2 changes version: one change, program 1 untouched; a PMT for a program the PAT
  // does not give this PID is ignored.
  w.Section(kPMTPID, pmt2(1));
  w.Section(kPMTPID, pmt1(0));
  w.Section(kPMTPID, PMTSection(7, 0, 0x700, {{0x02, 0x700, {}}}));
  s = RunStream(w.bytes());
  EXPECT_EQ(s.TableChanges, 1u);
  ASSERT_EQ(s.Programs.size(), 2u);
  EXPECT_EQ(s.Programs.items->at(0).Streams.size(), 2u);
}

// A scrambled service: ECM PIDs named by CA descriptors of the PMT (programme and stream level),
// an EMM PID named by the CAT, a NIT on the PID program 0 names, and DVB SI PIDs are all
// referenced; only the stray PID counts.
TEST(PSI, CAAndSIPIDsAreReferenced) {
  using sw::testing::CADescriptor;
  TSWriter w;
  w.Section(0, PATSection(1, 0, {{0, 0x40}, {1, kPMTPID}}));
  w.Section(kPMTPID,
            PMTSection(1, 0, kVideoPID,
                       {{0x1B, kVideoPID, CADescriptor(0x0100, 0x601)}, {0x0F, kAudioPID, {}}},
                       CADescriptor(0x0100, 0x600)));
  w.Section(1, sw::testing::CATSection(0, CADescriptor(0x0100, 0x700)));
  for (uint16_t pid : {0x600, 0x601, 0x700, 0x40, 0x11, 0x12, 0x14, 0x300}) {
    w.Packet(PacketSpec{.pid = pid}, Bytes(184, 0));
  }
  for (int i = 0; i < 10; ++i) {
    w.Packet(PacketSpec{.pid = kVideoPID, .scrambling = 2}, Bytes(184, 0));
  }
  Stats s = RunStream(w.bytes());
  EXPECT_EQ(s.TR.UnreferencedPID, 1u);  // 0x300
  EXPECT_EQ(s.TR.CATError, 0u);
  EXPECT_EQ(FindPID(s, 0x11)->Label, "SDT/BAT");
}

TEST(PSI, CRCErrorsVersionsAndTableChanges) {
  TSWriter w;
  w.Section(0, BasicPAT(1));
  Bytes broken = BasicPAT(2);
  sw::testing::BreakCRC(broken);
  w.Section(0, broken);
  for (int i = 0; i < 3; ++i) w.Section(0, BasicPAT(1));
  Stats s = RunStream(w.bytes());
  EXPECT_EQ(s.TR.CRCError, 1u);
  EXPECT_EQ(s.PATVersion, 1);
  EXPECT_EQ(s.TableChanges, 0u);

  w.Section(0, BasicPAT(2));
  w.Section(kPMTPID, BasicPMT(0));
  w.Section(kPMTPID, BasicPMT(0));
  Bytes badPMT = BasicPMT(1);
  sw::testing::BreakCRC(badPMT);
  w.Section(kPMTPID, badPMT);
  s = RunStream(w.bytes());
  EXPECT_EQ(s.TR.CRCError, 2u);
  EXPECT_EQ(s.TableChanges, 1u);  // the PAT version change; the first PMT does not count
  ASSERT_EQ(s.Programs.size(), 1u);

  // A new PMT version moves the video PID: counted, and the sets are rebuilt.
  w.Section(kPMTPID, PMTSection(1, 1, 0x110, {{0x1B, 0x110, {}}, {0x0F, kAudioPID, {}}}));
  s = RunStream(w.bytes());
  EXPECT_EQ(s.TableChanges, 2u);
  const auto& streams = s.Programs.items->front().Streams;
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams.items->at(0).PID, kAudioPID);  // ascending PID
  EXPECT_EQ(streams.items->at(1).PID, 0x110);
  EXPECT_EQ(s.Programs.items->front().PCRPID, 0x110);
}

TEST(PSI, ProgramLeavesWithItsPAT) {
  TSWriter w;
  w.Section(0, PATSection(1, 0, {{0, 0x10}, {1, kPMTPID}, {2, 0x1001}}));
  w.Section(kPMTPID, BasicPMT());
  w.Section(0x1001, PMTSection(2, 0, 0x201, {{0x02, 0x201, {}}}));
  Stats s = RunStream(w.bytes());
  ASSERT_EQ(s.Programs.size(), 2u);
  EXPECT_EQ(s.Programs.items->at(1).Number, 2);
  EXPECT_EQ(FindPID(s, 0x1001)->Label, "PMT prog 2");
  w.Section(0, PATSection(1, 1, {{1, kPMTPID}}));
  s = RunStream(w.bytes());
  ASSERT_EQ(s.Programs.size(), 1u);
  EXPECT_EQ(s.Programs.items->at(0).Number, 1);
  EXPECT_EQ(s.TableChanges, 1u);
  EXPECT_EQ(FindPID(s, 0x1001)->Label, "");
}

TEST(PSI, StreamTypesAndDescriptors) {
  struct Case {
    uint8_t type;
    Bytes descriptors;
    const char* name;
    bool audio;
  };
  const Case cases[] = {
      {0x06, RegistrationDescriptor("Opus"), "Opus", true},
      {0x06,
       [] {
         Bytes d = Descriptor(0x56, {0x65, 0x6E, 0x67, 0x09, 0x00});
         Bytes ac3 = Descriptor(0x6A, {0x00});
         d.insert(d.end(), ac3.begin(), ac3.end());
         return d;
       }(),
       "AC-3", true},
      {0x06, Descriptor(0x7A, {0x00}), "E-AC-3", true},
      {0x06, Descriptor(0x56, {0x65, 0x6E, 0x67, 0x09, 0x00}), "Teletexto", false},
      {0x06, Descriptor(0x59, {0x65, 0x6E, 0x67, 0x10, 0, 1, 0, 1}), "Subtítulos DVB", false},
      {0x06, RegistrationDescriptor("EAC3"), "E-AC-3", true},
      {0x06, {}, "Private PES", false},
      {0x06, {0x05, 0x10, 'O'}, "Private PES", false},  // truncated descriptor is ignored
      {0x0F, {}, "AAC (ADTS)", true},
      {0x11, {}, "AAC (LATM)", true},
      {0x81, {}, "AC-3", true},
      {0x87, {}, "E-AC-3", true},
      {0x24, {}, "H.265/HEVC", false},
      {0x86, {}, "SCTE-35", false},
      {0x99, {}, "type 0x99", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pmt = parsePMT(PMTSection(1, 0, 0x100, {{c.type, 0x200, c.descriptors}}));
    ASSERT_TRUE(pmt.has_value());
    ASSERT_EQ(pmt->Streams.size(), 1u);
    EXPECT_EQ(pmt->Streams[0].TypeName(), c.name);
    EXPECT_EQ(pmt->Streams[0].IsAudio(), c.audio);
  }
  EXPECT_FALSE(parsePMT(BasicPAT()).has_value());
  EXPECT_FALSE(parsePAT(BasicPMT()).has_value());
}

TEST(PSI, LabelsAudioStreamsAndScrambledES) {
  TSWriter w;
  w.Section(0, PATSection(1, 0, {{1, kPMTPID}, {2, 0x1001}}));
  w.Section(kPMTPID, BasicPMT());
  w.Section(0x1001, PMTSection(2, 0, 0x1FF,
                               {{0x02, 0x201, {}},
                                {0x06, 0x202, RegistrationDescriptor("Opus")},
                                {0x0F, kAudioPID, {}}}));
  for (uint16_t pid : {kVideoPID, kAudioPID, uint16_t{0x1FF}, uint16_t{0x201}, uint16_t{0x202}}) {
    for (int i = 0; i < 10; ++i) {
      w.Packet(
          PacketSpec{.pid = pid,
                     .scrambling = static_cast<uint8_t>(pid == 0x201 || pid == kAudioPID ? 3 : 0)},
          Bytes(184, 0));
    }
  }
  Stats s = RunStream(w.bytes());
  EXPECT_EQ(FindPID(s, 0)->Label, "PAT");
  EXPECT_EQ(FindPID(s, kPMTPID)->Label, "PMT prog 1");
  EXPECT_EQ(FindPID(s, kVideoPID)->Label, "H.264/AVC prog 1 +PCR");
  EXPECT_EQ(FindPID(s, 0x1FF)->Label, "PCR prog 2");
  EXPECT_EQ(FindPID(s, 0x202)->Label, "Opus prog 2");
  // Listed by both programs: one of the two labels.
  EXPECT_TRUE(FindPID(s, kAudioPID)->Label == "AAC (ADTS) prog 1" ||
              FindPID(s, kAudioPID)->Label == "AAC (ADTS) prog 2");

  auto audio = s.AudioStreams();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].PID, kAudioPID);
  EXPECT_TRUE(audio[0].Scrambled);
  EXPECT_EQ(audio[1].PID, 0x202);
  EXPECT_EQ(audio[1].TypeName, "Opus");
  EXPECT_FALSE(audio[1].Scrambled);
  EXPECT_EQ(s.ScrambledES(), std::make_pair(true, true));

  // Only an audio PID scrambled: not video.
  Stats t = s;
  for (auto& p : *t.PIDs.items) p.Scrambled = p.PID == kAudioPID;
  EXPECT_EQ(t.ScrambledES(), std::make_pair(false, true));
  for (auto& p : *t.PIDs.items) p.Scrambled = p.PID == 0x1FFF || p.PID == 0x1FF;
  EXPECT_EQ(t.ScrambledES(), std::make_pair(false, false));
}

}  // namespace
}  // namespace sw::ts::test
