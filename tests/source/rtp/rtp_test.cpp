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

// Feeds packets to a tracker and keeps what it lets through.
struct Feed {
  explicit Feed(Duration silence = kDefaultSilence) : t(silence) {}
  // A packet of ssrc with seq at ms after the start whose payload is its own seq (empty when
  // empty is set).
  void operator()(uint32_t ssrc, uint16_t seq, int64_t ms = 0, bool empty = false) {
    Bytes p{static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    if (empty) p.clear();
    t.Accept(ssrc, seq, 33, Chunk{Buffer::Copy(p), Time::FromUnixNano(ms * 1'000'000), false}, out);
  }
  // The seqs that went downstream, with "!" after those marked as a discontinuity.
  std::vector<std::string> passed() const {
    std::vector<std::string> v;
    for (const auto& c : out) {
      v.push_back(std::to_string(c.Data[0] << 8 | c.Data[1]) + (c.Discontinuity ? "!" : ""));
    }
    return v;
  }
  Tracker t;
  std::vector<Chunk> out;
};

TEST(RTPTracker, SequenceAccounting) {
  // The first three packets are the run that makes the tracker follow the sender; they are
  // accounted once it does, like every later one.
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint64_t lost, reordered;
    uint16_t expNext;
  } cases[] = {
      {"in order across wrap", {65534, 65535, 0, 1}, 0, 0, 2},
      {"gap", {10, 11, 13}, 1, 0, 14},
      {"gap then late arrival", {10, 11, 13, 12}, 0, 1, 14},
      {"duplicate", {10, 11, 12, 12}, 0, 1, 13},
      {"duplicate inside the run", {10, 10, 11, 12}, 0, 1, 13},
      {"duplicate without loss keeps lost at 0", {5, 6, 7, 7, 7}, 0, 2, 8},
      {"loss and late packet inside the run", {65535, 1, 0, 2}, 0, 1, 3},
  };
  for (const auto& c : cases) {
    Feed f;
    for (uint16_t s : c.seqs) f(7, s);
    RTPStats st = f.t.Stats();
    EXPECT_EQ(st.PacketsReceived, c.seqs.size()) << c.name;
    EXPECT_EQ(st.Lost, c.lost) << c.name;
    EXPECT_EQ(st.Reordered, c.reordered) << c.name;
    EXPECT_EQ(f.t.ExpectedNext(), c.expNext) << c.name;
    EXPECT_EQ(f.out.size(), c.seqs.size()) << c.name;  // in arrival order
  }
}

TEST(RTPTracker, WhichSenderIsFollowed) {
  struct Pkt {
    uint32_t ssrc;
    uint16_t seq;
    int64_t ms;
  };
  struct Case {
    const char* name;
    std::vector<Pkt> pkts;
    std::vector<std::string> passed;
    uint64_t received;
  } cases[] = {
      // One spoofed packet first must not capture the source.
      {"stray packet first",
       {{0xBAD, 9000, 0}, {0xA, 1, 1}, {0xA, 2, 2}, {0xA, 3, 3}},
       {"1", "2", "3"},
       3},
      // Two interleaved senders: the first with a run wins, the other is refused while it lives.
      {"interleaved",
       {{0xA, 1, 0},
        {0xB, 500, 1},
        {0xA, 2, 2},
        {0xB, 501, 3},
        {0xA, 3, 4},
        {0xB, 502, 5},
        {0xB, 503, 6},
        {0xA, 4, 7}},
       {"1", "2", "3", "4"},
       4},
      // An encoder restart: the old SSRC falls silent, the new one takes over after -stall.
      {"restart with a new SSRC",
       {{0xA, 1, 0},
        {0xA, 2, 1},
        {0xA, 3, 2},
        {0xB, 70, 1000},
        {0xB, 71, 2003},
        {0xB, 72, 2004},
        {0xB, 73, 2005},
        {0xB, 74, 2006},
        {0xA, 4, 2007}},
       {"1", "2", "3", "71!", "72", "73", "74"},
       7},
      // A jump within the SSRC that persists resynchronises instead of counting late packets.
      {"persistent jump back",
       {{0xA, 5000, 0},
        {0xA, 5001, 1},
        {0xA, 5002, 2},
        {0xA, 10, 3},
        {0xA, 11, 4},
        {0xA, 12, 5},
        {0xA, 13, 6}},
       {"5000", "5001", "5002", "10!", "11", "12", "13"},
       7},
      // A single wild sequence number does not.
      {"one wild packet",
       {{0xA, 1, 0}, {0xA, 2, 1}, {0xA, 3, 2}, {0xA, 40000, 3}, {0xA, 4, 4}, {0xA, 5, 5}},
       {"1", "2", "3", "4", "5"},
       5},
  };
  for (const auto& c : cases) {
    Feed f(2 * kSecond);
    for (const auto& p : c.pkts) f(p.ssrc, p.seq, p.ms);
    EXPECT_EQ(f.passed(), c.passed) << c.name;
    EXPECT_EQ(f.t.Stats().PacketsReceived, c.received) << c.name;
    EXPECT_EQ(f.t.Stats().Lost, 0u) << c.name;
    EXPECT_EQ(f.t.Stats().Reordered, 0u) << c.name;
  }
}

TEST(RTPTracker, SeenSetAndEmptyPayloads) {
  Feed f;
  f(0xA, 1);
  f(0xA, 2, 0, true);  // tracked, not forwarded
  f(0xA, 3);
  f(0xB, 9);
  EXPECT_EQ(f.passed(), (std::vector<std::string>{"1", "3"}));
  RTPStats st = f.t.Stats();
  EXPECT_EQ(st.SSRCsSeen, 2);
  EXPECT_EQ(st.PacketsReceived, 3u);
  EXPECT_EQ(st.PayloadType, 33);
  // The seen set stops growing at its bound.
  for (uint32_t s = 0; s < 200; s++) f(0x10000 + s, 0);
  EXPECT_EQ(f.t.Stats().SSRCsSeen, int64_t(Tracker::kMaxSSRCs));
}

TEST(RTPTracker, LossRate) {
  Feed f;
  EXPECT_EQ(f.t.Stats().LossRate, 0);
  // 990 received, 10 lost: one hole of 10 somewhere in the run.
  uint16_t seq = 0;
  for (int i = 0; i < 990; i++) {
    if (i == 500) seq = static_cast<uint16_t>(seq + 10);
    f(1, seq++);
  }
  RTPStats st = f.t.Stats();
  EXPECT_EQ(st.PacketsReceived, 990u);
  EXPECT_EQ(st.Lost, 10u);
  EXPECT_DOUBLE_EQ(st.LossRate, 1.0);
}

}  // namespace
}  // namespace sw::source::rtp
