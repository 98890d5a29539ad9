#include "source/udp/udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace sw::source::udp {

Source::Source(Options opts) : opts_(std::move(opts)) {}

Source::~Source() {
  (void)Close();
  if (watcher_.joinable()) watcher_.join();
}

Result<void> Source::Open(const Context& ctx) {
  auto addr = dgram::ResolveUDP(opts_.Address);
  if (!addr.ok()) return Errorf("udp: dirección {}: {}", Quote(opts_.Address), addr.error());
  int fd = ::socket(addr->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("udp: bind {}: {}", opts_.Address, dgram::ErrnoError(errno));
  if (::bind(fd, addr->sa(), addr->len) != 0) {
    Error cause = dgram::ErrnoError(errno);
    ::close(fd);
    return Errorf("udp: bind {}: {}", opts_.Address, cause);
  }
  dgram::DisableMulticastAll(fd);
  std::string detail = "bound " + dgram::LocalAddr(fd) + dgram::ConfigureRcvBuf(fd, opts_.RcvBuf);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      ::close(fd);
      return Error("udp: fuente cerrada");
    }
    fd_ = fd;
    status_ = Status{ConnState::Connected, std::move(detail), std::nullopt};
  }
  rx_.Start(fd);
  watcher_ = std::thread([this, ctx] {
    if (!rx_.WaitDone(ctx)) (void)Close();
    std::lock_guard lock(mu_);
    if (status_.State != ConnState::Closed)
      status_ = Status{ConnState::Closed, "socket cerrado", {}};
  });
  return Ok();
}

Status Source::State() const {
  std::lock_guard lock(mu_);
  return status_;
}

TransportStats Source::Stats() {
  TransportStats st;
  rx_.Fill(st, Time::Now());
  return st;
}

Result<void> Source::Close() {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    status_ = Status{ConnState::Closed, "socket cerrado", {}};
    fd = fd_;
    fd_ = -1;
  }
  rx_.Stop();
  if (fd >= 0) ::close(fd);
  return Ok();
}

}  // namespace sw::source::udp
