// Datagram ingest into one UDP source whose queue a consumer thread drains, fed by the paced load
// sender on loopback with 1316-byte datagrams. Each rate reports what arrived, the kernel and
// queue drops, and the receive-side CPU per 1000 datagrams.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "loadsend.h"
#include "source/udp/udp.h"

namespace {

int freeUDPPort() {
  sw::source::udp::Source probe({"127.0.0.1:0", 0});
  if (!probe.Open(sw::Context::Background()).ok()) return 0;
  std::string d = probe.State().Detail;  // "bound 127.0.0.1:N"
  return std::stoi(d.substr(d.rfind(':') + 1));
}

// User plus system time of the whole process, across all its threads. The load sender's threads
// are therefore included, and the caller has to subtract them.
double processCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_UDPIngest(benchmark::State& state) {
  const double dps = static_cast<double>(state.range(0));
  const auto run = std::chrono::seconds(3);
  for (auto _ : state) {
    int port = freeUDPPort();
    sw::Context ctx = sw::Context::Background().Child();
    sw::source::udp::Source src({"127.0.0.1:" + std::to_string(port), 8 << 20});
    if (!src.Open(ctx).ok()) {
      state.SkipWithError("open failed");
      return;
    }
    std::atomic<uint64_t> consumed{0};
    std::thread consumer([&] {
      std::vector<sw::source::Chunk> batch;
      uint64_t sum = 0;
      auto q = src.Chunks();
      // The wait uses a context that is not cancelled, so the thread leaves only when RecvBatch
      // returns false. That is why the source is closed before the join below.
      while (q->RecvBatch(sw::Context::Background(), batch)) {
        for (const auto& c : batch) sum += c.Data[0];
        consumed.fetch_add(batch.size(), std::memory_order_relaxed);
      }
      benchmark::DoNotOptimize(sum);
    });

    double cpu0 = processCPUSeconds();
    sw::tools::LoadSender tx;
    sw::tools::LoadOptions o;
    o.BasePort = port;
    // Converts datagrams per second to megabits: 50,000 × 1316 × 8 / 1e6 = 526.4.
    o.Mbps = dps * 1316 * 8 / 1e6;
    (void)tx.Start(o);
    std::this_thread::sleep_for(run);
    tx.Stop();
    // Let the last datagrams arrive and the consumer drain them.
    uint64_t last = ~0ull;
    // Waits at most 100 × 20 ms = 2 s. It stops early once two polls in a row see the same receive
    // count and the queue is empty; the all-ones start value keeps the first poll from matching.
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      uint64_t now = src.Stats().PacketsReceived;
      if (now == last && src.Chunks()->Len() == 0) break;
      last = now;
    }
    sw::source::TransportStats st = src.Stats();
    (void)src.Close();
    consumer.join();
    double rxCPU = processCPUSeconds() - cpu0 - sw::Seconds(tx.CPUTime());

    uint64_t sent = tx.Sent();
    // The 3.0 here and in gbit_s is the length of `run` in seconds, so change them together.
    state.counters["sent_dps"] = static_cast<double>(sent) / 3.0;
    state.counters["recv"] = static_cast<double>(st.PacketsReceived);
    state.counters["kernel_drops"] = static_cast<double>(st.SocketDrops);
    // Received by the source but not handed to the consumer. The count is final because the
    // consumer has been joined. "lost" also includes what never reached the source.
    state.counters["queue_drops"] = static_cast<double>(st.PacketsReceived - consumed.load());
    state.counters["lost"] = static_cast<double>(sent - consumed.load());
    // For example, 0.5 s of CPU over 2,000,000 datagrams is 250 µs per 1000.
    state.counters["rx_cpu_us_per_1k"] =
        consumed.load() > 0 ? rxCPU * 1e6 / (static_cast<double>(consumed.load()) / 1000) : 0;
    state.counters["gbit_s"] = static_cast<double>(sent) * 1316 * 8 / 3.0 / 1e9;
  }
}
BENCHMARK(BM_UDPIngest)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Arg(300'000)
    ->Arg(400'000)
    ->Arg(500'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
