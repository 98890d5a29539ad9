// Login check cost: one bcrypt comparison at cost 10, and a burst of 100 parallel logins against
// a real listener, where the limiter lets at most two password checks run at once (the others are
// answered 429 at once instead of queueing on the I/O threads).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "auth/bcrypt.h"
#include "auth/sessions.h"
#include "http/server.h"
#include "loginlimit/limiter.h"

namespace {

void BM_BcryptCheckCost10(benchmark::State& state) {
  std::string hash = *sw::auth::HashPassword("una clave cualquiera");
  for (auto _ : state) {
    benchmark::DoNotOptimize(sw::auth::CheckPassword(hash, "una clave cualquiera"));
  }
  state.counters["checks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BcryptCheckCost10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The status line's code of one login on a fresh connection, 0 on failure.
int loginOnce(int port, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  std::string req = "POST /api/login HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[2048];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// A listener with the gate and the login endpoints, set up as the agent serves them, and an admin
// password hashed with bcrypt at cost 10 (so every accepted check is a full bcrypt run).
struct LoginServer {
  LoginServer() {
    sessions->SetAdminHash(*sw::auth::HashPassword("cambiada"));
    sw::auth::AddLoginRoutes(router, *sessions);
    sw::http::Limits limits;
    limits.Threads += sw::loginlimit::kCheckSlots;
    auto srv =
        sw::http::Serve(run, "127.0.0.1:0", sessions->Wrap(router.AsHandler()), "bench", limits);
    if (srv) {
      server = std::move(*srv);
    } else {
      err = srv.error().Message();
    }
  }
  ~LoginServer() { server.reset(); }
  std::shared_ptr<sw::auth::Sessions> sessions =
      std::make_shared<sw::auth::Sessions>("admin", "secret");
  sw::http::Router router;
  sw::Context run = sw::Context::Background();
  std::unique_ptr<sw::http::Server> server;
  std::string err;
};

// 100 clients log in at the same instant with the right password of a bcrypt-hashed account.
void BM_LoginBurst100(benchmark::State& state) {
  const int clients = 100;
  LoginServer srv;
  if (!srv.server) return state.SkipWithError(srv.err.c_str());
  const int port = srv.server->Port();
  const std::string body = R"({"user":"admin","pass":"cambiada"})";
  double ok = 0, refused = 0, other = 0, wallMs = 0;
  for (auto _ : state) {
    std::atomic<int> nOK{0}, n429{0}, nOther{0};
    std::barrier start(clients + 1);
    std::vector<std::jthread> ts;
    for (int i = 0; i < clients; ++i) {
      ts.emplace_back([&] {
        start.arrive_and_wait();
        int st = loginOnce(port, body);
        (st == 200 ? nOK : st == 429 ? n429 : nOther)++;
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    ts.clear();
    wallMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ok += nOK;
    refused += n429;
    other += nOther;
  }
  double iters = static_cast<double>(state.iterations());
  state.counters["accepted_per_burst"] = ok / iters;
  state.counters["refused_429_per_burst"] = refused / iters;
  state.counters["other_per_burst"] = other / iters;
  state.counters["burst_ms"] = wallMs / iters;
}
BENCHMARK(BM_LoginBurst100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Sustained throughput: 8 clients retrying as fast as they can for the benchmark's duration.
void BM_LoginThroughput8Clients(benchmark::State& state) {
  LoginServer srv;
  if (!srv.server) return state.SkipWithError(srv.err.c_str());
  const int port = srv.server->Port();
  const std::string body = R"({"user":"admin","pass":"cambiada"})";
  double ok = 0, refused = 0, secs = 0;
  for (auto _ : state) {
    std::atomic<int> nOK{0}, n429{0};
    std::atomic<bool> stop{false};
    auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&] {
          while (!stop) {
            int st = loginOnce(port, body);
            (st == 200 ? nOK : n429)++;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stop = true;
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ok += nOK;
    refused += n429;
  }
  state.counters["logins_per_s"] = ok / secs;
  state.counters["refused_429_per_s"] = refused / secs;
}
BENCHMARK(BM_LoginThroughput8Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
