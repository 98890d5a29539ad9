// Measurements beyond the transport counters: PCR accuracy against a constant byte rate, the
// MDI and arrival histogram, elementary streams that stop, GOP length and per-PID peaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "ts/helpers.h"

namespace sw::ts::test {
namespace {

using sw::testing::PacketSpec;
using sw::testing::PCRFromMs;

// One packet per millisecond (1.504 Mbit/s), a PCR every 40 packets on PID 0x100, nulls between.
// offsetNs(k) displaces PCR number k; spacing(k) is the packets before PCR k (40 for CBR).
template <class Off, class Gap>
Stats pcrStream(int pcrs, Off offsetNs, Gap spacing) {
  Analyzer a;
  TSWriter w;
  int64_t packet = 0;
  for (int k = 0; k < pcrs; ++k) {
    const int gap = k == 0 ? 0 : spacing(k);
    for (int i = 1; i < gap; ++i) {
      w.Null();
      ++packet;
    }
    // PCR k is 40 ms after PCR k-1 whatever the spacing, so a spacing other than 40 changes the
    // byte rate.
    const auto pcr = static_cast<uint64_t>(27000.0 * 40 * k + offsetNs(k) * 27 / 1000);
    w.PCROnly(0x100, pcr);
    ++packet;
  }
  // Each packet arrives at its own millisecond.
  const auto& b = w.bytes();
  for (size_t i = 0; i < b.size() / 188; ++i) {
    a.Feed(std::span<const uint8_t>(b.data() + i * 188, 188), At(static_cast<double>(i)));
  }
  return a.Snapshot(At(static_cast<double>(packet)));
}

TEST(PCRAccuracy, ConstantRateTable) {
  const auto cbr = [](int) { return 40; };
  struct Case {
    const char* name;
    std::function<double(int)> offsetNs;
    std::function<int(int)> spacing;
    uint64_t errors;
    bool applicable;
  };
  const std::set<int> three = {20, 30, 40};
  const Case cases[] = {
      {"exact", [](int) { return 0.0; }, cbr, 0, true},
      {"one PCR 1 us late", [](int k) { return k == 20 ? 1000.0 : 0.0; }, cbr, 1, true},
      {"three PCRs 1 us off",
       [&](int k) { return three.count(k) ? (k == 30 ? -1000.0 : 1000.0) : 0; }, cbr, 3, true},
      {"400 ns off stays within", [](int k) { return k % 2 ? 400.0 : 0.0; }, cbr, 0, true},
      {"step of 1 us from PCR 20", [](int k) { return k >= 20 ? 1000.0 : 0.0; }, cbr, 2, true},
      {"clock drifting 1 us per PCR: still one constant rate", [](int k) { return 1000.0 * k; },
       cbr, 0, true},
      {"variable rate: not applicable", [](int k) { return k % 3 ? 5000.0 : 0.0; },
       [](int k) { return 30 + (k * 7) % 25; }, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stats s = pcrStream(50, c.offsetNs, c.spacing);
    EXPECT_EQ(s.TR.PCRAccuracyError, c.errors);
    EXPECT_EQ(s.TR.PCRAccuracyApplicable, c.applicable);
    ASSERT_EQ(s.PCR.size(), 1u);
    EXPECT_EQ(s.PCR.items->at(0).CBR, c.applicable);
  }
}

// RFC 4445 delay factor of one interval, computed from its definition: the virtual buffer at
// every arrival (before and after) and at both ends, drained at `rate` bytes per ms.
double referenceDF(const std::vector<std::pair<double, double>>& arrivals, double start, double end,
                   double rate) {
  double received = 0, lo = 0, hi = 0;
  for (const auto& [t, bytes] : arrivals) {
    if (t < start || t >= end) continue;
    const double before = received - rate * (t - start);
    received += bytes;
    lo = std::min({lo, before, before + bytes});
    hi = std::max({hi, before, before + bytes});
  }
  const double last = received - rate * (end - start);
  return (std::max(hi, last) - std::min(lo, last)) / rate;
}

TEST(MDI, DelayFactorLossAndArrivalHistogram) {
  Analyzer a;
  TSWriter w;
  std::vector<std::pair<double, double>> arrivals;
  auto datagram = [&](double t, bool lose = false) {
    for (int i = 0; i < 7; ++i) w.Packet(PacketSpec{.pid = 0x100});
    if (!lose) {
      a.Feed(std::span<const uint8_t>(w.bytes()), At(t));
      arrivals.emplace_back(t, 1316.0);
    }
    w.bytes().clear();
  };
  // Interval 1: evenly paced; interval 2: everything in one burst; interval 3: evenly paced
  // with one datagram lost.
  for (int i = 0; i < 50; ++i) datagram(10.0 * i);
  const Stats s1 = a.Snapshot(At(500));
  for (int i = 0; i < 50; ++i) datagram(750);
  const Stats s2 = a.Snapshot(At(1000));
  for (int i = 0; i < 50; ++i) datagram(1000 + 10.0 * i, i == 20);
  const Stats s3 = a.Snapshot(At(1500));

  EXPECT_EQ(s1.MDI.DFMs, 0);  // no drain rate before the first interval ends
  const double rate1 = 50 * 1316 / 500.0;
  EXPECT_NEAR(s2.MDI.DFMs, referenceDF(arrivals, 500, 1000, rate1), 1e-6);
  EXPECT_NEAR(s2.MDI.DFMs, 500, 1e-6);
  EXPECT_DOUBLE_EQ(s2.MDI.MLR, 0);
  EXPECT_NEAR(s3.MDI.DFMs, referenceDF(arrivals, 1000, 1500, rate1), 1e-6);
  EXPECT_DOUBLE_EQ(s3.MDI.MLR, 7 / 0.5);
  EXPECT_DOUBLE_EQ(s3.MDI.DFMaxMs, s2.MDI.DFMs);
  EXPECT_EQ(s3.MDI.Datagrams, 149u);

  // 49 gaps of 10 ms, 260 ms to the burst, 49 of 0 inside it, 250 ms to the third interval,
  // then 47 of 10 ms and one of 20 ms where a datagram was lost.
  const std::vector<uint64_t> want = {49, 0, 0, 49 + 47, 1, 0, 0, 0, 2, 0, 0};
  EXPECT_EQ(s3.MDI.IATCounts, want);
  EXPECT_DOUBLE_EQ(s2.MDI.IATMaxMs, 260);
  EXPECT_DOUBLE_EQ(s3.MDI.IATMaxMs, 250);
  EXPECT_DOUBLE_EQ(s3.MDI.IATSumMs, 490 + 260 + 250 + 470 + 20);
}

// A program whose video PES is replaced by null packets at 5 s while its PCR goes on: packets,
// bit rate and continuity stay the same; only the PES starts stop.
TEST(StoppedES, VideoReplacedByNullsWhilePCRGoesOn) {
  Analyzer a;
  TSWriter w;
  std::map<int, Stats> snaps;
  const Bytes body(300, 0x11);
  for (int t = 0; t <= 10000; t += 40) {
    if (t % 200 == 0) {
      w.Section(0, BasicPAT());
      w.Section(kPMTPID, BasicPMT());
    }
    if (t < 5000) {
      Bytes pes = sw::testing::PESHeader(0xE0, static_cast<uint64_t>(t) * 90);
      pes.insert(pes.end(), body.begin(), body.end());
      // PCR and random access on the first packet; a GOP of 25 pictures.
      PacketSpec first{
          .pid = kVideoPID, .pusi = true, .randomAccess = t % 1000 == 0, .pcr = PCRFromMs(t)};
      w.Packet(first, std::span<const uint8_t>(pes).first(176), true);
      w.Packet(PacketSpec{.pid = kVideoPID}, std::span<const uint8_t>(pes).subspan(176), true);
    } else {
      w.PCROnly(kVideoPID, PCRFromMs(t));
      w.Null();
    }
    w.PES(kAudioPID, 0xC0, static_cast<uint64_t>(t) * 90, Bytes(100, 0x22));
    a.Feed(std::span<const uint8_t>(w.bytes()), At(t));
    w.bytes().clear();
    if (t % 1000 == 0) snaps[t] = a.Snapshot(At(t));
  }
  auto stream = [](const Stats& s, uint16_t pid) {
    for (const auto& e : s.Programs.items->at(0).Streams) {
      if (e.PID == pid) return e;
    }
    return StreamInfo{};
  };
  const StreamInfo v4 = stream(snaps[4000], kVideoPID);
  EXPECT_EQ(v4.PES, 101u);
  EXPECT_EQ(v4.SincePES, Duration(0));
  EXPECT_DOUBLE_EQ(v4.PESRate, 25);
  EXPECT_EQ(v4.GOP, 25);
  EXPECT_DOUBLE_EQ(v4.IDRDistanceMs, 1000);

  const Stats& end = snaps[10000];
  const StreamInfo v = stream(end, kVideoPID);
  EXPECT_EQ(v.PES, 125u);
  EXPECT_EQ(v.SincePES, 5040 * kMillisecond);
  EXPECT_DOUBLE_EQ(v.PESRate, 0);
  const StreamInfo au = stream(end, kAudioPID);
  EXPECT_EQ(au.SincePES, Duration(0));
  EXPECT_DOUBLE_EQ(au.PESRate, 25);
  // Nothing the transport counters see.
  EXPECT_EQ(end.CCErrors, 0u);
  EXPECT_EQ(end.TR.PIDError, 0u);
  EXPECT_EQ(end.TR.PCRError + end.TR.PCRRepetitionError, 0u);
  EXPECT_EQ(snaps[4000].TotalPackets - snaps[3000].TotalPackets,
            end.TotalPackets - snaps[9000].TotalPackets);
}

TEST(PIDPeak, KeepsTheHighestWindow) {
  Analyzer a;
  a.SetRateWindow(kSecond);
  TSWriter w;
  // 100 packets a second, 1000 in the second one.
  for (int s = 0; s < 5; ++s) {
    const int n = s == 1 ? 1000 : 100;
    for (int i = 0; i < n; ++i) w.Packet(PacketSpec{.pid = 0x200});
    a.Feed(std::span<const uint8_t>(w.bytes()), At(1000.0 * s));
    w.bytes().clear();
    if (s < 4) a.Snapshot(At(1000.0 * s + 500));
  }
  const Stats s = a.Snapshot(At(4500));
  const PIDStats* p = FindPID(s, 0x200);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->PeakMbps, 5 * p->Mbps);
  EXPECT_GE(p->PeakMbps, p->Mbps);
}

}  // namespace
}  // namespace sw::ts::test
