// The web sink's Update with 200 streams and 10 browsers on /events (real loopback connections,
// read as fast as they come): the cost per snapshot on the runners' ticker thread, and what the
// clients received.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "idle_source.h"
#include "monitor/runner.h"
#include "ui/sinks.h"
#include "web/sink.h"

namespace {

// Reads /events until stopped, counting bytes.
struct Reader {
  // Written by the reader thread and read by the benchmark while that thread may still be running,
  // hence atomic.
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  // Must stay the last member. Members are destroyed in reverse order, so the thread is joined
  // before the two atomics it uses go away.
  std::jthread t;
  explicit Reader(int port) {
    t = std::jthread([this, port] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      const char req[] = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
      if (write(fd, req, sizeof req - 1) < 0) return;
      // With a 100 ms receive timeout a quiet connection still gets back to the `stop` test. A
      // timed-out read returns -1 and is simply retried; only 0, the server closing, ends the loop
      // early.
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[1 << 16];
      while (!stop) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) bytes += uint64_t(n);
      }
      close(fd);
    });
  }
  // Only raises the flag. The jthread member joins right after this body, normally within one
  // receive timeout.
  ~Reader() { stop = true; }
};

void BM_WebUpdate200Streams10Clients(benchmark::State& state) {
  sw::Context run = sw::Context::Background();
  auto sink = std::make_shared<sw::web::Sink>(sw::web::Sink::Options{});
  auto srv = sw::http::Serve(run, "127.0.0.1:0", sink->Handler(nullptr, nullptr), "web");
  if (!srv) {
    state.SkipWithError("listen failed");
    return;
  }
  std::vector<sw::monitor::Snapshot> snaps;
  // The snapshots are prepared up front and the runners discarded, so the timed loop pays for
  // copying a snapshot and for Update, not for building it.
  for (int i = 0; i < 200; ++i) {
    sw::monitor::Options o;
    o.SourceID = o.URI = "udp://127.0.0.1:" + std::to_string(31000 + i);
    auto r = sw::monitor::NewRunner(std::make_shared<swbench::IdleSource>(), nullptr, o);
    snaps.push_back(r->SnapshotAt(sw::Time::FromUnix(1'700'000'000)));
  }
  std::vector<std::unique_ptr<Reader>> readers;
  // The wait that follows holds the measurement until all ten are registered, so the first Update
  // already has its full audience.
  for (int i = 0; i < 10; ++i) readers.push_back(std::make_unique<Reader>((*srv)->Port()));
  while (sink->Clients() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  size_t i = 0;
  sw::Time t = sw::Time::FromUnix(1'700'000'000);
  for (auto _ : state) {
    sw::monitor::Snapshot s = snaps[i % snaps.size()];  // a fresh encoding, as a runner's
    // Time advances once per full round: 200 updates, one for each stream, make up one 500 ms
    // interval.
    if (++i % snaps.size() == 0) t = t + 500 * sw::kMillisecond;
    s.At = t;
    sink->Update(s);
  }
  state.PauseTiming();
  // Frames may still be in flight after the last Update, so the clients get half a second to read
  // them before the totals are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t bytes = 0;
  for (auto& r : readers) bytes += r->bytes;
  state.counters["client_MB"] = double(bytes) / 1e6 / 10;
  state.counters["dropped_per_client"] = double(sink->DroppedFrames()) / 10;
  state.counters["frame_bytes"] = double(sw::ui::MarshalSnapshot(snaps[0]).value()->size() + 8);
  // The clients go first: clearing the vector stops and joins each reader before the server is
  // torn down.
  readers.clear();
  run.Cancel();
  srv->reset();
  state.ResumeTiming();
}
BENCHMARK(BM_WebUpdate200Streams10Clients)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
