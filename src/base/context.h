// Cancellable contexts with children. The run context is cancelled by SIGINT/SIGTERM; every
// stream context is its child; cancelling a parent cancels all its descendants.
#pragma once

#include <semaphore.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/time.h"

namespace sw {

class Context {
 public:
  // A root context that is cancelled only through Cancel().
  static Context Background();

  // A child: cancelled when this context is cancelled or when the child's own Cancel() is called.
  Context Child() const;

  void Cancel() const;
  bool Cancelled() const { return state_->source.stop_requested(); }
  std::stop_token Token() const { return state_->source.get_token(); }

  // Blocks until cancelled.
  void Wait() const;
  // Sleeps for d; returns false when the context was cancelled first (or already was).
  bool SleepFor(Duration d) const;
  // Waits on cv under lock until pred() is true, the context is cancelled or d elapses. Returns
  // pred()'s final value, like std::condition_variable_any::wait_for with a stop token.
  template <class Lock, class Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, Duration d, Pred pred) const {
    return cv.wait_for(lock, Token(), d, std::move(pred));
  }
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }

  // Registers fn to run once when the context is cancelled (at once if it already is). The
  // callback is unregistered when the returned handle is destroyed.
  using CallbackHandle = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn) const;

  bool operator==(const Context& o) const { return state_ == o.state_; }

 private:
  struct State {
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    std::stop_source source;
    // Posted once on cancellation; each sleeper that takes it posts it again for the next. A
    // semaphore wait is one system call and leaves no lock behind to release, which matters
    // with hundreds of streams ticking.
    sem_t cancelled;
    CallbackHandle post;            // posts cancelled
    std::shared_ptr<State> parent;  // keeps the parent alive while the child is
    CallbackHandle link;            // propagates the parent's cancellation
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The run context of the process: cancelled on the first SIGINT or SIGTERM, which a dedicated
// thread receives with sigwait (the signals are blocked in every thread). Call once, early in
// main, before any other thread starts.
Context InstallSignalContext();

}  // namespace sw
