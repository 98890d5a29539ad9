#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace sw::testing {

namespace {

// Binds port (0: one the kernel picks) on loopback for a moment; the port bound, 0 when taken.
int bindOnce(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

// The first port of the kernel's ephemeral range (what bind to port 0 and outgoing sockets use).
int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return f >> low ? low : 0;
}

// Claims port for this process until it ends: an exclusive lock on a file named after it, so that
// tests run at once (each its own process) never hand out the same one, nor even bind it to check
// it (a peer the owner restarts on its port must find it free). The lock's descriptor (-1 when the
// claims cannot be kept at all: the bind check alone then), or -2 when another process holds it.
int claim(int port) {
  static const std::string dir = [] {
    std::string d = "/tmp/sw-test-ports";
    ::mkdir(d.c_str(), 0777);
    return d;
  }();
  const int fd =
      ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

// A port that binds now, claimed, and below the kernel's ephemeral range. A port the kernel
// numbers itself (bind to port 0, a peer's sending socket) can be handed to another process
// between this check and the test's use of it, and two tests run at once could pick the same
// one: a fresh-clone run with 15 tests at once saw both. The top kPortsOfBrowserTests of the span
// are left to the browser tests (one at a time, see tests/dash/support/util.mjs).
int freePort(int type) {
  static const int low = ephemeralLow();
  constexpr int kSpan = 8000, kPortsOfBrowserTests = 2000, kOurs = kSpan - kPortsOfBrowserTests;
  if (low < kSpan + 1024) return bindOnce(type, 0);
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 2654435761u};
  for (int tries = 0; tries < kOurs; tries++) {
    const int port = low - kSpan + static_cast<int>(next++ % kOurs);
    const int lock = claim(port);
    if (lock == -2) continue;
    // The descriptor stays open when the port is ours: the claim lasts as long as the process.
    if (bindOnce(type, port) != 0) return port;
    if (lock >= 0) ::close(lock);
  }
  return bindOnce(type, 0);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::atomic<int> counter{0};

}  // namespace

int FreeUDPPort() { return freePort(SOCK_DGRAM); }
int FreeTCPPort() { return freePort(SOCK_STREAM); }

std::string SigwardenPath() { return std::string(SW_BINARY_DIR) + "/sigwarden"; }

bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Process::Process(std::vector<std::string> argv, bool captureOutput) {
  // The pid separates concurrent test programs and the counter separates instances within one, so
  // output files do not collide.
  std::string base =
      "/tmp/sw-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  // The child becomes a group leader, which lets the destructor signal its descendants through the
  // negative pid. If exec fails, the child exits with 127, which Wait reports like any other
  // status.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (captureOutput) {
      int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
    } else {
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      ::dup2(::open("/dev/null", O_WRONLY), 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // A status of 0 or more means the child was reaped and its pid may be reused, so nothing is
  // signalled.
  if (pid_ > 0 && status_ < 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    if (Wait(3s) < 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      Wait(3s);
    }
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void Process::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

int Process::Wait(Duration d) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by SIGKILL (9) becomes 137. Caching matters because waitpid can reap a child only
      // once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Process::Stdout() const { return readFile(outPath_); }
std::string Process::Stderr() const { return readFile(errPath_); }

bool Process::WaitForOutput(const std::string& needle, Duration d) const {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    // The streams are searched separately, so the needle must lie wholly within one.
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace sw::testing
