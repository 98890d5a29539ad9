#include "source/source.h"

#include <gtest/gtest.h>

#include <vector>

namespace sw::source {
namespace {

const Time t0 = Time::FromUnix(1'700'000'000);

TEST(ConnState, Text) {
  struct Case {
    int v;
    std::string_view want;
  } cases[] = {{0, "connecting"}, {1, "connected"}, {2, "closed"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(static_cast<ConnState>(c.v)), c.want) << c.v;
    // The fmt formatter must agree with ToString, also for values outside the enum.
    EXPECT_EQ(fmt::format("{}", static_cast<ConnState>(c.v)), c.want);
  }
}

TEST(Meter, FillWithNothingRecorded) {
  Meter m;
  TransportStats st;
  m.Fill(st, t0);
  EXPECT_EQ(st.PacketsReceived, 0u);
  EXPECT_EQ(st.BytesReceived, 0u);
  EXPECT_TRUE(st.LastPacketAt.IsZero());
  EXPECT_EQ(st.MaxGap, Duration(0));
  EXPECT_EQ(st.PacketsPerSec, 0);
  EXPECT_EQ(st.MbpsRecvRate, 0);
}

TEST(Meter, GapIncludesCurrentSilenceAndResetsPerFill) {
  Meter m;
  Time t = t0;
  // Packets fall at t0, +40 ms and so on up to +360 ms, and t ends one step later at +400 ms, so
  // the last arrival is t - 40 ms.
  for (int i = 0; i < 10; i++, t = t + 40ms) m.Record(1316, t);
  Time last = t + (-40ms);
  TransportStats st;
  m.Fill(st, last + 3s);
  EXPECT_EQ(st.MaxGap, 3s);
  EXPECT_EQ(st.PacketsReceived, 10u);
  EXPECT_EQ(st.BytesReceived, 13160u);
  EXPECT_EQ(st.LastPacketAt, last);
  m.Fill(st, last + 4s);
  EXPECT_EQ(st.MaxGap, 4s);

  // Traffic resumes after a 5 s hole: the hole counts once, then only the short spacing.
  m.Record(100, last + 5s);
  m.Record(100, last + 5s + 10ms);
  m.Fill(st, last + 5s + 20ms);
  EXPECT_EQ(st.MaxGap, 5s);
  // The previous Fill used up the hole. What remains is the silence since the packet at 5.010 s:
  // 5.030 - 5.010 = 20 ms, longer than the 10 ms spacing.
  m.Fill(st, last + 5s + 30ms);
  EXPECT_EQ(st.MaxGap, 20ms);
}

TEST(Meter, RatesOverWindowAndBatchRecord) {
  Meter m(2s);
  TransportStats st;
  m.Fill(st, t0);
  std::vector<uint32_t> lens(1000, 1316);
  std::vector<Time> at(1000);
  // Durations count nanoseconds, so packets are 1 ms apart. The last one is at t0 + 999 ms, which
  // makes the closing silence 1 ms too.
  for (size_t i = 0; i < at.size(); i++) at[i] = t0 + Duration(int64_t(i) * 1'000'000);
  m.RecordBatch(lens, at);
  m.Fill(st, t0 + 1s);
  EXPECT_DOUBLE_EQ(st.PacketsPerSec, 1000);
  // 1000 packets of 1316 bytes in one second are 1,316,000 bytes, times 8 gives 10.528 million
  // bits.
  EXPECT_DOUBLE_EQ(st.MbpsRecvRate, 10.528);
  EXPECT_EQ(st.MaxGap, 1ms);
  // A shorter window trims at once; the next Fill observes with it.
  m.SetRateWindow(0s);
  m.Fill(st, t0 + 2s);
  EXPECT_DOUBLE_EQ(st.PacketsPerSec, 0);
}

// A meter that was asked at every interval of an hour of silence, and one whose asks stopped
// once it settled and which was handed the last skipped instant: traffic that starts reads the
// same figures on both from the first ask on. A meter that has received is never settled.
TEST(Meter, SkippedIdleObservationsCaughtUpReadTheSame) {
  constexpr Duration kInterval = 500ms;
  Meter asked(2s), skipped(2s);
  TransportStats a, b;
  Time t = t0;
  int settledAfter = -1;
  for (int i = 0; i < 7200; i++, t = t + kInterval) {
    asked.Fill(a, t);
    if (settledAfter < 0) {
      skipped.Fill(b, t);
      if (skipped.Settled()) settledAfter = i;
    }
  }
  ASSERT_GE(settledAfter, 0);
  EXPECT_LT(settledAfter, 10);
  skipped.CatchUpIdle(t + (-kInterval));
  for (int i = 0; i < 8; i++, t = t + kInterval) {
    for (int k = 0; k < 50 * (i + 1); k++) {
      const Time at = t + Duration(int64_t(k) * 1'000'000);
      asked.Record(1316, at);
      skipped.Record(1316, at);
    }
    asked.Fill(a, t + kInterval);
    skipped.Fill(b, t + kInterval);
    EXPECT_DOUBLE_EQ(b.PacketsPerSec, a.PacketsPerSec) << i;
    EXPECT_DOUBLE_EQ(b.MbpsRecvRate, a.MbpsRecvRate) << i;
    EXPECT_GT(a.PacketsPerSec, 0) << i;
    EXPECT_FALSE(skipped.Settled()) << i;
  }
}

TEST(TransportStats, JSONKeysInOrderAndNullRecords) {
  TransportStats st;
  st.PacketsReceived = 3;
  st.MaxGap = 1500ms;
  Json j = st;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"PacketsReceived", "BytesReceived", "PacketsPerSec",
                                            "MbpsRecvRate", "MaxGap", "LastPacketAt", "SocketDrops",
                                            "SocketDropsSupported", "SRT", "HLS", "RTP"}));
  EXPECT_EQ(j["MaxGap"], 1'500'000'000);
  // An unset time is written as year 1, not as the Unix epoch.
  EXPECT_EQ(j["LastPacketAt"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(j["SRT"].is_null());
  EXPECT_TRUE(j["HLS"].is_null());
  EXPECT_TRUE(j["RTP"].is_null());

  st.RTP = RTPStats{990, 10, 2, 1.0, 33, 1};
  st.HLS = HLSStats{};
  st.HLS->TargetDuration = 6s;
  st.SRT = SRTStats{};
  st.SRT->PktRecvLate = 4;
  j = st;
  EXPECT_EQ(DumpJson(j["RTP"]),
            R"({"PacketsReceived":990,"Lost":10,"Reordered":2,"LossRate":1.0,"PayloadType":33,)"
            R"("SSRCsSeen":1})");
  EXPECT_EQ(j["HLS"]["TargetDuration"], 6'000'000'000);
  EXPECT_EQ(j["HLS"].size(), 14u);
  EXPECT_EQ(j["SRT"]["PktRecvLate"], 4);
  EXPECT_EQ(j["SRT"].size(), 24u);
  EXPECT_EQ(j["SRT"].begin().key(), "MsRTT");
}

TEST(Status, JSON) {
  Json j = Status{ConnState::Closed, "socket cerrado", Error("boom")};
  // State goes out as its number, and the error as its bare message text.
  EXPECT_EQ(DumpJson(j), R"({"State":2,"Detail":"socket cerrado","Err":"boom"})");
  j = Status{};
  EXPECT_TRUE(j["Err"].is_null());
}

TEST(Buffer, CopySliceShareBytes) {
  std::vector<uint8_t> raw{1, 2, 3, 4, 5};
  Buffer b = Buffer::Copy(raw);
  raw[0] = 9;  // a copy: later changes do not show
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], 1);
  Buffer s = b.Slice(1, 3);
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(s.data(), b.data() + 1);
  EXPECT_EQ(b.UseCount(), 2);
  // A length past the end is cut to what is left: from offset 4 of 5 bytes, one remains. An offset
  // equal to the size gives an empty buffer.
  EXPECT_EQ(b.Slice(4, 100).size(), 1u);
  EXPECT_TRUE(b.Slice(5, 1).empty());
  EXPECT_TRUE(Buffer::Copy(std::span<const uint8_t>{}).empty());

  std::vector<uint8_t> big(4096, 7);
  // Taken before the move, since big no longer owns the storage afterwards.
  const uint8_t* p = big.data();
  Buffer v = Buffer::FromVector(std::move(big));
  EXPECT_EQ(v.data(), p);  // taken over, not copied
  EXPECT_EQ(v.size(), 4096u);
}

}  // namespace
}  // namespace sw::source
