#include "ui/tui/program.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sw::ui::tui {

Program::Program() { wakeFD_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Program::~Program() {
  Close();
  if (wakeFD_ >= 0) ::close(wakeFD_);
}

std::shared_ptr<Program> New() { return std::make_shared<Program>(); }

void Program::Update(const monitor::Snapshot& s) { send(SnapshotMsg{s}); }

void Program::RemoveSource(const std::string& sourceID) { send(RemoveMsg{sourceID}); }

void Program::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  wake();
}

void Program::wake() {
  if (wakeFD_ < 0) return;
  uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wakeFD_, &one, sizeof one);
}

void Program::send(Msg m) {
  std::unique_lock lock(mu_);
  if (done_) return;
  uint64_t seq = ++sent_;
  pending_.push_back(std::move(m));
  lock.unlock();
  wake();
  lock.lock();
  cv_.wait(lock, [&] { return done_ || taken_ >= seq; });
}

Result<void> Program::Run(const Context& ctx) {
  auto screen = NewTerminalScreen();
  return Run(ctx, *screen);
}

Result<void> Program::Run(const Context& ctx, Screen& screen) {
  {
    std::lock_guard lock(mu_);
    if (started_ || done_) return Error("tui: el dashboard ya terminó");
    started_ = true;
  }
  Result<void> r = wakeFD_ < 0 ? Result<void>(Error("tui: eventfd falló")) : loop(ctx, screen);
  Close();
  return r;
}

Result<void> Program::loop(const Context& ctx, Screen& screen) {
  if (auto r = screen.Open(); !r) return r;
  struct Closer {
    Screen& s;
    ~Closer() { s.Close(); }
  } closer{screen};
  auto onCancel = ctx.OnCancel([this] { wake(); });

  Model model;
  model.Update(screen.Size());
  screen.Paint(View(model));

  std::vector<pollfd> fds;
  for (int fd : screen.FDs()) fds.push_back(pollfd{fd, POLLIN, 0});
  fds.push_back(pollfd{wakeFD_, POLLIN, 0});
  std::vector<Msg> msgs;
  while (!ctx.Cancelled()) {
    for (auto& p : fds) p.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return Errorf("tui: poll: {}", std::strerror(errno));
    }
    uint64_t count;
    while (::read(wakeFD_, &count, sizeof count) > 0) {
    }
    if (ctx.Cancelled()) break;
    // A terminal that hung up would wake the loop forever.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return Error("tui: la terminal se cerró");
      }
    }

    msgs.clear();
    screen.Read(msgs);
    {
      std::lock_guard lock(mu_);
      for (auto& m : pending_) msgs.push_back(std::move(m));
      pending_.clear();
      taken_ = sent_;
    }
    cv_.notify_all();
    if (msgs.empty()) continue;
    for (auto& m : msgs) {
      if (model.Update(std::move(m)) == Cmd::Quit) return Ok();
    }
    screen.Paint(View(model));
  }
  return Ok();
}

}  // namespace sw::ui::tui
