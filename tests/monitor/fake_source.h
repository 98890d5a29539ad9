// A StreamSource driven by the test: chunks are pushed by hand, state and statistics are set.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "source/source.h"

namespace sw::monitor::testing {

class FakeSource : public source::StreamSource {
 public:
  explicit FakeSource(std::string openErr = "") : openErr_(std::move(openErr)) {}

  Result<void> Open(const Context&) override {
    opened++;
    if (!openErr_.empty()) return Error(openErr_);
    std::lock_guard lock(mu_);
    status_ = {source::ConnState::Connected, "escuchando", std::nullopt};
    return Ok();
  }
  std::shared_ptr<source::ChunkQueue> Chunks() override { return q_; }
  source::Status State() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Counts state changes (as the socket sources do) once CountState is called; 0 before.
  uint64_t StateVersion() const override {
    return counts_.load() ? version_.load(std::memory_order_acquire) : 0;
  }
  void CountState() { counts_ = true; }
  source::TransportStats Stats() override {
    std::lock_guard lock(mu_);
    return stats_;
  }
  Result<void> Close() override {
    closed++;
    q_->Close();
    return Ok();
  }

  // Queues data as one chunk received now.
  void Push(std::string_view data, Time at = Time::Now()) {
    {
      std::lock_guard lock(mu_);
      stats_.LastPacketAt = at;
      stats_.PacketsReceived++;
    }
    q_->TrySend(source::Chunk{source::Buffer::Copy(data), at, false});
  }
  void SetStatus(source::Status s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
    version_.fetch_add(1, std::memory_order_release);
  }

  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

 private:
  std::string openErr_;
  std::shared_ptr<source::ChunkQueue> q_ = std::make_shared<source::ChunkQueue>(512);
  mutable std::mutex mu_;
  source::Status status_;
  std::atomic<uint64_t> version_{1};
  std::atomic<bool> counts_{false};
  source::TransportStats stats_;
};

}  // namespace sw::monitor::testing
