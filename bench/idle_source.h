// A source that never delivers: runners built on it for benchmarks are fed by hand.
#pragma once

#include <memory>

#include "source/source.h"

namespace swbench {

class IdleSource : public sw::source::StreamSource {
 public:
  sw::Result<void> Open(const sw::Context&) override { return sw::Ok(); }
  std::shared_ptr<sw::source::ChunkQueue> Chunks() override { return q_; }
  sw::source::Status State() const override { return {}; }
  sw::source::TransportStats Stats() override { return {}; }
  sw::Result<void> Close() override {
    q_->Close();
    return sw::Ok();
  }

 private:
  std::shared_ptr<sw::source::ChunkQueue> q_ = std::make_shared<sw::source::ChunkQueue>(1);
};

}  // namespace swbench
