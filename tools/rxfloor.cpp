// sw-rxfloor: the floor of datagram ingest, for the load benchmark. One thread, one epoll set of
// N UDP sockets on consecutive ports, recvmmsg in batches, and per datagram only the TS sync byte
// and the continuity counter of every packet; nothing else. Runs until SIGINT/SIGTERM, then
// prints what it received and found.
//   sw-rxfloor [-host 127.0.0.1] [-port 5000] [-n 1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace {

constexpr size_t kBatch = 32;
constexpr size_t kMax = 9216;

struct Stream {
  int fd = -1;
  std::array<int8_t, 8192> cc;  // last continuity counter per PID, -1 before the first
  uint64_t datagrams = 0;
  uint64_t syncErrors = 0;
  uint64_t ccErrors = 0;
  uint32_t drops = 0;
};

void check(Stream& s, const uint8_t* d, size_t n) {
  for (size_t off = 0; off + 188 <= n; off += 188) {
    const uint8_t* p = d + off;
    if (p[0] != 0x47) {
      s.syncErrors++;
      continue;
    }
    const unsigned pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid == 0x1FFF || (p[3] & 0x10) == 0) continue;  // null packets, no payload
    const int8_t cc = static_cast<int8_t>(p[3] & 0x0F);
    if (s.cc[pid] >= 0 && cc != ((s.cc[pid] + 1) & 0x0F)) s.ccErrors++;
    s.cc[pid] = cc;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 5000, n = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-host") {
      host = argv[i + 1];
    } else if (a == "-port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "-n") {
      n = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: sw-rxfloor [-host H] [-port P] [-n N]\n");
      return 2;
    }
  }
  sw::Context ctx = sw::InstallSignalContext();
  std::vector<Stream> streams(static_cast<size_t>(n));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; i++) {
    Stream& s = streams[static_cast<size_t>(i)];
    s.cc.fill(-1);
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &sin.sin_addr);
    sin.sin_port = htons(static_cast<uint16_t>(port + i));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      std::fprintf(stderr, "error: bind %s:%d: %s\n", host.c_str(), port + i, strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }

  std::atomic<bool> stop{false};
  std::thread rx([&] {
    std::vector<uint8_t> bufs(kBatch * kMax);
    constexpr size_t kCtrl = CMSG_SPACE(sizeof(uint32_t));
    std::vector<std::array<uint8_t, kCtrl>> ctrl(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::array<epoll_event, 256> evs{};
    while (!stop.load(std::memory_order_relaxed)) {
      int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int e = 0; e < k; e++) {
        Stream& s = streams[evs[e].data.u32];
        for (size_t i = 0; i < kBatch; i++) {
          iov[i] = {bufs.data() + i * kMax, kMax};
          msgs[i].msg_hdr = msghdr{};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_control = ctrl[i].data();
          msgs[i].msg_hdr.msg_controllen = kCtrl;
        }
        int got = ::recvmmsg(s.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got; i++) {
          msghdr& h = msgs[i].msg_hdr;
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
              std::memcpy(&s.drops, CMSG_DATA(c), sizeof s.drops);
            }
          }
          s.datagrams++;
          check(s, bufs.data() + i * kMax, msgs[i].msg_len);
        }
      }
    }
  });
  ctx.Wait();
  stop = true;
  rx.join();
  uint64_t dg = 0, sync = 0, cc = 0, drops = 0;
  for (const Stream& s : streams) {
    dg += s.datagrams;
    sync += s.syncErrors;
    cc += s.ccErrors;
    drops += s.drops;
    ::close(s.fd);
  }
  std::printf(
      "floor: %d streams, %llu datagrams received, kernel drops %llu, sync errors %llu, "
      "CC errors %llu\n",
      n, static_cast<unsigned long long>(dg), static_cast<unsigned long long>(drops),
      static_cast<unsigned long long>(sync), static_cast<unsigned long long>(cc));
  return 0;
}
