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
#include "floor.h"

namespace {

using sw::floor::kBatch;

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
  sw::floor::Args args;
  if (!sw::floor::ParseArgs(argc, argv, false, "usage: sw-rxfloor [-host H] [-port P] [-n N]\n",
                            args)) {
    return 2;
  }
  const int n = args.n;
  sw::Context ctx = sw::InstallSignalContext();
  std::vector<Stream> streams(static_cast<size_t>(n));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; i++) {
    Stream& s = streams[static_cast<size_t>(i)];
    s.cc.fill(-1);
    s.fd = sw::floor::BindWatched(ep, args.host, args.port + i, static_cast<uint32_t>(i), true);
    if (s.fd < 0) return 1;
  }

  std::atomic<bool> stop{false};
  std::thread rx([&] {
    sw::floor::Batch batch;
    sw::floor::Serve(ep, stop, [&](uint32_t index) {
      Stream& s = streams[index];
      batch.Reset(true);
      int got = ::recvmmsg(s.fd, batch.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < got; i++) {
        msghdr& h = batch.msgs[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&s.drops, CMSG_DATA(c), sizeof s.drops);
          }
        }
        s.datagrams++;
        check(s, batch.Data(i), batch.msgs[i].msg_len);
      }
    });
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
