// What the floor programs (sw-rxfloor, sw-relayfloor) share: their options, the batch sizes and
// the bound, non-blocking UDP sockets watched by one epoll set.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sw::floor {

constexpr size_t kBatch = 32;
constexpr size_t kMax = 9216;

struct Args {
  std::string host = "127.0.0.1";
  int port = 5000;
  int out = 6000;  // only where withOut
  int n = 1;
};

// "-host H -port P [-out P] -n N"; false (with usage on standard error) for anything else.
inline bool ParseArgs(int argc, char** argv, bool withOut, const char* usage, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-host") {
      a.host = argv[i + 1];
    } else if (k == "-port") {
      a.port = std::atoi(argv[i + 1]);
    } else if (withOut && k == "-out") {
      a.out = std::atoi(argv[i + 1]);
    } else if (k == "-n") {
      a.n = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "%s", usage);
      return false;
    }
  }
  return true;
}

inline sockaddr_in Addr(const std::string& host, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &sin.sin_addr);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  return sin;
}

// A non-blocking UDP socket bound to host:port and watched by ep under index i; -1 once the
// error is said. overflowCount asks the kernel for the drop count (SO_RXQ_OVFL).
inline int BindWatched(int ep, const std::string& host, int port, uint32_t i, bool overflowCount) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (overflowCount) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  }
  sockaddr_in sin = Addr(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    std::fprintf(stderr, "error: bind %s:%d: %s\n", host.c_str(), port, strerror(errno));
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = i;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return fd;
}

// The buffers of one recvmmsg of up to kBatch datagrams, with room for the drop count.
struct Batch {
  static constexpr size_t kCtrl = CMSG_SPACE(sizeof(uint32_t));
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kBatch * kMax);
  std::vector<std::array<uint8_t, kCtrl>> ctrl = std::vector<std::array<uint8_t, kCtrl>>(kBatch);
  std::vector<iovec> iov = std::vector<iovec>(kBatch);
  std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kBatch);

  // Before each receive; withControl asks for the ancillary data (SO_RXQ_OVFL).
  void Reset(bool withControl) {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {bufs.data() + i * kMax, kMax};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (withControl) {
        msgs[i].msg_hdr.msg_control = ctrl[i].data();
        msgs[i].msg_hdr.msg_controllen = kCtrl;
      }
    }
  }
  const uint8_t* Data(size_t i) const { return bufs.data() + i * kMax; }
};

// Waits on ep until stop, calling ready(index) for every watched socket that has data.
template <class Ready>
void Serve(int ep, const std::atomic<bool>& stop, Ready ready) {
  std::array<epoll_event, 256> evs{};
  while (!stop.load(std::memory_order_relaxed)) {
    int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int e = 0; e < k; e++) ready(evs[e].data.u32);
  }
}

}  // namespace sw::floor
