/*
 * Gives network tests a UDP sender, a private network namespace with working loopback and
 * multicast, and recognisable datagrams. The namespace applies to the calling thread: Enter keeps
 * a descriptor of the original one and the destructor switches back to it, so both must happen on
 * the same thread. Threads and processes started in between inherit the private namespace, which
 * is what Run relies on.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace sw::testing {

UDPSender::UDPSender(const std::string& host, int port, const std::string& mcastIf,
                     const std::string& bindAddr) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return;
  fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Copied as raw bytes because the result list is freed next, and because this fits IPv4 and IPv6
  // addresses alike.
  addr_.assign(reinterpret_cast<uint8_t*>(res->ai_addr),
               reinterpret_cast<uint8_t*>(res->ai_addr) + res->ai_addrlen);
  ::freeaddrinfo(res);
  if (!bindAddr.empty()) {
    // The port stays zero, so the kernel picks the source port.
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, bindAddr.c_str(), &b.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  if (!mcastIf.empty()) {
    in_addr a{};
    ::inet_pton(AF_INET, mcastIf.c_str(), &a);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    int loop = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  }
}

UDPSender::~UDPSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool UDPSender::Send(std::span<const uint8_t> data) {
  if (fd_ < 0) return false;
  // True means the kernel took the whole datagram, not that it arrived.
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(addr_.data()),
                  static_cast<socklen_t>(addr_.size())) == static_cast<ssize_t>(data.size());
}

bool UDPSender::Send(const std::string& data) {
  return Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::unique_ptr<PrivateNetns> PrivateNetns::Enter() {
  // unshare moves only the calling thread, so the namespace is looked up through thread-self;
  // /proc/self would name the main thread's.
  int orig = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (orig < 0) return nullptr;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(orig);
    return nullptr;
  }
  std::unique_ptr<PrivateNetns> ns(new PrivateNetns(orig));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // Loopback starts down in a new namespace. The flags were read first so that the others are
  // kept.
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  rtentry rt{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  dst->sin_family = AF_INET;
  ::inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  mask->sin_family = AF_INET;
  ::inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
  rt.rt_flags = RTF_UP;
  char dev[] = "lo";
  rt.rt_dev = dev;
  ok = ok && ::ioctl(s, SIOCADDRT, &rt) == 0;
  if (s >= 0) ::close(s);
  if (!ok) return nullptr;  // the destructor puts the thread back
  return ns;
}

PrivateNetns::~PrivateNetns() {
  ::setns(orig_, CLONE_NEWNET);
  ::close(orig_);
}

int PrivateNetns::Run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so it is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code is returned as it is, with 127 also standing for a program that could not be
  // started. Death by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint8_t> Datagram(size_t n, uint32_t seq) {
  std::vector<uint8_t> d(n);
  // The pattern wraps at 256: with seq 300, byte 5 is 305 - 256 = 49. Byte 0 is then replaced by
  // 0x47, and from 5 bytes up, bytes 1 to 4 hold seq in host byte order.
  for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(seq + i);
  if (n > 0) d[0] = 0x47;
  if (n >= 5) std::memcpy(d.data() + 1, &seq, 4);
  return d;
}

}  // namespace sw::testing
