// The Prometheus scrape of 500 streams: render time and page size, and what a scrape every
// second costs the streams' snapshot deliveries (Update while scrapes run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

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
