#include "monitor/health.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "monitor/deep.h"

namespace sw::monitor {
namespace {

using source::ConnState;

// Drives an Evaluator tick by tick (500 ms) with synthetic source and analyzer figures.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    s.Status.State = ConnState::Connected;
    s.Status.Detail = "escuchando en :5000";
  }

  // Evaluates at t0 + at; data keeps arriving unless `flowing` is false.
  std::pair<Health, std::string> eval(Duration at, bool gotData = true) {
    now = t0 + at;
    if (flowing) s.Transport.LastPacketAt = now;
    s.SRTUnrecovered = ev.SRTUnrecovered(now, s.Transport);
    return ev.Evaluate(s, now, gotData);
  }
  // Ticks every 500 ms from `from` (exclusive) to `to` (inclusive), calling step before each
  // evaluation; returns the last result.
  template <class Step>
  std::pair<Health, std::string> run(Duration from, Duration to, Step step) {
    std::pair<Health, std::string> r;
    for (Duration t = from + 500ms; t <= to; t += 500ms) {
      step(t);
      r = eval(t);
    }
    return r;
  }
  std::pair<Health, std::string> idle(Duration from, Duration to) {
    return run(from, to, [](Duration) {});
  }

  int resets = 0;
  Duration stallHint{};
  Evaluator ev{Evaluator::Timing{}, {[this] { resets++; }, [this] { return stallHint; }}};
  const Time t0 = Time::FromUnix(1'700'000'000);
  Time now;
  bool flowing = true;
  Snapshot s;
};

TEST_F(HealthTest, SourceStatesAndNoData) {
  s.Status = {ConnState::Connecting, "conectando a 10.0.0.1:9000", std::nullopt};
  EXPECT_EQ(eval(0s),
            std::make_pair(Health(Health::Connecting), std::string("conectando a 10.0.0.1:9000")));
  s.Status = {ConnState::Closed, "cerrado", std::nullopt};
  EXPECT_EQ(eval(1s), std::make_pair(Health(Health::Down), std::string("cerrado")));
  s.Status = {ConnState::Connected, "", std::nullopt};
  EXPECT_EQ(eval(2s, false),
            std::make_pair(Health(Health::NoData), std::string("conectado, sin datos recibidos")));
  EXPECT_EQ(eval(3s).first, Health::Receiving);
}

// Silence since start-up becomes an outage after the stall limit (the source's hint when it has
// one) plus the margin; the label stays, the detail says it.
TEST_F(HealthTest, SilenceSinceStartupIsAnOutageAfterTheGrace) {
  const struct {
    ConnState state;
    Duration uptime, hint;
    bool gotData;
    Health want;
    const char* detail;
    bool outage;
  } cases[] = {
      {ConnState::Connected, 6900ms, 0s, false, Health::NoData, "conectado, sin datos recibidos",
       false},
      {ConnState::Connected, 7s, 0s, false, Health::NoData,
       "conectado, sin datos desde el arranque", true},
      {ConnState::Connected, 19s, 15s, false, Health::NoData, "conectado, sin datos recibidos",
       false},
      {ConnState::Connected, 20s, 15s, false, Health::NoData,
       "conectado, sin datos desde el arranque", true},
      {ConnState::Connecting, 1h, 0s, false, Health::Connecting, "origen inaccesible", true},
      {ConnState::Closed, 1h, 0s, false, Health::Down, "origen inaccesible", false},
      {ConnState::Connected, 1h, 0s, true, Health::Receiving, "", false},
  };
  for (const auto& c : cases) {
    Evaluator e{Evaluator::Timing{}, {nullptr, [&] { return c.hint; }}};
    s.Status = {c.state, "origen inaccesible", std::nullopt};
    s.Uptime = c.uptime;
    s.Transport.LastPacketAt = t0 + c.uptime;
    auto [h, d] = e.Evaluate(s, t0 + c.uptime, c.gotData);
    EXPECT_EQ(h, c.want) << c.detail;
    EXPECT_EQ(d, c.detail);
    EXPECT_EQ(e.StartupOutage(), c.outage) << c.detail << " " << FormatDuration(c.uptime);
  }
}

TEST_F(HealthTest, StalledShowsElapsedTruncated) {
  const struct {
    Duration quiet;
    Health want;
    const char* detail;
  } cases[] = {
      {2s, Health::Receiving, ""},  // exactly the limit is not over it
      {2350ms, Health::Stalled, "sin datos hace 2.3s"},
      {65250ms, Health::Stalled, "sin datos hace 1m5.2s"},
      {3603s, Health::Stalled, "sin datos hace 1h0m3s"},
  };
  for (const auto& c : cases) {
    s.Transport.LastPacketAt = t0;
    flowing = false;
    auto [h, d] = eval(c.quiet);
    EXPECT_EQ(h, c.want) << c.detail;
    EXPECT_EQ(d, c.detail);
  }
}

TEST_F(HealthTest, SourceStallHintReplacesLimit) {
  stallHint = 15s;
  s.Transport.LastPacketAt = t0;
  flowing = false;
  EXPECT_EQ(eval(10s).first, Health::Receiving);
  EXPECT_EQ(eval(16s).second, "sin datos hace 16s");
}

// Data flowing without packet sync (random or compressed bytes) is not RECEIVING; packets that
// resume put it back, and a little garbage between packets is not taken for it.
TEST_F(HealthTest, DataWithoutPacketSync) {
  const std::string noSync = "sin sincronismo TS: los datos recibidos no son transport stream";
  idle(-500ms, 1s);
  auto r = run(1s, 3s, [&](Duration) {
    s.TS.BytesDiscarded += 600'000;
    s.TS.TotalBytes += 188;  // a stray packet after a false alignment
  });
  EXPECT_EQ(r, std::make_pair(Health(Health::Degraded), noSync));
  r = run(3s, 4s, [&](Duration) {
    s.TS.TotalBytes += 600'000;
    s.TS.BytesDiscarded += 12;
  });
  EXPECT_EQ(r.first, Health::Receiving);
  // Silence is a stall, not a sync problem.
  flowing = false;
  EXPECT_EQ(eval(7s).first, Health::Stalled);
}

TEST_F(HealthTest, ContinuityErrorsNeedDebounceAndHold) {
  idle(-500ms, 10s);  // past the grace period of the first connection
  // A single CC error: a streak of zero length.
  s.TS.CCErrors = 1;
  EXPECT_EQ(eval(10500ms).first, Health::Receiving);
  idle(10500ms, 45s);  // the streak ages out

  // Errors in every interval: DEGRADED once they span 3 s.
  auto r = run(45s, 48s, [&](Duration) { s.TS.CCErrors++; });
  EXPECT_EQ(r.first, Health::Receiving);
  r = run(48s, 48500ms, [&](Duration) { s.TS.CCErrors++; });
  EXPECT_EQ(r, std::make_pair(Health(Health::Degraded),
                              std::string("errores de continuidad/TEI recientes")));
  // Held until 30 s after the last counted error (48.5 s).
  EXPECT_EQ(idle(48500ms, 78s).first, Health::Degraded);
  EXPECT_EQ(idle(78s, 78500ms).first, Health::Receiving);
}

TEST_F(HealthTest, CCRateThresholdCountsOnlyFastIntervals) {
  s.Thresholds.CCRatePerSec = 5;
  s.Thresholds.SRTRetransMaxPct = 10;  // lets the test see lastTSErrAt through the SRT check
  idle(-500ms, 10s);
  // +2 per 0.5 s (4/s) for 5 s: never counts.
  auto r = run(10s, 15s, [&](Duration) { s.TS.CCErrors += 2; });
  EXPECT_EQ(r.first, Health::Receiving);
  // ... but the TS error time moved: SRT retransmission above threshold now degrades.
  s.Transport.SRT = source::SRTStats{};
  s.Transport.SRT->PktRecvRetransRate = 12;
  EXPECT_EQ(eval(15500ms).second, "retransmisión SRT 12.0% (> 10%)");
  s.Transport.SRT.reset();
  // +3 per 0.5 s (6/s) for 3 s: counts.
  r = run(15500ms, 18500ms, [&](Duration) { s.TS.CCErrors += 3; });
  EXPECT_EQ(r.first, Health::Receiving);
  r = run(18500ms, 19s, [&](Duration) { s.TS.CCErrors += 3; });
  EXPECT_EQ(r.first, Health::Degraded);
}

TEST_F(HealthTest, GraceAfterReconnection) {
  idle(-500ms, 20s);
  EXPECT_EQ(resets, 0);  // the first connection resets nothing
  s.Status.State = ConnState::Connecting;
  EXPECT_EQ(eval(20500ms).first, Health::Connecting);
  s.Status.State = ConnState::Connected;
  eval(21s);
  EXPECT_EQ(resets, 1);
  // Within 10 s, CC errors alone do not count.
  auto r = run(21s, 30s, [&](Duration) { s.TS.CCErrors += 5; });
  EXPECT_EQ(r.first, Health::Receiving);
  // A sync loss does (the streak starts at the first hard error).
  r = run(30s, 30500ms, [&](Duration) { s.TS.SyncLosses++; });
  r = run(30500ms, 34s, [&](Duration) { s.TS.CCErrors++; });
  EXPECT_EQ(r.first, Health::Degraded);
}

TEST_F(HealthTest, SRTUnrecoveredLoss) {
  s.Transport.SRT = source::SRTStats{};
  idle(-500ms, 12s);
  // NAKs at 40/s, loss growing, no retransmission: true at once.
  auto r = run(12s, 16s, [&](Duration) {
    s.Transport.SRT->PktSentNAK += 20;
    s.Transport.SRT->PktRecvLoss += 3;
    s.TS.CCErrors++;  // CC errors alone do not degrade while it lasts
  });
  EXPECT_TRUE(s.SRTUnrecovered);
  EXPECT_EQ(r, std::make_pair(Health(Health::Receiving),
                              std::string("recepción SRT con pérdida no recuperada (el emisor no "
                                          "responde los NAK)")));
  // The sender repairs again (from 16.5 s): still true for 8 s.
  auto repaired = [&](Duration) {
    s.Transport.SRT->PktSentNAK += 20;
    s.Transport.SRT->PktRecvRetrans += 3;
  };
  run(16s, 24s, repaired);
  EXPECT_TRUE(s.SRTUnrecovered);
  run(24s, 24500ms, repaired);
  EXPECT_FALSE(s.SRTUnrecovered);
  // The CC errors of the streak were counted, so now they show.
  EXPECT_EQ(eval(25s).second, "errores de continuidad/TEI recientes");
}

TEST_F(HealthTest, SRTUnrecoveredSignatureNeedsEveryCondition) {
  const struct {
    const char* name;
    uint64_t nak, retrans, loss;
    bool want;
  } cases[] = {
      {"all", 20, 0, 1, true},
      {"slow NAKs", 10, 0, 1, false},  // 20/s is not above 20
      {"retransmitted", 40, 1, 1, false},
      {"no loss", 40, 0, 0, false},
  };
  for (const auto& c : cases) {
    Evaluator e(Evaluator::Timing{}, {});
    source::TransportStats tr;
    tr.SRT = source::SRTStats{};
    tr.SRT->PktSentNAK = 100;
    tr.SRT->PktRecvRetrans = 5;
    tr.SRT->PktRecvLoss = 7;
    EXPECT_FALSE(e.SRTUnrecovered(t0, tr)) << c.name;
    tr.SRT->PktSentNAK += c.nak;
    tr.SRT->PktRecvRetrans += c.retrans;
    tr.SRT->PktRecvLoss += c.loss;
    EXPECT_EQ(e.SRTUnrecovered(t0 + 500ms, tr), c.want) << c.name;
  }
  // Counters that went down (a new connection) are no signature.
  Evaluator e(Evaluator::Timing{}, {});
  source::TransportStats tr;
  tr.SRT = source::SRTStats{};
  tr.SRT->PktSentNAK = 100;
  tr.SRT->PktRecvLoss = 50;
  EXPECT_FALSE(e.SRTUnrecovered(t0, tr));
  tr.SRT->PktRecvLoss = 10;
  tr.SRT->PktSentNAK = 200;
  EXPECT_FALSE(e.SRTUnrecovered(t0 + 500ms, tr));
}

TEST_F(HealthTest, SRTRetransmissionWithAndWithoutTSErrors) {
  s.Thresholds.SRTRetransMaxPct = 10;
  s.Transport.SRT = source::SRTStats{};
  s.Transport.SRT->PktRecvRetransRate = 12;
  // During the grace period the condition reads as absent.
  EXPECT_EQ(eval(0s), std::make_pair(Health(Health::Receiving), std::string()));
  EXPECT_EQ(idle(0s, 11s).second, "retransmisión SRT 12.0% con TS intacto: enlace al límite");
  s.TS.CCErrors = 1;
  EXPECT_EQ(eval(11500ms), std::make_pair(Health(Health::Degraded),
                                          std::string("retransmisión SRT 12.0% (> 10%)")));
  EXPECT_EQ(idle(11500ms, 41s).first, Health::Degraded);
  EXPECT_EQ(idle(41s, 41500ms).first, Health::Receiving);
}

TEST_F(HealthTest, PCRJitterHoldKeepsLastValue) {
  s.Thresholds.PCRJitterMaxMs = 40;
  s.TS.PCR.Add(ts::PCRStats{256, 10, 40, 12, 20, {}});
  s.TS.PCR.Add(ts::PCRStats{257, 10, 40, 55, 60, {}});
  idle(-500ms, 10s);  // inside grace the jitter reads as absent
  EXPECT_EQ(idle(10s, 12500ms).first, Health::Receiving);
  EXPECT_EQ(eval(13s),
            std::make_pair(Health(Health::Degraded), std::string("jitter de PCR alto (55 ms)")));
  s.TS.PCR.items->at(1).JitterMs = 5;
  EXPECT_EQ(idle(13s, 43s).second, "jitter de PCR alto (55 ms)");
  EXPECT_EQ(idle(43s, 43500ms).first, Health::Receiving);
}

TEST_F(HealthTest, LowBitrateAndSlowHLS) {
  s.Thresholds.MinMbps = 5;
  s.TS.MbpsTotal = 3.2;
  idle(-500ms, 10s);
  EXPECT_EQ(idle(10s, 13s),
            std::make_pair(Health(Health::Degraded), std::string("bitrate bajo (3.2 < 5.0 Mbps)")));

  // HLS slowness is not suppressed by the grace period.
  Evaluator fresh(Evaluator::Timing{}, {});
  Snapshot h;
  h.Status.State = ConnState::Connected;
  h.Transport.LastPacketAt = t0;
  h.Thresholds.HLSRatioMax = 1.2;
  h.Transport.HLS = source::HLSStats{};
  h.Transport.HLS->DownloadRatio = 1.5;
  EXPECT_EQ(fresh.Evaluate(h, t0, true),
            std::make_pair(Health(Health::Degraded), std::string("HLS lento (ratio 1.50 > 1.20)")));
  h.Transport.HLS->DownloadRatio = 1.2;
  EXPECT_EQ(fresh.Evaluate(h, t0 + 500ms, true).first, Health::Receiving);
}

TEST_F(HealthTest, RecentErrorsCoverErrorHold) {
  RecentErrors cum;
  EXPECT_EQ(ev.Recent(t0, cum), RecentErrors{});
  cum.CCTEI = 4;
  cum.TapDropped = 2;
  EXPECT_EQ(ev.Recent(t0 + 10s, cum).CCTEI, 4u);
  cum.CCTEI = 6;
  // At 35 s the baseline is the newest sample older than 5 s: the one of t0 + 0.
  EXPECT_EQ(ev.Recent(t0 + 35s, cum).CCTEI, 6u);
  // At 41 s the sample of 10 s is older than the window start: only 2 remain.
  RecentErrors r = ev.Recent(t0 + 41s, cum);
  EXPECT_EQ(r.CCTEI, 2u);
  EXPECT_EQ(r.TapDropped, 0u);
}

TEST(HealthNames, TextsAndAvailability) {
  const struct {
    int v;
    const char* name;
    bool available;
  } cases[] = {{0, "CONNECTING", false}, {1, "NO DATA", false}, {2, "RECEIVING", true},
               {3, "STALLED", false},    {4, "DEGRADED", true}, {5, "DOWN", false},
               {6, "UNKNOWN", false},    {-1, "UNKNOWN", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Health::FromInt(c.v).String(), c.name);
    EXPECT_EQ(Health::FromInt(c.v).Available(), c.available) << c.name;
  }
}

TEST(ThresholdsJSON, LegacyRetransmissionKey) {
  const struct {
    const char* json;
    double want;
  } cases[] = {
      {R"({"srt_loss_max_pct": 4})", 4},
      {R"({"srt_loss_max_pct": 4, "srt_retrans_max_pct": 7})", 7},
      {R"({"srt_loss_max_pct": 4, "srt_retrans_max_pct": 0})", 4},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    Thresholds t = Json::parse(c.json).get<Thresholds>();
    EXPECT_EQ(t.SRTRetransMaxPct, c.want) << c.json;
  }
  Thresholds t{40, 1, 2, 3, 1.5};
  EXPECT_EQ(
      DumpJson(Json(t)),
      R"({"pcr_jitter_max_ms":40.0,"cc_rate_per_sec":1.0,"min_mbps":2.0,"srt_retrans_max_pct":3.0,"hls_ratio_max":1.5})");
  EXPECT_EQ(Json(t).get<Thresholds>(), t);
}

}  // namespace
}  // namespace sw::monitor

