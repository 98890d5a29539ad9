// sw-relayfloor: the floor of datagram relaying, for the relay benchmark. One thread, one epoll
// set of N UDP sockets on consecutive ports; each socket's datagrams are read with recvmmsg in
// batches and sent on at once with one sendmmsg to a connected, non-blocking socket towards
// out+i (a full send buffer drops). Nothing else. Runs until SIGINT/SIGTERM, then prints what it
// relayed.
//   sw-relayfloor [-host 127.0.0.1] [-port 5000] [-out 6000] [-n 1]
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
  int in = -1;
  int out = -1;
  uint64_t received = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
};

sockaddr_in addr(const std::string& host, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &sin.sin_addr);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  return sin;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 5000, out = 6000, n = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-host") {
      host = argv[i + 1];
    } else if (a == "-port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "-out") {
      out = std::atoi(argv[i + 1]);
    } else if (a == "-n") {
      n = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: sw-relayfloor [-host H] [-port P] [-out P] [-n N]\n");
      return 2;
    }
  }
  sw::Context ctx = sw::InstallSignalContext();
  std::vector<Stream> streams(static_cast<size_t>(n));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; i++) {
    Stream& s = streams[static_cast<size_t>(i)];
    s.in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin = addr(host, port + i);
    if (::bind(s.in, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      std::fprintf(stderr, "error: bind %s:%d: %s\n", host.c_str(), port + i, strerror(errno));
      return 1;
    }
    s.out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to = addr(host, out + i);
    if (::connect(s.out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::fprintf(stderr, "error: connect %s:%d: %s\n", host.c_str(), out + i, strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.in, &ev);
  }

  std::atomic<bool> stop{false};
  std::thread rx([&] {
    std::vector<uint8_t> bufs(kBatch * kMax);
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
        }
        int got = ::recvmmsg(s.in, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        s.received += static_cast<uint64_t>(got);
        for (int i = 0; i < got; i++) iov[i].iov_len = msgs[i].msg_len;
        int done = 0;
        while (done < got) {
          int m = ::sendmmsg(s.out, msgs.data() + done, static_cast<unsigned>(got - done),
                             MSG_DONTWAIT);
          if (m > 0) {
            done += m;
            continue;
          }
          if (m < 0 && errno == EINTR) continue;
          // Full, or refused by an ICMP answer to an earlier datagram: that one is lost.
          if (m < 0 && errno == ECONNREFUSED) {
            done++;
            s.dropped++;
            continue;
          }
          s.dropped += static_cast<uint64_t>(got - done);
          break;
        }
        s.sent += static_cast<uint64_t>(done);
      }
    }
  });
  ctx.Wait();
  stop = true;
  rx.join();
  uint64_t rcv = 0, sent = 0, dropped = 0;
  for (const Stream& s : streams) {
    rcv += s.received;
    sent += s.sent;
    dropped += s.dropped;
    ::close(s.in);
    ::close(s.out);
  }
  std::printf("relay floor: %d streams, %llu datagrams received, %llu sent, %llu dropped\n", n,
              static_cast<unsigned long long>(rcv), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(dropped));
  return 0;
}
