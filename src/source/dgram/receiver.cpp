#include "source/dgram/receiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace sw::source::dgram {

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif

Error ErrnoError(int e) {
  const char* d = strerrordesc_np(e);
  return Error(d ? std::string(d) : fmt::format("errno {}", e));
}

Receiver::Receiver(size_t queueCap) : chunks_(std::make_shared<ChunkQueue>(queueCap)) {}

Receiver::~Receiver() { Stop(); }

void Receiver::Start(int fd) {
  std::lock_guard lock(stopMu_);
  if (thread_.joinable() || stopping_) return;
  int on = 1;
  dropsOK_ = ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
  // Kernel arrival stamps keep each datagram's own time when a batch was queued.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  fd_ = fd;
  thread_ = std::thread([this, fd] { loop(fd); });
}

void Receiver::Stop() {
  std::lock_guard lock(stopMu_);
  stopping_ = true;
  if (!thread_.joinable()) {
    // Never started: still close the queue so its readers end.
    if (!Done()) finish();
    return;
  }
  // Wakes a blocked receive even on an unconnected socket; the loop then sees stopping_.
  ::shutdown(fd_, SHUT_RD);
  thread_.join();
}

bool Receiver::Done() const {
  std::lock_guard lock(doneMu_);
  return done_;
}

bool Receiver::WaitDone(const Context& ctx) {
  std::unique_lock lock(doneMu_);
  return ctx.Wait(doneCv_, lock, [&] { return done_; });
}

void Receiver::Fill(TransportStats& st, Time now) {
  meter_.Fill(st, now);
  st.SocketDrops = Drops();
  st.SocketDropsSupported = DropsSupported();
}

void Receiver::finish() {
  chunks_->Close();
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

void Receiver::loop(int fd) {
  constexpr size_t kCtrl = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));
  struct Slot {
    alignas(cmsghdr) std::array<uint8_t, kCtrl> ctrl;
    iovec iov;
  };
  // Touched now, before traffic: page faults taken when a hundred streams start at once stall
  // the receivers long enough for the kernel to drop datagrams.
  std::vector<uint8_t> bufs(kBatch * kMaxDatagram);
  std::vector<Slot> slots(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<Chunk> out;
  out.reserve(kBatch);
  std::array<uint32_t, kBatch> lens{};
  std::array<Time, kBatch> times{};
  int rcvbuf = 0;
  socklen_t rcvbufLen = sizeof rcvbuf;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &rcvbufLen);
  Coalescer coalesce(rcvbuf);

  for (;;) {
    for (size_t i = 0; i < kBatch; i++) {
      slots[i].iov = {bufs.data() + i * kMaxDatagram, kMaxDatagram};
      msghdr& h = msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_iov = &slots[i].iov;
      h.msg_iovlen = 1;
      h.msg_control = slots[i].ctrl.data();
      h.msg_controllen = kCtrl;
      msgs[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (stopping_.load(std::memory_order_relaxed)) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    Time now = Time::Now();
    size_t kept = 0;
    int64_t lastDrops = -1;
    for (int i = 0; i < n; i++) {
      msghdr& h = msgs[i].msg_hdr;
      Time at = now;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
          uint32_t v;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          lastDrops = v;
        } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = Time::FromUnix(ts.tv_sec, ts.tv_nsec);
        }
      }
      size_t len = std::min<size_t>(msgs[i].msg_len, kMaxDatagram);
      if (len == 0) continue;
      lens[kept] = static_cast<uint32_t>(len);
      times[kept] = at;
      kept++;
      out.push_back(Chunk{Buffer::Copy({bufs.data() + i * kMaxDatagram, len}), at, false});
    }
    if (lastDrops >= 0) drops_.store(static_cast<uint64_t>(lastDrops), std::memory_order_relaxed);
    if (kept == 0) continue;
    const Duration pause = coalesce.After(static_cast<size_t>(n), MonoNow(), {times.data(), kept});
    meter_.RecordBatch({lens.data(), kept}, {times.data(), kept});
    // One hand-off per batch; what does not fit is dropped, already counted by the meter.
    chunks_->TrySendBatch(out.begin(), out.end());
    out.clear();
    if (pause > Duration(0)) std::this_thread::sleep_for(pause);
  }
  finish();
}

Coalescer::Coalescer(int64_t rcvbuf)
    : capacity_(static_cast<double>(std::max<int64_t>(rcvbuf, 0)) / kBytesPerDatagram) {}

Duration Coalescer::After(size_t got, MonoTime now, std::span<const Time> stamps) {
  if (windowStart_ == MonoTime{}) windowStart_ = now;
  count_ += got;
  for (Time t : stamps) {
    train_ = (lastStamp_ != Time{} && t - lastStamp_ < kTrainGap) ? train_ + 1 : 1;
    lastStamp_ = t;
    longest_ = std::max(longest_, static_cast<double>(train_));
  }
  if (const Duration span = now - windowStart_; span >= kRateSpan) {
    rate_ = static_cast<double>(count_) * 1e9 / static_cast<double>(span.count());
    count_ = 0;
    windowStart_ = now;
    longest_ *= 0.99;
  }
  // A full batch means more is waiting: read on at once.
  if (got >= kBatch || rate_ <= 0) return Duration(0);
  // Datagrams a pause may gather: the target, what leaves half the buffer free after the longest
  // train, and what the longest pause holds at this rate. Fewer than two only add a wake-up.
  const double gather = std::min({kCoalesceTarget, capacity_ / 2 - longest_,
                                  rate_ * static_cast<double>(kMaxPause.count()) / 1e9});
  if (gather < 2) return Duration(0);
  const auto ns = static_cast<int64_t>(gather * 1e9 / rate_);
  if (ns < kMinPause.count()) return Duration(0);
  return std::min(kMaxPause, Duration(ns));
}

std::string ConfigureRcvBuf(int fd, int64_t requested) {
  if (requested <= 0) return "";
  int want = requested > INT32_MAX ? INT32_MAX : static_cast<int>(requested);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
    return fmt::format(" (rcvbuf: {})", ErrnoError(errno));
  }
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0 || got == 0) return "";
  std::string s = fmt::format(" (rcvbuf {})", got);
  // The kernel doubles a granted request; anything less was capped by net.core.rmem_max.
  if (static_cast<int64_t>(got) < 2 * requested) {
    s += " ¡RECORTADO por el kernel (net.core.rmem_max)!";
  }
  return s;
}

void DisableMulticastAll(int fd) {
  int off = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

int Addr::port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

namespace {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view a) {
  auto missing = [&] { return Errorf("address {}: missing port in address", a); };
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return Errorf("address {}: missing ']' in address", a);
    if (close + 1 >= a.size() || a[close + 1] != ':') return missing();
    return std::pair{UnescapeZone(a.substr(1, close - 1)), std::string(a.substr(close + 2))};
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host = a.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return Errorf("address {}: too many colons in address", a);
  }
  return std::pair{std::string(host), std::string(a.substr(colon + 1))};
}

}  // namespace

Result<Addr> ResolveUDP(std::string_view address, bool ipv4Only) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) return hp.error();
  const auto& [host, portText] = *hp;
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535) {
    return Errorf("address {}: invalid port", address);
  }
  Addr out;
  if (host.empty()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Errorf("lookup {}: {}", host, rc == 0 ? "no such host" : gai_strerror(rc));
  }
  std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  if (out.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.ss)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.ss)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return out;
}

std::string FormatAddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(sin6->sin6_port));
  }
  return "?";
}

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatAddr(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace sw::source::dgram
