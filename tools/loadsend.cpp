/*
 * Sends synthetic TS streams over one UDP socket from one background thread. Start checks the
 * options, opens the socket and launches run, which keeps a generator and a destination per stream
 * and sends in round-robin batches until stop_ is set. The totals are atomics, so other threads
 * can read them meanwhile. Stop must come before another Start, since assigning over a joinable
 * thread ends the process.
 */
#include "loadsend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "tsgen.h"

namespace sw::tools {

namespace {
constexpr size_t kBatch = 64;
}

Result<void> LoadSender::Start(const LoadOptions& o) {
  if (o.Streams < 1 || o.Mbps <= 0) return Error("loadsend: streams and rate must be positive");
  in_addr a{};
  if (::inet_pton(AF_INET, o.Host.c_str(), &a) != 1) {
    return Errorf("loadsend: host must be an IPv4 address: {}", o.Host);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("loadsend: socket: {}", std::strerror(errno));
  int sndbuf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (!o.MulticastIf.empty()) {
    in_addr m{};
    ::inet_pton(AF_INET, o.MulticastIf.c_str(), &m);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  }
  fd_ = fd;
  stop_ = false;
  // Captures o by value, as the caller's options may be gone while run still works.
  thread_ = std::thread([this, o, fd] { run(o, fd); });
  return Ok();
}

// Joins before closing, so run can't send on a closed or reused descriptor. A repeated call does
// nothing, so the destructor can call it too.
void LoadSender::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoadSender::run(LoadOptions o, int fd) {
  const size_t n = static_cast<size_t>(o.Streams);
  std::vector<std::unique_ptr<TSGen>> gens;
  std::vector<sockaddr_in> dests(n);
  for (size_t i = 0; i < n; i++) {
    gens.push_back(std::make_unique<TSGen>(o.Mbps, 0x5157A4D0u + static_cast<uint32_t>(i)));
    dests[i].sin_family = AF_INET;
    ::inet_pton(AF_INET, o.Host.c_str(), &dests[i].sin_addr);
    dests[i].sin_port = htons(static_cast<uint16_t>(o.BasePort + static_cast<int>(i)));
  }
  const size_t dsize = kTSDatagram + (o.RTP ? kRTPHeader : 0);
  std::vector<uint8_t> bufs(kBatch * dsize);
  std::vector<iovec> iovs(kBatch);
  std::vector<mmsghdr> msgs(kBatch);

  // Datagrams per second per stream.
  const double perStream = o.Mbps * 1e6 / (kTSDatagram * 8.0);
  const MonoTime start = MonoNow();
  uint64_t due = 0, done = 0;
  size_t rr = 0;  // next stream, round-robin
  MonoTime next = start;
  while (!stop_.load(std::memory_order_relaxed)) {
    double elapsed = std::chrono::duration<double>(MonoNow() - start).count();
    // Computed from the start rather than per tick, so fractions aren't lost: one stream at 10
    // Mbit/s needs about 949.8 datagrams a second, or 0.24 per 250 µs tick.
    due = static_cast<uint64_t>(elapsed * perStream * static_cast<double>(n));
    while (done < due && !stop_.load(std::memory_order_relaxed)) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(kBatch, due - done));
      for (size_t i = 0; i < k; i++) {
        uint8_t* b = bufs.data() + i * dsize;
        size_t len = gens[rr]->Next(b, o.RTP);
        iovs[i] = {b, len};
        msghdr& h = msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &dests[rr];
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_iov = &iovs[i];
        h.msg_iovlen = 1;
        // Carries over between batches to keep the shares equal: with 3 streams, a first batch of
        // 64 ends on stream 0 and the next begins with stream 1.
        rr = (rr + 1) % n;
      }
      size_t off = 0;
      while (off < k) {
        int r = ::sendmmsg(fd, msgs.data() + off, static_cast<unsigned>(k - off), 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          // Refused datagrams are counted and skipped, the stream's continuity breaks there.
          failed_.fetch_add(1, std::memory_order_relaxed);
          // sendmmsg reports an error only if the first datagram of the call fails, so this skips
          // exactly that one.
          off++;
          continue;
        }
        off += static_cast<size_t>(r);
        sent_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      }
      // Includes refused datagrams, so they aren't made up later.
      done += k;
    }
    next += o.Tick;
    MonoTime now = MonoNow();
    // Keeps the sleep from going negative after a late tick; due still covers the lost time.
    if (next < now) next = now;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
  }
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  cpuNs_ = int64_t{cpu.tv_sec} * 1'000'000'000 + cpu.tv_nsec;
}

}  // namespace sw::tools
