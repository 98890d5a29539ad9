/*
 * Runs the shutdown handshake between a closing thread and the source's task: closeOnce cancels
 * the context and waits on a latch that finish, called by the task, counts down.
 */
#include "source/reconnect.h"

namespace sw::source {

Status Reconnecting::State() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Reconnecting::finish() {
  {
    std::lock_guard lock(mu_);
    if (status_.State != ConnState::Closed) status_ = Status{ConnState::Closed, "cerrado", {}};
  }
  chunks_->Close();
  done_.count_down();
}

Result<void> Reconnecting::closeOnce(const std::function<void()>& locked,
                                     const std::function<void()>& released) {
  bool wait;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    if (locked) locked();
    // Copied here because the wait must run unlocked: finish takes mu_ before it counts down.
    wait = started_;
  }
  ctx_.Cancel();
  if (released) released();
  if (wait) {
    done_.wait();
  } else {
    chunks_->Close();
  }
  return Ok();
}

void Reconnecting::stopTask() {
  (void)Close();
  if (task_.joinable()) task_.join();
}

}  // namespace sw::source
