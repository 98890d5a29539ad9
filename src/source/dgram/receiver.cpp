/*
 * Turns batches of datagrams from the receive pool into chunks for the consumer, and holds the
 * socket helpers for buffer size, addresses and error texts. The pool calls the nested handler,
 * which forwards each batch to onBatch and the end of the socket to finish. Stop leads to finish
 * as well, so the queue ends by either route. stopMu_ serialises Start and Stop, while doneMu_
 * guards just the end flag, which lets waiters block without holding up a Stop.
 */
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
// Fallback for C library headers that do not define this Linux option.
#define IP_MULTICAST_ALL 49
#endif

// strerrordesc_np returns null for a number it does not know; the text is then the bare number,
// such as "errno 9999".
Error ErrnoError(int e) {
  const char* d = strerrordesc_np(e);
  return Error(d ? std::string(d) : fmt::format("errno {}", e));
}

class Receiver::handler final : public pool::Handler {
 public:
  explicit handler(Receiver* r) : r_(r) {}
  void OnBatch(const pool::Batch& b) override { r_->onBatch(b); }
  // finish runs first, so Done() is already true and the queue ended when the owner's callback
  // runs.
  void OnEnd(std::optional<Error>) override {
    r_->finish();
    if (r_->onEnd_) r_->onEnd_();
  }

 private:
  Receiver* r_;
};

Receiver::Receiver(size_t queueCap, std::shared_ptr<pool::Pool> rx)
    : pool_(rx ? std::move(rx) : pool::Default()), out_(queueCap) {
  // Room for a full batch up front, so that filling it on the pool thread need not grow the
  // vector.
  batch_.reserve(kBatch);
}

Receiver::~Receiver() { Stop(); }

// Works once: a second Start, or one that comes after Stop, does nothing and leaves fd
// unregistered.
void Receiver::Start(int fd, std::function<void()> onEnd) {
  std::lock_guard lock(stopMu_);
  if (started_ || stopped_) return;
  started_ = true;
  // Stored before Add, because the pool thread may call the handler as soon as fd is registered.
  onEnd_ = std::move(onEnd);
  reg_ = pool_->Add(fd, std::make_shared<handler>(this));
  dropsOK_ = reg_.dropsOK;
}

void Receiver::Stop() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  // Set even if Start never ran, which turns a later Start into a no-op.
  stopped_ = true;
  // Afterwards no call of the handler runs: the queue can be closed for good.
  if (started_) pool_->Remove(reg_);
  // May be the second call when the socket had already ended on its own; done_ simply stays true.
  finish();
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

// The queue is ended before done_ is set, so whoever wakes from WaitDone finds it closed.
void Receiver::finish() {
  out_.End();
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

void Receiver::onBatch(const pool::Batch& b) {
  // The batch carries a running total, so it replaces the stored value instead of being added. A
  // negative value means no reading and keeps the last one.
  if (b.drops >= 0) drops_.store(static_cast<uint64_t>(b.drops), std::memory_order_relaxed);
  if (b.lens.empty()) return;
  meter_.RecordBatch(b.lens, b.at);
  for (size_t i = 0; i < b.lens.size(); i++) {
    // Each datagram gets a block of its own, so a chunk can outlive the batch's memory.
    batch_.push_back(Chunk{Buffer::Copy({b.data[i], b.lens[i]}), b.at[i], false});
  }
  // One hand-off per batch; what the queue cannot take is dropped, already counted by the meter.
  out_.Push(batch_);
}

std::string ConfigureRcvBuf(int fd, int64_t requested) {
  if (requested <= 0) return "";
  // The option takes an int, so larger requests are clamped instead of wrapping to a negative
  // size.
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

// Converts from network byte order; a family other than IPv4 or IPv6 gives 0.
int Addr::port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

namespace {

// Splits without resolving: "[::1]:5000" gives "::1" and "5000". A bare "::1:5000" is refused,
// because its last colon could belong to the address. The port text is not checked here and may be
// empty.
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
  // The whole text must be a number, so an empty port, "80x" and "70000" all fail, while 0 is
  // accepted.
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
  // Takes the first result of the lookup and copies it out before the list is freed.
  std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  // The lookup was given no service name, so the port has to be filled in here.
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
