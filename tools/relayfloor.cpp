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
#include "floor.h"

namespace {

using sw::floor::kBatch;

struct Stream {
  int in = -1;
  int out = -1;
  uint64_t received = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  sw::floor::Args args;
  if (!sw::floor::ParseArgs(argc, argv, true,
                            "usage: sw-relayfloor [-host H] [-port P] [-out P] [-n N]\n", args)) {
    return 2;
  }
  const std::string& host = args.host;
  const int out = args.out, n = args.n;
  sw::Context ctx = sw::InstallSignalContext();
  std::vector<Stream> streams(static_cast<size_t>(n));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; i++) {
    Stream& s = streams[static_cast<size_t>(i)];
    s.in = sw::floor::BindWatched(ep, host, args.port + i, static_cast<uint32_t>(i), false);
    if (s.in < 0) return 1;
    s.out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to = sw::floor::Addr(host, out + i);
    if (::connect(s.out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::fprintf(stderr, "error: connect %s:%d: %s\n", host.c_str(), out + i, strerror(errno));
      return 1;
    }
  }

  std::atomic<bool> stop{false};
  std::thread rx([&] {
    sw::floor::Batch batch;
    std::vector<mmsghdr>& msgs = batch.msgs;
    sw::floor::Serve(ep, stop, [&](uint32_t index) {
      Stream& s = streams[index];
      batch.Reset(false);
      int got = ::recvmmsg(s.in, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      s.received += static_cast<uint64_t>(got);
      for (int i = 0; i < got; i++) batch.iov[i].iov_len = msgs[i].msg_len;
      int done = 0;
      while (done < got) {
        int m =
            ::sendmmsg(s.out, msgs.data() + done, static_cast<unsigned>(got - done), MSG_DONTWAIT);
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
    });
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
