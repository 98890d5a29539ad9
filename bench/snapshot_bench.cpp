// The per-stream cost of one interval: building the snapshot of an idle stream and encoding it
// as the JSON line every output shares.
#include <benchmark/benchmark.h>

#include "idle_source.h"
#include "monitor/runner.h"
#include "ui/sinks.h"

namespace {

using swbench::IdleSource;

void BM_IdleSnapshot(benchmark::State& state) {
  sw::monitor::Options o;
  o.SourceID = o.URI = "udp://127.0.0.1:31000";
  auto r = sw::monitor::NewRunner(std::make_shared<IdleSource>(), nullptr, o);
  sw::Time t = sw::Time::FromUnix(1'700'000'000);
  for (auto _ : state) {
    t = t + sw::kSecond;
    benchmark::DoNotOptimize(r->SnapshotAt(t));
  }
}
BENCHMARK(BM_IdleSnapshot);

void BM_IdleSnapshotJSON(benchmark::State& state) {
  sw::monitor::Options o;
  o.SourceID = o.URI = "udp://127.0.0.1:31000";
  auto r = sw::monitor::NewRunner(std::make_shared<IdleSource>(), nullptr, o);
  const sw::monitor::Snapshot s = r->SnapshotAt(sw::Time::FromUnix(1'700'000'000));
  size_t bytes = 0;
  for (auto _ : state) {
    sw::monitor::Snapshot copy = s;  // a fresh encoding cache each time
    auto b = sw::ui::MarshalSnapshot(copy);
    bytes += (*b)->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_IdleSnapshotJSON);

// The same interval while the stream stays idle: the kept record, and the previous encoding with
// the times patched in (what the runner does for a stream that has received nothing yet).
void BM_IdleSnapshotJSONPatched(benchmark::State& state) {
  sw::monitor::Options o;
  o.SourceID = o.URI = "udp://127.0.0.1:31000";
  auto r = sw::monitor::NewRunner(std::make_shared<IdleSource>(), nullptr, o);
  sw::Time t = sw::Time::FromUnix(1'700'000'000);
  const sw::monitor::Snapshot first = r->SnapshotAt(t);
  const auto base = *sw::ui::MarshalSnapshot(first);
  size_t bytes = 0;
  for (auto _ : state) {
    t = t + 500 * sw::kMillisecond;
    sw::monitor::Snapshot s = r->SnapshotAt(t);
    s.Encoded.SetBase(base);
    bytes += (*sw::ui::MarshalSnapshot(s))->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_IdleSnapshotJSONPatched);

}  // namespace
