// H.264 and HEVC sequence parameter sets, and the per-PID search for them.
#include "ts/codec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ts/helpers.h"

namespace sw::ts::test {
namespace {

using sw::testing::AnnexB;
using sw::testing::H264SPS;
using sw::testing::H264SPSSpec;
using sw::testing::HEVCSPS;
using sw::testing::HEVCSPSSpec;

TEST(BitReader, ExpGolombAndPastTheEnd) {
  // 1 | 010 | 011 | 00100 | 00101 -> ue 0, 1, 2, 3; se of 4 is -2.
  const Bytes b = {0b10100110, 0b01000010, 0b10000000};
  BitReader r(b);
  EXPECT_EQ(r.UE(), 0u);
  EXPECT_EQ(r.UE(), 1u);
  EXPECT_EQ(r.UE(), 2u);
  EXPECT_EQ(r.UE(), 3u);
  EXPECT_EQ(r.SE(), -2);
  EXPECT_EQ(r.Bits(16), 0u);  // past the end: zeros
  EXPECT_EQ(r.UE(), 0u);
  const Bytes zeros(8, 0);
  BitReader z(zeros);
  EXPECT_EQ(z.UE(), 0u);  // more than 32 leading zeros
}

TEST(SPS, H264Table) {
  struct Case {
    const char* name;
    H264SPSSpec spec;
    int width, height;
    const char* profile;
    const char* level;
    double fps;
  };
  const Case cases[] = {
      {"1080p High 29.97",
       {.timing = std::make_pair(1001u, 60000u)},
       1920,
       1080,
       "High",
       "4.0",
       60000.0 / 2002},
      {"interlaced 576",
       {.profile = 77,
        .level = 30,
        .widthMbsMinus1 = 44,
        .heightMapUnitsMinus1 = 17,
        .frameMbsOnly = false,
        .cropBottom = 0},
       720,
       576,
       "Main",
       "3.0",
       0},
      {"interlaced 1080 cropped",
       {.level = 41, .heightMapUnitsMinus1 = 33, .frameMbsOnly = false, .cropBottom = 2},
       1920,
       1080,
       "High",
       "4.1",
       0},
      {"unnamed profile with scaling matrix",
       {.profile = 200, .level = 0, .scalingMatrix = true},
       1920,
       1080,
       "perfil 200",
       "",
       0},
      {"Baseline, POC type 1",
       {.profile = 66, .level = 31, .pocType = 1},
       1920,
       1080,
       "Baseline",
       "3.1",
       0},
      {"High 4:4:4 with scaling lists",
       {.profile = 244, .scalingMatrix = true},
       1920,
       1080,
       "High 4:4:4",
       "4.0",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool escape : {false, true}) {
      auto v = parseH264SPS(H264SPS(c.spec, escape));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->Codec, "H.264");
      EXPECT_EQ(v->Width, c.width);
      EXPECT_EQ(v->Height, c.height);
      EXPECT_EQ(v->Profile, c.profile);
      EXPECT_EQ(v->Level, c.level);
      EXPECT_DOUBLE_EQ(v->FPS, c.fps);
    }
  }
}

TEST(SPS, EmulationPreventionBytesAreRemoved) {
  // num_units_in_tick 1 puts long zero runs in the payload.
  const H264SPSSpec spec{.timing = std::make_pair(1u, 50u)};
  const Bytes raw = H264SPS(spec, false);
  const Bytes escaped = H264SPS(spec, true);
  ASSERT_GT(escaped.size(), raw.size());
  auto a = parseH264SPS(raw);
  auto b = parseH264SPS(escaped);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->FPS, 25);
  EXPECT_EQ(a->FPS, b->FPS);
  EXPECT_EQ(a->Width, b->Width);
}

