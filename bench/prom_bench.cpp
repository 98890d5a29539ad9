// The Prometheus scrape of 500 streams: render time and page size, and what a scrape every
// second costs the streams' snapshot deliveries (Update while scrapes run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "app/startup/history.h"
#include "event/sqlitestore/store.h"
#include "prom/prom.h"

namespace {

sw::monitor::Snapshot stream(int i) {
  sw::monitor::Snapshot s;
  s.SourceID = "udp://239.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":5000";
  s.Name = "Canal " + std::to_string(i);
  s.At = sw::Time::FromUnix(1'800'000'000);
  s.Uptime = 3600 * sw::kSecond;
  s.Health = sw::monitor::Health::Receiving;
  s.Transport.PacketsReceived = 123456789;
  s.Transport.BytesReceived = 123456789ull * 1316;
  s.Transport.MbpsRecvRate = 8.25;
  s.Transport.SocketDropsSupported = true;
  s.Transport.LastPacketAt = s.At;
  s.TS.Synced = true;
  s.TS.TotalPackets = 123456789;
  s.TS.MbpsTotal = 8.25;
  // A typical service: PAT, PMT, video, two audios, subtitles, SCTE-35, null.
  const std::pair<uint16_t, const char*> pids[] = {{0, "PAT"},       {32, "PMT"},
                                                   {256, "H.264"},   {257, "AAC"},
                                                   {258, "AC-3"},    {259, "DVB subtitles"},
                                                   {500, "SCTE-35"}, {8191, "null"}};
  for (const auto& [pid, label] : pids) {
    sw::ts::PIDStats p;
    p.PID = pid;
    p.Label = label;
    p.Packets = 1000000 + pid;
    p.Mbps = 1.5;
    s.TS.PIDs.Add(p);
  }
  sw::ts::PCRStats pcr;
  pcr.PID = 256;
  pcr.IntervalMs = 40;
  pcr.JitterMs = 0.8;
  s.TS.PCR.Add(pcr);
  return s;
}

std::shared_ptr<sw::prom::Sink> sinkWith(int n) {
  auto sink = std::make_shared<sw::prom::Sink>();
  for (int i = 0; i < n; ++i) sink->Update(stream(i));
  return sink;
}

void BM_Scrape500Streams(benchmark::State& state) {
  auto sink = sinkWith(500);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = sink->Scrape(sw::Time::FromUnix(1'800'000'001));
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  std::string page = sink->Scrape(sw::Time::Now());
  state.counters["page_lines"] = static_cast<double>(std::count(page.begin(), page.end(), '\n'));
}
BENCHMARK(BM_Scrape500Streams)->Unit(benchmark::kMillisecond);

// The same scrape with the history figures of a real event database holding 100 000 incidents
// (200 per stream over the 24 h window and the 30 days before it) and two events per incident:
// what a scrape costs once the history is long (goal: under 100 ms).
void BM_Scrape500StreamsWithHistory(benchmark::State& state) {
  namespace fs = std::filesystem;
  using sw::event::sqlitestore::Store;
  const fs::path dir = fs::temp_directory_path() / fmt::format("sw_bench_prom_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::shared_ptr<Store> store = *Store::Open((dir / "events.db").string());
  constexpr int kStreams = 500, kIncidents = 100'000;
  const sw::Time now = sw::Time::FromUnix(1'800'000'001);
  std::vector<sw::event::sqlitestore::WriteOp> ops;
  for (int i = 0; i < kIncidents; i++) {
    const int st = i % kStreams;
    // Spread over 31 days, newest last; one in ten of the last day still open.
    const sw::Time at = now.Add(
        -sw::Duration(int64_t(31) * 24 * 3600 * 1'000'000'000 * (kIncidents - i) / kIncidents));
    sw::event::Incident inc;
    inc.SourceID = stream(st).SourceID;
    inc.Cause = sw::monitor::Health::Stalled;
    inc.OpenedAt = at;
    inc.Outage = true;
    ops.push_back(inc);
    sw::event::Event down;
    down.SourceID = inc.SourceID;
    down.From = sw::monitor::Health::Receiving;
    down.To = sw::monitor::Health::Stalled;
    down.At = at;
    ops.push_back(down);
    if (i < kIncidents - kStreams || st % 10 != 0) {
      sw::event::Event up = down;
      up.From = down.To;
      up.To = sw::monitor::Health::Receiving;
      up.At = at.Add(8 * sw::kSecond);
      ops.push_back(up);
      ops.push_back(sw::event::sqlitestore::CloseIncidentOp{inc.SourceID, up.At});
    }
    if (ops.size() >= 4096) {
      (void)store->WriteBatch(ops);
      ops.clear();
    }
  }
  (void)store->WriteBatch(ops);
  auto sink = std::make_shared<sw::prom::Sink>(sw::startup::NewStoreStats(store));
  for (int i = 0; i < kStreams; ++i) sink->Update(stream(i));
  for (auto _ : state) benchmark::DoNotOptimize(sink->Scrape(now));
  (void)store->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_Scrape500StreamsWithHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

// One stream's Update (what each ticker pays per interval), alone and with scrapes running
// back to back on another thread (far more often than once a second).
void BM_UpdateDuringScrapes(benchmark::State& state) {
  auto sink = sinkWith(500);
  std::atomic<bool> stop{false};
  std::thread scraper;
  if (state.range(0) == 1) {
    scraper = std::thread([&] {
      while (!stop) benchmark::DoNotOptimize(sink->Scrape(sw::Time::Now()));
    });
  }
  sw::monitor::Snapshot s = stream(7);
  for (auto _ : state) sink->Update(s);
  stop = true;
  if (scraper.joinable()) scraper.join();
}
BENCHMARK(BM_UpdateDuringScrapes)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"scraping"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
