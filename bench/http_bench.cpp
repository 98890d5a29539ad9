// The listeners under many clients: 1000 kept-alive idle connections held open while /healthz is
// asked on a fresh one; reports the server's memory and threads for them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/server.h"

namespace {

// Opens the idle connections first, proving each with a full request, then times probes that
// connect, ask and close. Memory and thread counts come from this process's own /proc status,
// sampled around the set-up and before the timed loop, so the probes don't affect them. The idle
// sockets stay open until the counters are filled in.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its whole (small) response.
bool roundTrip(int fd, const std::string& req) {
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  std::string got;
  char buf[4096];
  // Stops on the content, not on end of stream: a kept-alive connection stays open after its
  // answer, so waiting for recv to return 0 would hang.
  while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with("ok\n")) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

long statusField(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);) {
    // stol skips the padding before the number and ignores the unit after it.
    if (l.starts_with(key)) return std::stol(l.substr(key.size()));
  }
  return 0;
}

void BM_HealthzWith1000IdleConnections(benchmark::State& state) {
  // Client and server ends share this process, so 1000 connections need about 2000 descriptors;
  // the soft limit is raised to the hard one.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  const std::string req = "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n";
  sw::Context run = sw::Context::Background();
  long threadsBefore = statusField("Threads:");
  auto srv = sw::http::Serve(run, "127.0.0.1:0", nullptr, "bench");
  if (!srv) return state.SkipWithError(srv.error().what());
  // Read after Serve, unlike the thread count, so the listener's own start-up memory is not
  // charged to the connections.
  long rssBefore = statusField("VmRSS:");
  std::vector<int> idle;
  for (int i = 0; i < state.range(0); ++i) {
    int fd = dial((*srv)->Port());
    if (fd < 0 || !roundTrip(fd, req)) return state.SkipWithError("connection refused");
    idle.push_back(fd);
  }
  long rssHeld = statusField("VmRSS:");
  long threads = statusField("Threads:") - threadsBefore;
  for (auto _ : state) {
    int fd = dial((*srv)->Port());
    bool ok = roundTrip(fd, "GET /healthz HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
    close(fd);
    if (!ok) return state.SkipWithError("probe failed");
  }
  state.counters["open_connections"] = static_cast<double>((*srv)->Connections());
  // Both ends of each connection live in this process: the figure is an upper bound.
  state.counters["rss_kib_per_conn"] =
      static_cast<double>(rssHeld - rssBefore) / static_cast<double>(idle.size());
  state.counters["server_threads"] = static_cast<double>(threads);
  for (int fd : idle) close(fd);
  (*srv)->Shutdown();
}
BENCHMARK(BM_HealthzWith1000IdleConnections)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