namespace sw::monitor {
namespace {

// A program with H.264 video on 0x100 (25 fps signalled) and AAC audio on 0x101.
void twoStreams(Snapshot& s, Duration videoAge, double videoRate) {
  ts::ProgramInfo p;
  p.Number = 1;
  p.Service = "Canal Uno";
  ts::StreamInfo v;
  v.PID = 0x100;
  v.StreamType = 0x1B;
  v.PES = 500;
  v.SincePES = videoAge;
  v.PESRate = videoRate;
  ts::StreamInfo a;
  a.PID = 0x101;
  a.StreamType = 0x0F;
  a.Audio = true;
  a.PES = 400;
  a.PESRate = 47;
  p.Streams.Add(v);
  p.Streams.Add(a);
  s.TS.Programs = {};
  s.TS.Programs.Add(p);
  s.TS.Video = {};
  s.TS.Video.Add(ts::VideoInfo{0x100, "H.264", 1920, 1080, "High", "4.0", 25});
}

TEST_F(HealthTest, StoppedAndSlowVideo) {
  twoStreams(s, 4 * kSecond, 0);
  // Off by default: today's behaviour.
  EXPECT_EQ(idle(-500ms, 12s).first, Health::Receiving);

  s.Thresholds.ESStoppedMs = 3000;
  EXPECT_EQ(eval(12500ms),
            std::make_pair(Health(Health::Degraded),
                           std::string("el video dejó de llegar: sin PES en PID 0x100 hace 4.0s "
                                       "(Canal Uno)")));
  s.HealthDetail = eval(13s).second;
  s.Health = Health::Degraded;
  EXPECT_EQ(DeepCategory(s), "es_stopped");
  // PES come back: the hold keeps it degraded for ErrorHold.
  twoStreams(s, Duration(0), 25);
  EXPECT_EQ(idle(13s, 42500ms).first, Health::Degraded);
  EXPECT_EQ(idle(42500ms, 43500ms).first, Health::Receiving);

  // Pictures at 10 a second against 25 signalled: degraded once it lasts the threshold.
  twoStreams(s, Duration(0), 10);
  EXPECT_EQ(idle(43500ms, 46500ms).first, Health::Receiving);
  EXPECT_EQ(eval(47s),
            std::make_pair(Health(Health::Degraded),
                           std::string("el video llega a 10.0 imágenes/s, menos de la mitad de "
                                       "25.0 en PID 0x100 (Canal Uno)")));
}

TEST_F(HealthTest, FrozenAndBlackPicturesOfACheckedStream) {
  EXPECT_EQ(idle(-500ms, 12s).first, Health::Receiving);
  VideoStats v;
  v.Measuring = true;
  v.Frozen = true;
  v.FrozenSeconds = 12.7;
  s.Video = v;
  EXPECT_EQ(eval(12500ms),
            std::make_pair(Health(Health::Degraded), std::string("imagen congelada hace 12s")));
  // Black is named before frozen.
  s.Video->Black = true;
  s.Video->BlackSeconds = 8.2;
  EXPECT_EQ(eval(13s).second, "imagen en negro hace 8s");
  // The picture moves again: no hold, the check has its own.
  s.Video = VideoStats{};
  EXPECT_EQ(eval(13500ms).first, Health::Receiving);
}

TEST_F(HealthTest, MDIDelayFactorAndLongGOP) {
  s.TS.MDI.DFMs = 80;
  EXPECT_EQ(idle(-500ms, 12s).first, Health::Receiving);
  s.Thresholds.MDIDFMaxMs = 50;
  EXPECT_EQ(idle(12s, 15s).first, Health::Receiving);
  const auto r = eval(15500ms);
  EXPECT_EQ(r, std::make_pair(Health(Health::Degraded),
                              std::string("delay factor MDI alto (80.0 > 50.0 ms)")));
  s.Health = r.first;
  s.HealthDetail = r.second;
  EXPECT_EQ(DeepCategory(s), "mdi");

  Evaluator fresh(Evaluator::Timing{}, {});
  Snapshot g;
  g.Status.State = ConnState::Connected;
  g.Transport.LastPacketAt = t0;
  twoStreams(g, Duration(0), 25);
  g.TS.Programs.items->at(0).Streams.items->at(0).GOP = 250;
  EXPECT_EQ(fresh.Evaluate(g, t0, true).second, "");
  g.Thresholds.GOPMax = 100;
  EXPECT_EQ(fresh.Evaluate(g, t0 + 500ms, true),
            std::make_pair(Health(Health::Receiving),
                           std::string("GOP de 250 imágenes en PID 0x100 (> 100) (Canal Uno)")));
}

}  // namespace
}  // namespace sw::monitor

namespace sw::monitor {
namespace {

TEST(ThresholdsJSON, OptInChecksWrittenOnlyWhenSet) {
  Thresholds t;
  t.PCRJitterMaxMs = 40;
  EXPECT_EQ(Json(t).contains("es_stopped_ms"), false);
  t.ESStoppedMs = 4000;
  t.MDIDFMaxMs = 50;
  t.GOPMax = 120;
  const Thresholds back = Json(t).get<Thresholds>();
  EXPECT_EQ(back, t);
}

}  // namespace
}  // namespace sw::monitor