TEST(SPS, HEVCTable) {
  struct Case {
    const char* name;
    HEVCSPSSpec spec;
    int width, height;
    const char* profile;
    const char* level;
  };
  const Case cases[] = {
      {"Main 10 2160p", {}, 3840, 2160, "Main 10", "5.1"},
      {"Main 1080 with conformance window",
       {.profile = 1,
        .level = 123,
        .width = 1920,
        .height = 1088,
        .conformance = std::array<uint32_t, 4>{0, 0, 0, 4}},
       1920,
       1080,
       "Main",
       "4.1"},
      {"sub-layers",
       {.profile = 3, .level = 90, .maxSubLayersMinus1 = 2},
       3840,
       2160,
       "Main Still Picture",
       "3.0"},
      {"4:2:2 window, unknown profile",
       {.profile = 9,
        .level = 0,
        .width = 1280,
        .height = 720,
        .chroma = 2,
        .conformance = std::array<uint32_t, 4>{1, 1, 1, 1}},
       1276,
       718,
       "perfil 9",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool escape : {false, true}) {
      auto v = parseHEVCSPS(HEVCSPS(c.spec, escape));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->Codec, "H.265");
      EXPECT_EQ(v->Width, c.width);
      EXPECT_EQ(v->Height, c.height);
      EXPECT_EQ(v->Profile, c.profile);
      EXPECT_EQ(v->Level, c.level);
      EXPECT_EQ(v->FPS, 0);
    }
  }
}

TEST(SPS, Rejects) {
  EXPECT_FALSE(parseH264SPS(Bytes{0x67, 100, 0, 40}));        // too short
  EXPECT_FALSE(parseH264SPS(Bytes{0x68, 100, 0, 40, 0xFF}));  // a PPS
  EXPECT_FALSE(parseHEVCSPS(Bytes{0x42, 0x01, 0x01}));
  EXPECT_FALSE(parseHEVCSPS(Bytes{0x40, 0x01, 0x0C, 0x01, 0xFF}));  // a VPS
  // A zero-size picture after cropping.
  EXPECT_FALSE(parseH264SPS(H264SPS({.widthMbsMinus1 = 0, .cropLeft = 8})));
  // findParamSet: the unit runs to the next start code; none when absent.
  Bytes es = {0x00, 0x00, 0x01, 0x09, 0xF0};
  Bytes sps = AnnexB(H264SPS({}));
  es.insert(es.end(), sps.begin(), sps.end());
  Bytes pps = {0x00, 0x00, 0x01, 0x68, 0xEE};
  es.insert(es.end(), pps.begin(), pps.end());
  auto nal = findParamSet(es, false, 7);
  ASSERT_FALSE(nal.empty());
  EXPECT_EQ(nal[0], 0x67);
  EXPECT_TRUE(findParamSet(pps, false, 7).empty());
  EXPECT_TRUE(findParamSet(Bytes{0x00, 0x00, 0x01}, false, 0).empty());
}

// The resumable search over growing bytes, at every length and step: an SPS is reported once the
// start code after it has arrived and never before (cut short it would read as a wrong size), and
// an SPS that does not parse is passed over for the next one.
TEST(SPS, ResumedSearchWaitsForTheEndOfTheUnit) {
  const Bytes sps = AnnexB(H264SPS({}));
  const Bytes pps = {0x00, 0x00, 0x01, 0x68, 0xEE};
  Bytes noise;
  for (int i = 0; i < 300; ++i) noise.push_back(static_cast<uint8_t>((i * 7) % 3));  // 0, 1, 2
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
  } cases[] = {
      {"sps after noise", {noise, sps, pps, noise}},
      {"unparsable sps first",
       {AnnexB(H264SPS({.widthMbsMinus1 = 0, .cropLeft = 8})), noise, sps, pps}},
      {"sps then a pes start", {sps, Bytes{0x00, 0x00, 0x01, 0xE0}}},
      {"sps at the end", {noise, sps}},
  };
  for (const auto& c : cases) {
    Bytes es;
    for (const auto& p : c.parts) es.insert(es.end(), p.begin(), p.end());
    // Found from the length that holds the start code after the good SPS.
    const size_t spsAt =
        static_cast<size_t>(std::search(es.begin(), es.end(), sps.begin(), sps.end()) - es.begin());
    size_t ready = es.size() + 1;
    for (size_t i = spsAt + 6; i + 3 <= es.size(); ++i) {
      if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
        ready = i + 3;
        break;
      }
    }
    for (size_t step : {1u, 2u, 3u, 5u, 64u}) {
      size_t resume = 0;
      for (size_t len = step; len < es.size() + step; len += step) {
        const size_t n = std::min(len, es.size());
        const auto v = videoFromES(std::span<const uint8_t>(es.data(), n), 0x1B, resume);
        ASSERT_EQ(v.has_value(), n >= ready) << c.name << " step " << step << " len " << n;
        if (v) {
          EXPECT_EQ(v->Width, 1920);
          EXPECT_EQ(v->Height, 1080);
          break;
        }
      }
    }
  }
}

