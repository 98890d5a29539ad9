// The live event stream's fan-out through the real agent: many /events readers in this one
// process (non-blocking sockets on one epoll) on an agent watching 200 streams at 500 ms. It
// reports the snapshot frames lost by readers that keep up (a gap in a stream's snapshot times),
// the frames each reader got per second, and the agent's CPU (cores) and resident memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace {

// Forks the agent as a child process, waits until its web port accepts, then drives all the
// readers from the benchmark thread. Bytes go from the epoll loop to Reader::feed, which strips
// the HTTP header and chunk framing and hands each complete event to Reader::frame. A warm-up
// records every reader's latest snapshot times before counting is switched on, so the measured
// window starts with something to compare against. CPU use is the difference between two readings
// taken around that window.
constexpr int kStreams = 200;
constexpr auto kInterval = std::chrono::milliseconds(500);
constexpr auto kWarmUp = std::chrono::seconds(4);
constexpr auto kWindow = std::chrono::seconds(20);

// Resolves the running executable through /proc, so the agent is found beside it whatever the
// working directory is.
std::string agentPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sigwarden").string();
}

// Binds to port 0 so the kernel picks the port, reads it back with getsockname, and closes the
// socket so the agent can bind that number itself.
int freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// user + system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces, so splitting starts two characters
  // after the last ')', at field 3.
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second make
    // 2.5 s.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double rssMB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// One /events reader: undoes the chunked framing, splits frames, and follows each stream's
// snapshot times.
struct Reader {
  int fd = -1;
  bool headers = false;
  // raw holds bytes still in chunked framing, body the decoded text; either can end in mid-unit
  // and keeps that tail for the next feed.
  std::string raw, body;
  std::unordered_map<std::string, sw::Time> last;
  uint64_t frames = 0, lost = 0;
  bool counting = false;

  void feed(const char* p, size_t n) {
    raw.append(p, n);
    if (!headers) {
      size_t at = raw.find("\r\n\r\n");
      if (at == std::string::npos) return;
      raw.erase(0, at + 4);
      headers = true;
    }
    size_t pos = 0;
    for (;;) {
      size_t eol = raw.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
      // A chunk is taken only once its data and closing CRLF are both here. With size line "5" at
      // offset 0, eol is 1 and 10 bytes are needed; until then pos stays on the size line, which
      // is parsed again next time.
      if (raw.size() < eol + 2 + len + 2) break;
      body.append(raw, eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    raw.erase(0, pos);
    size_t start = 0, end;
    while ((end = body.find("\n\n", start)) != std::string::npos) {
      frame(std::string_view(body).substr(start, end - start));
      start = end + 2;
    }
    body.erase(0, start);
  }

  // Plain text search, not JSON parsing: key must include the value's opening quote, and escapes
  // are left as they are. The result points into f, so it lives only as long as the frame's text.
  static std::string_view member(std::string_view f, std::string_view key) {
    size_t at = f.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    size_t end = f.find('"', at);
    return f.substr(at, end - at);
  }

  void frame(std::string_view f) {
    if (!f.starts_with("data: {")) return;
    std::string id(member(f, "\"SourceID\":\""));
    sw::Result<sw::Time> at = sw::ParseRFC3339(member(f, "\"At\":\""));
    if (!at) return;
    auto it = last.find(id);
    if (counting) {
      ++frames;
      if (it != last.end()) {
        // Gap in intervals: snapshots 1500 ms apart give 3, so two were lost. The 1.5 threshold
        // tolerates jitter: 700 ms gives 1.4 and counts nothing, 800 ms gives 1.6, rounds to 2 and
        // counts one.
        double gap = double((*at - it->second).count()) / double(sw::Duration(kInterval).count());
        if (gap > 1.5) lost += uint64_t(std::lround(gap)) - 1;
      }
    }
    // Updated during warm-up too, so the first counted frame of a known stream already has a
    // predecessor.
    last[id] = *at;
  }
};

void BM_EventsFanOut200Streams(benchmark::State& state) {
  const int clients = int(state.range(0));
  int port = freePort(SOCK_STREAM);
  std::vector<std::string> args = {agentPath(),
                                   "-o",
                                   "none",
                                   "-interval",
                                   "500ms",
                                   "-state",
                                   "off",
                                   "-events",
                                   "off",
                                   "-web",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-http-max-conns-per-ip",
                                   "0"};
  // Distinct ports: 200 picks of the kernel's often repeat one, and the agent refuses a stream
  // given twice.
  std::set<int> ports;
  while (ports.size() < size_t(kStreams)) ports.insert(freePort(SOCK_DGRAM));
  for (int p : ports) args.push_back("udp://127.0.0.1:" + std::to_string(p));
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < 300; ++i) {
    int fd = dial(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  int ep = epoll_create1(0);
  std::vector<Reader> readers(static_cast<size_t>(clients));
  for (size_t i = 0; i < readers.size(); ++i) {
    Reader& r = readers[i];
    r.fd = dial(port);
    if (r.fd < 0) continue;
    const char req[] = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (write(r.fd, req, sizeof req - 1) < 0) continue;
    fcntl(r.fd, F_SETFL, fcntl(r.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, r.fd, &ev);
  }
  auto pumpFor = [&](std::chrono::steady_clock::duration d) {
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(1 << 16);
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      int n = epoll_wait(ep, evs.data(), int(evs.size()), 50);
      for (int i = 0; i < n; ++i) {
        Reader& r = readers[evs[size_t(i)].data.u64];
        ssize_t got;
        while ((got = read(r.fd, buf.data(), buf.size())) > 0) r.feed(buf.data(), size_t(got));
      }
    }
  };

  for (auto _ : state) {
    pumpFor(kWarmUp);
    for (Reader& r : readers) r.counting = true;
    double cpu0 = cpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    pumpFor(kWindow);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = (cpuSeconds(pid) - cpu0) / secs;
    uint64_t frames = 0, lost = 0;
    for (const Reader& r : readers) {
      frames += r.frames;
      lost += r.lost;
    }
    state.counters["clients"] = clients;
    state.counters["frames_per_client_s"] = double(frames) / clients / secs;
    state.counters["expected_per_client_s"] = kStreams * 1000.0 / double(kInterval.count());
    state.counters["lost_frames"] = double(lost);
    state.counters["agent_cores"] = cpu;
    state.counters["agent_rss_MB"] = rssMB(pid);
  }
  for (Reader& r : readers) {
    if (r.fd >= 0) close(r.fd);
  }
  close(ep);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_EventsFanOut200Streams)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
