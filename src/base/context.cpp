/*
 * Cancellation travels through std::stop_source: a child hangs a stop callback on its parent's
 * source, and a stop request also posts a semaphore on which Wait and SleepFor block. Whoever
 * takes the post puts it back, so one post releases all waiters in turn.
 */
#include "base/context.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <thread>

namespace sw {

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // Held weakly because the child owns this callback: a strong pointer would form a cycle. Under a
  // cancelled parent the callback runs at once.
  std::weak_ptr<State> weak = child;
  child->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::function<void()>([weak] {
        if (auto c = weak.lock()) c->source.request_stop();
      }));
  return Context(std::move(child));
}

void Context::Cancel() const { state_->source.request_stop(); }

Context::State::State() {
  sem_init(&cancelled, 0, 0);
  post = std::make_unique<std::stop_callback<std::function<void()>>>(
      source.get_token(), std::function<void()>([this] { sem_post(&cancelled); }));
}

Context::State::~State() {
  // Goes first: unregistering waits for a callback running on another thread, which still needs
  // the semaphore.
  post.reset();
  sem_destroy(&cancelled);
}

void Context::Wait() const {
  while (sem_wait(&state_->cancelled) != 0) {
  }
  sem_post(&state_->cancelled);
}

bool Context::SleepFor(Duration d) const {
  if (Cancelled()) return false;
  if (d <= Duration(0)) return true;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Carries the nanoseconds: 0.9 s plus d = 1.2 s gives ns = 1'100'000'000, so two seconds and
  // 100'000'000 ns.
  const int64_t ns = deadline.tv_nsec + d.count() % 1'000'000'000;
  deadline.tv_sec += static_cast<time_t>(d.count() / 1'000'000'000 + ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  for (;;) {
    if (sem_clockwait(&state_->cancelled, CLOCK_MONOTONIC, &deadline) == 0) {
      sem_post(&state_->cancelled);
      return false;
    }
    // An interrupted wait resumes with the same absolute deadline.
    if (errno != EINTR) return !Cancelled();
  }
}

Context::CallbackHandle Context::OnCancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(Token(), std::move(fn));
}

Context InstallSignalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Context ctx = Context::Background();
  std::thread([ctx, set] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
  }).detach();
  return ctx;
}

}  // namespace sw
