/*
 * Carries snapshots and removals from sender threads to one loop that updates the model and paints
 * it. Senders queue in pending_ under mu_, and write to an eventfd only if the loop has declared
 * itself idle through armed_. The loop polls that descriptor along with the screen's and moves the
 * queue to a local list before using it, so mu_ is not held while painting. When the loop ends,
 * Run calls Close, after which posts are dropped.
 */
#include "ui/tui/program.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace sw::ui::tui {

Program::Program() { wakeFD_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Program::~Program() {
  Close();
  if (wakeFD_ >= 0) ::close(wakeFD_);
}

std::shared_ptr<Program> New() { return std::make_shared<Program>(); }

// The pointer refers to the caller's snapshot, not to the message's copy, so it stays valid when
// the message is moved.
void Program::Update(const monitor::Snapshot& s) { post(SnapshotMsg{s}, &s.SourceID); }

void Program::RemoveSource(const std::string& sourceID) { post(RemoveMsg{sourceID}, nullptr); }

void Program::post(Msg m, const std::string* snapID) {
  bool wakeLoop = false;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (snapID) {
      // Only the latest snapshot of a stream matters: the queue holds at most one per stream.
      if (auto it = pendingSnap_.find(*snapID); it != pendingSnap_.end()) {
        // No wake is needed: while anything is queued armed_ is false, and the loop already knows
        // it has work.
        pending_[it->second] = std::move(m);
        return;
      }
      pendingSnap_.emplace(*snapID, pending_.size());
    } else if (const auto* r = std::get_if<RemoveMsg>(&m)) {
      // A snapshot arriving after the removal comes after it.
      pendingSnap_.erase(r->id);
    }
    pending_.push_back(std::move(m));
    // Only the first message after the loop went idle sees true here, so a burst costs one write.
    wakeLoop = std::exchange(armed_, false);
  }
  if (wakeLoop) wake();
}

void Program::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    pending_.clear();
    pendingSnap_.clear();
  }
  wake();
}

void Program::wake() {
  if (wakeFD_ < 0) return;
  uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wakeFD_, &one, sizeof one);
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
  // Created once Open has succeeded, so every return from here on restores the terminal.
  struct Closer {
    Screen& s;
    ~Closer() { s.Close(); }
  } closer{screen};
  auto onCancel = ctx.OnCancel([this] { wake(); });

  Model model;
  model.Update(screen.Size());
  std::vector<Msg> msgs;
  // Both are cleared together, as the indices in pendingSnap_ mean nothing once pending_ is
  // emptied.
  auto takePending = [&] {
    std::lock_guard lock(mu_);
    for (auto& m : pending_) msgs.push_back(std::move(m));
    pending_.clear();
    pendingSnap_.clear();
  };
  takePending();
  for (auto& m : msgs) model.Update(std::move(m));
  screen.Paint(View(model));
  // Earliest time a new snapshot may be drawn.
  MonoTime nextFrame = MonoNow() + kFrameGap;

  std::vector<pollfd> fds;
  for (int fd : screen.FDs()) fds.push_back(pollfd{fd, POLLIN, 0});
  // Kept last: the hang-up check below stops one short of the end to leave it out.
  fds.push_back(pollfd{wakeFD_, POLLIN, 0});
  while (!ctx.Cancelled()) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      // Set under the lock post takes, so a message is either seen here or finds armed_ true and
      // wakes the poll; none slips between.
      armed_ = pending_.empty();
      if (!armed_) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout. An overdue
        // frame gives 0, because a negative timeout would wait without limit.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(nextFrame - MonoNow()).count();
        timeout = static_cast<int>(std::max<int64_t>(0, left));
      }
    }
    for (auto& p : fds) p.revents = 0;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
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
    // Keys and size changes are answered at once; snapshots wait for their frame.
    if (!msgs.empty() || MonoNow() >= nextFrame) takePending();
    bool changed = false;
    for (auto& m : msgs) {
      // Asked before Update, since it compares the message with the state about to be replaced.
      changed = changed || Changes(model, m);
      if (model.Update(std::move(m)) == Cmd::Quit) return Ok();
    }
    // nextFrame stays as it was, so a frame that was not drawn delays nothing.
    if (!changed) continue;
    screen.Paint(View(model));
    nextFrame = MonoNow() + kFrameGap;
  }
  return Ok();
}

}  // namespace sw::ui::tui
