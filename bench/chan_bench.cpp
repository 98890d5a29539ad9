// Chan<T> throughput: one producer, one consumer draining in batches.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/chan.h"

namespace {

// Each iteration pushes one million integers from a producer thread through a new channel while
// the benchmark thread adds them up batch by batch; the producer closes the channel after its last
// send, and the join follows the drain.
void BM_ChanThroughput(benchmark::State& state) {
  const size_t kItems = 1'000'000;
  for (auto _ : state) {
    sw::Chan<uint64_t> ch(512);
    sw::Context ctx = sw::Context::Background();
    std::thread producer([&] {
      for (uint64_t i = 0; i < kItems; i++) ch.Send(ctx, i);
      ch.Close();
    });
    std::vector<uint64_t> batch;
    uint64_t sum = 0;
    while (ch.RecvBatch(ctx, batch)) {
      for (uint64_t v : batch) sum += v;
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_ChanThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
