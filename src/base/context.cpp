#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace sw {

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::weak_ptr<State> weak = child;
  child->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::function<void()>([weak] {
        if (auto c = weak.lock()) c->source.request_stop();
      }));
  return Context(std::move(child));
}

void Context::Cancel() const { state_->source.request_stop(); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, Token(), [] { return false; });
}

bool Context::SleepFor(Duration d) const {
  if (Cancelled()) return false;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, Token(), d, [] { return false; });
  return !Cancelled();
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
