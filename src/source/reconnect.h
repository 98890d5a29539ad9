#pragma once

// The lifecycle shared by the sources whose own task connects, and connects again after a loss
// (SRT, HLS): the status that task reports, its context, the queue of chunks it fills, and the
// close that happens once and waits for the task to finish, and the meter of what it receives.

#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "source/source.h"

namespace sw::source {

class Reconnecting : public StreamSource, public RateWindowSetter {
 public:
  std::shared_ptr<ChunkQueue> Chunks() override { return chunks_; }
  Status State() const override;
  void SetRateWindow(Duration d) override { meter_.SetRateWindow(d); }

 protected:
  explicit Reconnecting(size_t queueCap) : chunks_(std::make_shared<ChunkQueue>(queueCap)) {}
  ~Reconnecting() override = default;

  // The task's last act: the status says closed, the queue closes, Close may return.
  void finish();
  // Once: under the lock marks the source closed and runs locked (which takes what must be
  // released); then cancels the context, runs released, and waits for the task (or closes the
  // queue when no task started). Later calls return at once.
  Result<void> closeOnce(const std::function<void()>& locked,
                         const std::function<void()>& released);
  // For the destructor of the source, before its own members go: closes and joins the task.
  void stopTask();

  std::shared_ptr<ChunkQueue> chunks_;
  mutable Meter meter_;
  Context ctx_ = Context::Background();

  mutable std::mutex mu_;
  Status status_;
  bool closed_ = false;
  bool started_ = false;  // task_ runs and ends with finish()

  std::latch done_{1};
  std::thread task_;
};

}  // namespace sw::source
