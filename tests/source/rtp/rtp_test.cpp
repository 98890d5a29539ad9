#include "source/rtp/rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace sw::source::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// A version-2 header with the given first byte flags, seq 0x1234, PT 33, SSRC 0xdeadbeef.
Bytes header(uint8_t b0) { return {b0, 0x80 | 33, 0x12, 0x34, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef}; }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes cut(Bytes a, size_t n) {
  a.resize(n);
  return a;
}

TEST(RTPHeader, Table) {
  const Bytes payload{0x47, 1, 2, 3};
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    size_t off = 0, size = 0;
  } cases[] = {
      {"plain", cat(header(0x80), payload), true, 12, 4},
      {"header only", header(0x80), true, 12, 0},
      {"11 bytes", cut(header(0x80), 11), false},
      {"version 1", cat(header(0x40), payload), false},
      {"version 3", cat(header(0xC0), payload), false},
      {"two CSRCs", cat(cat(header(0x82), Bytes(8, 9)), payload), true, 20, 4},
      {"CSRC list cut short", cat(header(0x82), Bytes(7, 9)), false},
      {"extension of 1 word", cat(cat(header(0x90), {0xbe, 0xde, 0, 1, 5, 5, 5, 5}), payload), true,
       20, 4},
      {"CSRC and extension", cat(cat(header(0x91), {1, 1, 1, 1, 0, 0, 0, 0}), payload), true, 20,
       4},
      {"extension header missing", cat(header(0x90), {0xbe, 0xde}), false},
      {"extension data cut short", cat(header(0x90), {0xbe, 0xde, 0, 2, 5, 5, 5, 5}), false},
      {"padding 3", cat(cat(header(0xA0), payload), {0, 0, 3}), true, 12, 4},
      {"padding takes whole payload", cat(header(0xA0), {0, 0, 3}), true, 12, 0},
      {"padding count 0", cat(cat(header(0xA0), payload), {0}), false},
      {"padding larger than payload", cat(cat(header(0xA0), payload), {9}), false},
      {"padding on bare header", header(0xA0), false},
  };
  for (const auto& c : cases) {
    auto h = ParseHeader(c.data);
    ASSERT_EQ(h.has_value(), c.ok) << c.name;
    if (!h) continue;
    EXPECT_EQ(h->PayloadOffset, c.off) << c.name;
    EXPECT_EQ(h->PayloadSize, c.size) << c.name;
    EXPECT_EQ(h->Seq, 0x1234) << c.name;
    EXPECT_EQ(h->PayloadType, 33) << c.name;
    EXPECT_EQ(h->SSRC, 0xdeadbeefu) << c.name;
  }
}

TEST(RTPTracker, SequenceAccounting) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint64_t lost, reordered;
    uint16_t expNext;
  } cases[] = {
      {"in order across wrap", {65534, 65535, 0, 1}, 0, 0, 2},
      {"gap", {10, 11, 13}, 1, 0, 14},
      {"gap then late arrival", {10, 11, 13, 12}, 0, 1, 14},
      {"duplicate", {10, 10}, 0, 1, 11},
      {"gap across wrap", {65535, 2}, 2, 0, 3},
      {"late across wrap", {65535, 1, 0}, 0, 1, 2},
      {"duplicate without loss keeps lost at 0", {5, 6, 6, 6}, 0, 2, 7},
  };
  for (const auto& c : cases) {
    Tracker t;
    for (uint16_t s : c.seqs) EXPECT_TRUE(t.Accept(7, s, 33)) << c.name;
    RTPStats st = t.Stats();
    EXPECT_EQ(st.PacketsReceived, c.seqs.size()) << c.name;
    EXPECT_EQ(st.Lost, c.lost) << c.name;
    EXPECT_EQ(st.Reordered, c.reordered) << c.name;
    EXPECT_EQ(t.ExpectedNext(), c.expNext) << c.name;
  }
}

TEST(RTPTracker, FirstSSRCWinsAndOthersOnlyCount) {
  Tracker t;
  EXPECT_TRUE(t.Accept(0xAAAA, 100, 33));
  EXPECT_FALSE(t.Accept(0xBBBB, 5000, 96));
  EXPECT_FALSE(t.Accept(0xBBBB, 5001, 96));
  EXPECT_TRUE(t.Accept(0xAAAA, 101, 33));
  RTPStats st = t.Stats();
  EXPECT_EQ(st.SSRCsSeen, 2);
  EXPECT_EQ(st.PacketsReceived, 2u);
  EXPECT_EQ(st.Lost, 0u);
  EXPECT_EQ(st.PayloadType, 33);
  // The seen set stops growing at its bound.
  for (uint32_t s = 0; s < 200; s++) t.Accept(0x10000 + s, 0, 96);
  EXPECT_EQ(t.Stats().SSRCsSeen, int64_t(Tracker::kMaxSSRCs));
}

TEST(RTPTracker, LossRate) {
  Tracker t;
  EXPECT_EQ(t.Stats().LossRate, 0);
  // 990 received, 10 lost: one hole of 10 somewhere in the run.
  uint16_t seq = 0;
  for (int i = 0; i < 990; i++) {
    if (i == 500) seq = static_cast<uint16_t>(seq + 10);
    t.Accept(1, seq++, 33);
  }
  RTPStats st = t.Stats();
  EXPECT_EQ(st.PacketsReceived, 990u);
  EXPECT_EQ(st.Lost, 10u);
  EXPECT_DOUBLE_EQ(st.LossRate, 1.0);
}

}  // namespace
}  // namespace sw::source::rtp
