// H.264 and HEVC sequence parameter sets, and the per-PID search for them.
#include "ts/codec.h"

#include <gtest/gtest.h>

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

// The resumable search over growing bytes finds what a search over all of them finds, at every
// length: start codes and SPSs cut at any boundary, a corrupt SPS ahead of a good one, payload
// full of 00 and 01 bytes.
TEST(SPS, ResumedSearchMatchesWholeSearch) {
  const Bytes sps = AnnexB(H264SPS({}));
  Bytes corrupt = AnnexB(Bytes{0x67, 0xFF});
  Bytes noise;
  for (int i = 0; i < 300; ++i) noise.push_back(static_cast<uint8_t>((i * 7) % 3));  // 0, 1, 2
  struct Case {
    const char* name;
    Bytes es;
  } cases[] = {
      {"sps after noise",
       [&] {
         Bytes b = noise;
         b.insert(b.end(), sps.begin(), sps.end());
         b.insert(b.end(), noise.begin(), noise.end());
         return b;
       }()},
      {"corrupt sps first",
       [&] {
         Bytes b = corrupt;
         b.insert(b.end(), noise.begin(), noise.end());
         b.insert(b.end(), sps.begin(), sps.end());
         return b;
       }()},
      {"sps at the end",
       [&] {
         Bytes b = noise;
         b.insert(b.end(), sps.begin(), sps.end());
         return b;
       }()},
  };
  for (const auto& c : cases) {
    for (size_t step : {1u, 2u, 3u, 5u, 64u}) {
      size_t resume = 0;
      for (size_t len = step; len < c.es.size() + step; len += step) {
        const std::span<const uint8_t> b(c.es.data(), std::min(len, c.es.size()));
        const auto whole = videoFromES(b, 0x1B);
        const auto resumed = videoFromES(b, 0x1B, resume);
        ASSERT_EQ(whole.has_value(), resumed.has_value())
            << c.name << " step " << step << " len " << b.size();
        if (whole) {
          EXPECT_EQ(whole->Width, resumed->Width);
        }
      }
    }
  }
}

// Feeds a PMT and then `es` as PES payloads of the video PID, `perPES` bytes at a time.
Stats ScanES(uint8_t streamType, const Bytes& es, size_t perPES) {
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
  return a.Snapshot(At(0));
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
  EXPECT_TRUE(ScanES(0x1B, small, 1000).Video.IsNull());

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
