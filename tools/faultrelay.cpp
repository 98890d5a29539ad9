// sw-faultrelay: forwards UDP datagrams from one loopback port to another and now and then
// spoils the stream, so the demo shows what trouble looks like: a few seconds of scattered
// drops (continuity errors, long enough to turn the stream DEGRADED), then later a gap of
// 300 ms with nothing forwarded (a PCR gap, a PCR repetition error and continuity errors).
//   sw-faultrelay -listen 5101 -to 127.0.0.1:5001 [-every 40s]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/context.h"
#include "base/time.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: sw-faultrelay -listen PORT -to HOST:PORT [-every 40s]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int listenPort = 0;
  std::string to;
  sw::Duration every = 40 * sw::kSecond;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "-listen") {
      listenPort = std::atoi(v.c_str());
    } else if (a == "-to") {
      to = v;
    } else if (a == "-every") {
      auto d = sw::ParseDuration(v);
      if (!d.ok() || d->count() <= 0) return usage();
      every = *d;
    } else {
      return usage();
    }
  }
  const size_t colon = to.rfind(':');
  if (listenPort <= 0 || colon == std::string::npos) return usage();

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::atoi(to.c_str() + colon + 1)));
  if (inet_pton(AF_INET, to.substr(0, colon).c_str(), &dst.sin_addr) != 1) return usage();

  const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_port = htons(static_cast<uint16_t>(listenPort));
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (in < 0 || out < 0 || ::bind(in, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    std::fprintf(stderr, "error: bind 127.0.0.1:%d: %s\n", listenPort, std::strerror(errno));
    return 1;
  }

  sw::Context ctx = sw::InstallSignalContext();
  std::mt19937 rng(12345);
  // Faults alternate: scattered drops for 4 s, then (a period later) a 300 ms gap.
  bool dropsNext = true;
  sw::MonoTime faultAt = sw::MonoNow() + every;
  sw::MonoTime faultEnd = faultAt;
  bool inFault = false;
  char buf[65536];
  while (!ctx.Cancelled()) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(in, buf, sizeof buf, 0);
    if (n <= 0) continue;
    const sw::MonoTime now = sw::MonoNow();
    if (!inFault && now >= faultAt) {
      inFault = true;
      faultEnd = now + (dropsNext ? 4 * sw::kSecond : 300 * sw::kMillisecond);
    }
    bool drop = false;
    if (inFault) {
      if (now >= faultEnd) {
        inFault = false;
        dropsNext = !dropsNext;
        faultAt = now + every;
      } else {
        drop = !dropsNext || rng() % 40 == 0;
      }
    }
    if (drop) continue;
    (void)::sendto(out, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&dst),
                   sizeof dst);
  }
  ::close(in);
  ::close(out);
  return 0;
}
