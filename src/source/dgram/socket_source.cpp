#include "source/dgram/socket_source.h"

#include <unistd.h>

namespace sw::source::dgram {

SocketSource::~SocketSource() {
  onCancel_.reset();  // waits for a Close it may be running
  (void)Close();
}

bool SocketSource::Start(const Context& ctx, int fd, std::string detail,
                         std::function<void(int)> release) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (release) release(fd);
      ::close(fd);
      return false;
    }
    fd_ = fd;
    release_ = std::move(release);
    setStatus(Status{ConnState::Connected, std::move(detail), std::nullopt});
  }
  // A socket that fails on its own closes the source's state; the source is released by Close.
  rx_.Start(fd, [this] {
    std::lock_guard lock(mu_);
    if (status_.State != ConnState::Closed) {
      setStatus(Status{ConnState::Closed, "socket cerrado", {}});
    }
  });
  onCancel_ = ctx.OnCancel([this] { (void)SocketSource::Close(); });
  return true;
}

void SocketSource::setStatus(Status st) {
  status_ = std::move(st);
  stateVersion_.fetch_add(1, std::memory_order_release);
}

Status SocketSource::State() const {
  std::lock_guard lock(mu_);
  return status_;
}

TransportStats SocketSource::Stats() {
  TransportStats st;
  rx_.Fill(st, Time::Now());
  return st;
}

Result<void> SocketSource::Close() {
  int fd;
  std::function<void(int)> release;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    setStatus(Status{ConnState::Closed, closedText_, {}});
    fd = fd_;
    fd_ = -1;
    release = std::move(release_);
  }
  if (fd >= 0 && release) release(fd);
  rx_.Stop();
  if (fd >= 0) ::close(fd);
  return Ok();
}

}  // namespace sw::source::dgram
