#include "source/dgram/socket_source.h"

#include <unistd.h>

namespace sw::source::dgram {

SocketSource::~SocketSource() {
  (void)Close();
  if (watcher_.joinable()) watcher_.join();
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
    status_ = Status{ConnState::Connected, std::move(detail), std::nullopt};
  }
  rx_.Start(fd);
  watcher_ = std::thread([this, ctx] {
    if (!rx_.WaitDone(ctx)) (void)SocketSource::Close();
    std::lock_guard lock(mu_);
    if (status_.State != ConnState::Closed) {
      status_ = Status{ConnState::Closed, "socket cerrado", {}};
    }
  });
  return true;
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
    status_ = Status{ConnState::Closed, closedText_, {}};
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
