// The event history on a real database file (WAL, synchronous NORMAL): how fast health changes
// are recorded through the recorder and the writer queue, how long a month of one stream's
// samples takes to down-sample, and how long a snapshot delivery is held while another process
// keeps the database busy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "event/recorder.h"
#include "event/sampler.h"
#include "event/sqlitestore/queue.h"
#include "event/sqlitestore/store.h"

namespace {

namespace fs = std::filesystem;
using namespace sw;  // NOLINT(google-build-using-namespace)
using event::sqlitestore::Queue;
using event::sqlitestore::Store;

struct tempDB {
  fs::path dir;
  std::string path;
  explicit tempDB(const char* name) {
    dir = fs::temp_directory_path() / fmt::format("sw_bench_{}_{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "events.db").string();
  }
  ~tempDB() { fs::remove_all(dir); }
};

monitor::Snapshot snap(int stream, monitor::Health h, Time at) {
  monitor::Snapshot s;
  s.SourceID = fmt::format("udp://127.0.0.1:{}", 20000 + stream);
  s.At = at;
  s.Health = h;
  s.HealthDetail = "cc errors";
  s.Recent.CCTEI = 1;
  return s;
}

// 500 streams change health in the same interval; the figure is the time until all of it is on
// disk (goal: within one 500 ms interval).
void BM_Record500Transitions(benchmark::State& state) {
  tempDB db("record");
  auto store = *Store::Open(db.path);
  auto q = std::make_shared<Queue>(store);
  event::Recorder rec(q);
  Time t = Time::FromUnix(1'800'000'000);
  constexpr int kStreams = 500;
  for (int i = 0; i < kStreams; i++) rec.Update(snap(i, monitor::Health::Receiving, t));
  q->Flush();
  bool degraded = false;
  for (auto _ : state) {
    degraded = !degraded;
    t = t + 500 * kMillisecond;
    const auto h = degraded ? monitor::Health::Degraded : monitor::Health::Receiving;
    for (int i = 0; i < kStreams; i++) rec.Update(snap(i, h, t));
    q->Flush();
  }
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kStreams), benchmark::Counter::kIsRate);
  q->Close();
}
BENCHMARK(BM_Record500Transitions)->Unit(benchmark::kMillisecond)->UseRealTime();

// History of one stream: 30 days of 30 s samples (86 400 rows) down to 1000 points (goal < 50 ms).
void BM_History30Days(benchmark::State& state) {
  tempDB db("history");
  auto store = *Store::Open(db.path);
  const Time start = Time::FromUnix(1'800'000'000);
  std::vector<event::sqlitestore::WriteOp> ops;
  for (int i = 0; i < 86'400; i++) {
    ops.emplace_back(event::Sample{"udp://:5000", start + i * 30 * kSecond,
                                   monitor::Health::Receiving, double(10 + (i % 7)), uint64_t(i),
                                   1.5});
  }
  for (int i = 0; i < 86'400; i += 10) {  // another stream shares the table
    ops.emplace_back(event::Sample{"udp://:5001", start + i * 30 * kSecond,
                                   monitor::Health::Receiving, 5, 0, 0});
  }
  (void)store->WriteBatch(ops);
  size_t points = 0;
  for (auto _ : state) {
    auto h = store->History("udp://:5000", start, start + 31 * 24 * kHour, 1000);
    points = h->T.size();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_History30Days)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another connection holds BEGIN EXCLUSIVE for 3 s while 500 streams deliver snapshots every
// 500 ms to the recorder and the sampler, all changing health. Reported: the longest any single
// delivery took (goal: well under one interval) and whether everything reached the file.
void BM_BusyDatabaseDelivery(benchmark::State& state) {
  for (auto _ : state) {
    tempDB db("busy");
    auto store = *Store::Open(db.path);
    auto q = std::make_shared<Queue>(store);
    event::Recorder rec(q);
    event::Sampler smp(q, 30 * kSecond, 720 * kHour);
    constexpr int kStreams = 500;
    Time t = Time::FromUnix(1'800'000'000);
    for (int i = 0; i < kStreams; i++) rec.Update(snap(i, monitor::Health::Receiving, t));
    q->Flush();

    auto lock = *event::sqlitestore::Conn::Open(db.path);
    (void)lock->Exec(
        "PRAGMA busy_timeout = 5000; BEGIN EXCLUSIVE;"
        "INSERT INTO samples (source_id, at_ns) VALUES ('lock', 0);");
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      (void)lock->Exec("COMMIT");
    });
    Duration worst{0};
    for (int tick = 0; tick < 8; tick++) {  // 4 s of ticks
      t = t + 500 * kMillisecond;
      const auto h = tick % 2 ? monitor::Health::Receiving : monitor::Health::Degraded;
      const MonoTime tickStart = MonoNow();
      for (int i = 0; i < kStreams; i++) {
        const MonoTime a = MonoNow();
        monitor::Snapshot s = snap(i, h, t);
        rec.Update(s);
        smp.Update(s);
        worst = std::max(worst, std::chrono::duration_cast<Duration>(MonoNow() - a));
      }
      std::this_thread::sleep_until(tickStart + std::chrono::milliseconds(500));
    }
    release.join();
    q->Flush();
    auto un = store->Unsynced(0);
    state.counters["worst_delivery_ms"] = static_cast<double>(worst.count()) / 1e6;
    state.counters["events_on_disk"] = static_cast<double>(un->size());
    state.counters["events_expected"] = kStreams * 9;
    q->Close();
  }
}
BENCHMARK(BM_BusyDatabaseDelivery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
