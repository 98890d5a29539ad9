// Dashboard API routes on a real database file: the metric history of one stream over 30 days,
// the uptime of 500 streams over 30 days, and the diagnostics bundle of 500 streams.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "event/sqlitestore/store.h"
#include "ui/sinks.h"
#include "web/api/diag.h"
#include "web/api/history.h"

namespace {

namespace fs = std::filesystem;
using namespace sw;  // NOLINT(google-build-using-namespace)
using event::sqlitestore::Store;

// A scratch directory named after the benchmark and the process id. Leftovers are removed on entry
// and the whole tree on exit. Declare it before the store, so that the store is destroyed before
// its files are deleted.
struct tempDB {
  fs::path dir;
  std::string path;
  explicit tempDB(const char* name) {
    dir = fs::temp_directory_path() / fmt::format("sw_bench_api_{}_{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "events.db").string();
  }
  ~tempDB() { fs::remove_all(dir); }
};

// A fixed "now" keeps the data and the queried ranges the same on every run.
const Time kNow = Time::FromUnix(1'800'000'000);

// Spreads the index over the last two octets so that each stream gets its own URL: 312 gives 1 and
// 62. The index is repeated in the query.
std::string streamURL(int i) {
  return fmt::format("srt://10.0.{}.{}:9000?passphrase=clave-secreta-{}", i / 250, i % 250, i);
}

// Connects the handlers' callbacks to the store. Each lambda holds its own shared_ptr, so the
// store lives at least as long as the environment. `order` is not set here; the uptime benchmark
// adds it.
web::api::HistoryEnv envOf(const std::shared_ptr<Store>& store) {
  web::api::HistoryEnv env;
  env.history = [store](const std::string& id, Time from, Time to, int max) {
    return store->History(id, from, to, max);
  };
  env.incidents = [store](const std::string& id, Time since, int limit) {
    return store->Incidents(id, since, limit);
  };
  env.uptime = [store](const std::string& id, Time since, Time until) {
    return store->Uptime(id, since, until);
  };
  env.now = [] { return kNow; };
  return env;
}

// Handlers are called directly with this request, so no HTTP connection or parsing of a request
// line is measured.
http::Request get(const std::string& query) {
  http::Request r;
  r.Method = "GET";
  r.Query = query;
  return r;
}

// GET /api/history for 30 days of 30 s samples (86 400 rows) at max=1000 (goal < 100 ms).
void BM_APIHistory30Days(benchmark::State& state) {
  tempDB db("history");
  auto store = *Store::Open(db.path);
  const Time start = kNow.Add(-30 * 24 * kHour);
  std::vector<event::sqlitestore::WriteOp> ops;
  // 86,400 steps of 30 s are exactly 30 days, so the last sample falls 30 s before kNow. The
  // remainder by 7 makes the value vary from row to row.
  for (int i = 0; i < 86'400; i++) {
    ops.emplace_back(event::Sample{"udp://:5000", start + i * 30 * kSecond,
                                   monitor::Health::Receiving, double(10 + (i % 7)), uint64_t(i),
                                   1.5});
  }
  (void)store->WriteBatch(ops);
  // The rows are written before the timed loop, so only reading and building the response is
  // measured.
  web::api::HistoryEnv env = envOf(store);
  http::Request req = get(
      fmt::format("id=udp://:5000&from={}&to={}&max=1000", start.UnixMilli(), kNow.UnixMilli()));
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response resp;
    web::api::HandleHistory(env, req, resp);
    // Overwritten on each pass, so the counter shows the size of one response and not a sum.
    bytes = resp.Body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_APIHistory30Days)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /api/uptime?since=720h for 500 streams, each with a health change every 6 hours over the
// 30 days (goal < 100 ms).
void BM_APIUptime500Streams(benchmark::State& state) {
  tempDB db("uptime");
  auto store = *Store::Open(db.path);
  constexpr int kStreams = 500;
  std::vector<std::string> ids;
  std::vector<event::sqlitestore::WriteOp> ops;
  for (int s = 0; s < kStreams; s++) {
    ids.push_back(streamURL(s));
    monitor::Health h = monitor::Health::Receiving;
    // Starts 31 days back, one more than the query covers, so each stream already has a known
    // health when the window opens. At four changes a day that is 124 events per stream and 62,000
    // in all.
    for (Time t = kNow.Add(-31 * 24 * kHour); t < kNow; t = t + 6 * kHour) {
      // Health alternates, and `h` carries the state forward so that each event's From equals the
      // previous event's To.
      monitor::Health next =
          h == monitor::Health::Receiving ? monitor::Health::Down : monitor::Health::Receiving;
      event::Event e;
      e.SourceID = ids.back();
      e.From = h;
      e.To = next;
      // Shifts each stream by its index in seconds, so the 500 streams do not all change at the
      // same instant.
      e.At = t + s * kSecond;
      ops.emplace_back(e);
      h = next;
    }
  }
  (void)store->WriteBatch(ops);
  web::api::HistoryEnv env = envOf(store);
  // Captures `ids` by reference, so the vector has to outlive `env`; it is declared earlier for
  // that reason.
  env.order = [&ids] { return ids; };
  http::Request req = get("since=720h");
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response resp;
    web::api::HandleUptime(env, req, resp);
    bytes = resp.Body.size();
  }
  state.counters["events"] = static_cast<double>(ops.size());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_APIUptime500Streams)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /api/diag for 500 streams, each with a snapshot and a few incidents.
void BM_APIDiag500Streams(benchmark::State& state) {
  tempDB db("diag");
  auto store = *Store::Open(db.path);
  constexpr int kStreams = 500;
  web::api::DiagInput in;
  in.now = kNow;
  in.hostname = "sonda";
  in.version = "bench";
  std::map<std::string, std::shared_ptr<const std::string>> snaps;
  for (int s = 0; s < kStreams; s++) {
    monitor::StreamSpec spec;
    spec.URL = streamURL(s);
    spec.Name = fmt::format("Canal {}", s);
    // Ten groups of 50 streams each.
    spec.Group = fmt::format("Grupo {}", s % 10);
    in.streams.push_back(spec);
    monitor::Snapshot snap;
    snap.SourceID = snap.URI = spec.URL;
    snap.Name = spec.Name;
    snap.At = kNow;
    snap.Health = monitor::Health::Receiving;
    // Encoded once during setup. The callback below then hands out a shared pointer, so the
    // benchmark does not measure snapshot encoding.
    snaps[spec.URL] = *ui::MarshalSnapshot(snap);
    // Incidents opened one, two and three days ago, each lasting an hour. CloseIncident is given
    // only the stream and a time, so each incident is closed before the next one opens.
    for (int k = 0; k < 3; k++) {
      event::Incident i;
      i.SourceID = spec.URL;
      i.Cause = monitor::Health::Down;
      i.OpenedAt = kNow.Add(-(k + 1) * 24 * kHour);
      (void)store->OpenIncident(i);
      (void)store->CloseIncident(spec.URL, i.OpenedAt + kHour);
    }
  }
  in.capabilities = Json{{"diag", true}};
  // operator[] inserts and returns a null pointer for an unknown id. The ids here come from
  // in.streams, all of which have an entry. The map is captured by reference and must outlive
  // `in`.
  in.snapshot = [&snaps](const std::string& id) { return snaps[id]; };
  in.incidents = [store](const std::string& id, Time since, int limit) {
    return store->Incidents(id, since, limit);
  };
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> z = web::api::BuildDiag(in);
    // A failed build shows up as zip_bytes = 0 rather than stopping the benchmark.
    bytes = z ? z->size() : 0;
  }
  state.counters["zip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_APIDiag500Streams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