// Feeds a PMT and then `es` as PES payloads of the video PID, `perPES` bytes at a time, and then,
// with nextUnit, a following access unit (its PES start ends the last NAL unit of es).
Stats ScanES(uint8_t streamType, const Bytes& es, size_t perPES, bool nextUnit = true) {
  Analyzer a;
  TSWriter w;
  w.Section(0, BasicPAT());
  w.Section(kPMTPID, sw::testing::PMTSection(1, 0, kVideoPID, {{streamType, kVideoPID, {}}}));
  for (size_t off = 0; off < es.size(); off += perPES) {
    const size_t n = std::min(perPES, es.size() - off);
    w.PES(kVideoPID, 0xE0, 90'000 + off, std::span<const uint8_t>(es).subspan(off, n));
    a.Feed(std::span<const uint8_t>(w.bytes()), At(0));
    w.bytes().clear();
  }
  if (nextUnit) {
    w.PES(kVideoPID, 0xE0, 90'000 + es.size(), Bytes(33 * 1024, 0x55));
    a.Feed(std::span<const uint8_t>(w.bytes()), At(0));
  }
  return a.Snapshot(At(0));
}

// The search runs every 32 KiB of payload; an SPS that straddles that point, at any offset, is
// not parsed cut short but once its end arrives.
TEST(VideoScan, SPSStraddlingTheSearchPoint) {
  const Bytes sps = AnnexB(H264SPS({.timing = std::make_pair(1001u, 60000u)}));
  // One PES: 14 header bytes, then 184 bytes per packet; the first search runs after the packet
  // that brings the buffer to 32 KiB.
  const size_t searchAt = (32 * 1024 + 183) / 184 * 184 - 14;
  for (size_t before = 1; before < sps.size() + 2; before += 3) {
    SCOPED_TRACE(before);
    Bytes es(searchAt - before, 0x55);
    es.insert(es.end(), sps.begin(), sps.end());
    es.resize(es.size() + 40 * 1024, 0x55);
    const Bytes pps = {0x00, 0x00, 0x01, 0x68, 0xEE};
    es.insert(es.end(), pps.begin(), pps.end());
    es.resize(es.size() + 40 * 1024, 0x55);
    Stats s = ScanES(0x1B, es, es.size(), false);
    ASSERT_EQ(s.Video.size(), 1u);
    EXPECT_EQ(s.Video.items->at(0).Width, 1920);
    EXPECT_EQ(s.Video.items->at(0).Height, 1080);
    EXPECT_NEAR(s.Video.items->at(0).FPS, 29.97, 0.001);
  }
}

// 150 declared video PIDs that never carry an SPS share one bounded search memory, and a PID
// that leaves the PMT gives its share back.
TEST(VideoScan, SearchMemoryIsBoundedPerStream) {
  Analyzer a;
  TSWriter w;
  std::vector<sw::testing::PMTEntrySpec> streams;
  for (uint16_t i = 0; i < 150; ++i)
    streams.push_back({0x1B, static_cast<uint16_t>(0x200 + i), {}});
  w.Section(0, BasicPAT());
  w.Section(kPMTPID, sw::testing::PMTSection(1, 0, 0x200, streams));
  a.Feed(std::span<const uint8_t>(w.bytes()), At(0));
  w.bytes().clear();
  const size_t before = HeapInUse();
  const Bytes slice(184, 0x55);
  for (int round = 0; round < 400; ++round) {  // 73 KiB per PID
    for (uint16_t i = 0; i < 150; ++i)
      w.Packet(sw::testing::PacketSpec{.pid = static_cast<uint16_t>(0x200 + i)}, slice);
    a.Feed(std::span<const uint8_t>(w.bytes()), At(round));
    w.bytes().clear();
  }
  // 2 MiB of search buffers plus every PID's own state (a rate window each); not 1 MiB per PID.
  const size_t grown = HeapInUse() - before;
  EXPECT_LT(grown, 6u * 1024 * 1024);
  // The programme drops to one video PID: the others' buffers go.
  w.Section(kPMTPID, sw::testing::PMTSection(1, 1, 0x200, {{0x1B, 0x200, {}}}));
  a.Feed(std::span<const uint8_t>(w.bytes()), At(500));
  EXPECT_GT(grown, HeapInUse() - before + 1536 * 1024);
}

// A stream whose one video PID never carries a parameter set we can read (an unknown encoder, a
// scrambled payload) searches for ever: its search memory must stay small, or a thousand such
// streams hold a gigabyte between them.
TEST(VideoScan, OnePIDSearchingForEverHoldsLittle) {
  Analyzer a;
  TSWriter w;
  w.Section(0, BasicPAT());
  w.Section(kPMTPID, sw::testing::PMTSection(1, 0, 0x200, {{0x1B, 0x200, {}}}));
  a.Feed(std::span<const uint8_t>(w.bytes()), At(0));
  w.bytes().clear();
  const size_t before = HeapInUse();
  const Bytes slice(184, 0x55);
  for (int round = 0; round < 100; ++round) {  // 2 MiB of slices without an SPS
    for (int i = 0; i < 114; ++i) w.Packet(sw::testing::PacketSpec{.pid = 0x200}, slice);
    a.Feed(std::span<const uint8_t>(w.bytes()), At(round));
    w.bytes().clear();
  }
  EXPECT_LT(HeapInUse() - before, 256u * 1024);
}

TEST(VideoScan, FoundAcrossPESPacketsAndAfterTheFirstMegabyte) {
  // The SPS straddles two TS packets of one PES packet and is followed by 40 KiB of slice data.
  Bytes es(160, 0x55);
  Bytes sps = AnnexB(H264SPS({.timing = std::make_pair(1001u, 60000u)}));
  es.insert(es.end(), sps.begin(), sps.end());
  es.resize(es.size() + 40 * 1024, 0x55);
  Stats s = ScanES(0x1B, es, es.size());
  ASSERT_EQ(s.Video.size(), 1u);
  EXPECT_EQ(s.Video.items->at(0).PID, kVideoPID);
  EXPECT_EQ(s.Video.items->at(0).Width, 1920);
  EXPECT_NEAR(s.Video.items->at(0).FPS, 29.97, 0.001);

  // Not enough data yet for a search: nothing reported.
  Bytes small = AnnexB(H264SPS({}));
  EXPECT_TRUE(ScanES(0x1B, small, 1000, false).Video.IsNull());

  // 1.2 MiB without an SPS, then an HEVC SPS: the buffer is cut and the search goes on.
  Bytes big(1200 * 1024, 0x55);
  Bytes hevc = AnnexB(HEVCSPS({}));
  big.insert(big.end(), hevc.begin(), hevc.end());
  big.resize(big.size() + 40 * 1024, 0x55);
  s = ScanES(0x24, big, 60'000);
  ASSERT_EQ(s.Video.size(), 1u);
  EXPECT_EQ(s.Video.items->at(0).Codec, "H.265");
  EXPECT_EQ(s.Video.items->at(0).Height, 2160);
  EXPECT_EQ(s.Video.items->at(0).Level, "5.1");
}

}  // namespace
}  // namespace sw::ts::test
