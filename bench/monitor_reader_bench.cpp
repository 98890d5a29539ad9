// The runner's reader path (chunk -> TS ring -> taps -> analyzer) on 7-packet datagrams, against
// the floor of feeding the analyzer alone with the same chunks.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "idle_source.h"
#include "monitor/runner.h"
#include "ts/analyzer.h"

namespace {

using sw::Time;

using swbench::IdleSource;

// 2048 datagrams of 7 packets spread over a few PIDs with valid continuity counters.
std::vector<sw::source::Chunk> datagrams() {
  std::vector<sw::source::Chunk> out;
  uint8_t cc[4] = {};
  const uint16_t pids[4] = {0x100, 0x101, 0x102, 0x1FFF};
  const Time t0 = Time::FromUnix(1'700'000'000);
  for (int d = 0; d < 2048; d++) {
    std::vector<uint8_t> b(7 * 188, 0xFF);
    for (int i = 0; i < 7; i++) {
      const int k = (d * 7 + i) % 4;
      uint8_t* p = b.data() + i * 188;
      p[0] = 0x47;
      p[1] = static_cast<uint8_t>(pids[k] >> 8);
      p[2] = static_cast<uint8_t>(pids[k]);
      p[3] = static_cast<uint8_t>(0x10 | cc[k]);
      cc[k] = (cc[k] + 1) & 15;
    }
    out.push_back({sw::source::Buffer::FromVector(std::move(b)), t0 + d * sw::kMillisecond, false});
  }
  return out;
}

void BM_AnalyzerOnly(benchmark::State& state) {
  auto chunks = datagrams();
  sw::ts::Analyzer a;
  a.SetRateWindow(2 * sw::kSecond);
  size_t i = 0;
  for (auto _ : state) {
    const auto& c = chunks[i++ % chunks.size()];
    a.Feed(c.Data.span(), c.ReceivedAt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 7 * 188);
}
BENCHMARK(BM_AnalyzerOnly);

// Arg 0: ring bytes (0 = none); Arg 1: number of taps, each drained by a consumer thread.
void BM_RunnerReader(benchmark::State& state) {
  auto chunks = datagrams();
  sw::monitor::Options o;
  o.CaptureBytes = state.range(0);
  auto r = sw::monitor::NewRunner(std::make_shared<IdleSource>(), nullptr, o);
  std::vector<sw::monitor::TapSubscription> taps;
  std::vector<std::thread> consumers;
  for (int t = 0; t < state.range(1); t++) {
    taps.push_back(r->Tap());
    consumers.emplace_back([out = taps.back().Out] {
      while (out->Recv()) {
      }
    });
  }
  (void)r->SnapshotAt(Time::FromUnix(1'700'000'000));  // sets the rate windows' start
  size_t i = 0;
  for (auto _ : state) r->Consume(chunks[i++ % chunks.size()]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 7 * 188);
  state.counters["tap_drops"] =
      static_cast<double>(r->SnapshotAt(Time::FromUnix(1'700'000'001)).Taps.DroppedChunks);
  for (auto& t : taps) t.Cancel();
  for (auto& c : consumers) c.join();
}
BENCHMARK(BM_RunnerReader)
    ->Args({0, 0})
    ->Args({4 << 20, 0})
    ->Args({4 << 20, 1})
    ->Args({4 << 20, 3});

}  // namespace
