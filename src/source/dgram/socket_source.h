// What the UDP and multicast sources share once their socket is open: the receiver, the state,
// the statistics, closing (once, from any thread) when the context is cancelled or on demand.
// No thread of its own: the socket is polled by the receive pool.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "source/dgram/receiver.h"
#include "source/source.h"

namespace sw::source::dgram {

class SocketSource : public StreamSource,
                     public RateWindowSetter,
                     public DirectSource,
                     public SettlingStats {
 public:
  ~SocketSource() override;
  SocketSource(const SocketSource&) = delete;
  SocketSource& operator=(const SocketSource&) = delete;

  std::shared_ptr<ChunkQueue> Chunks() override { return rx_.Chunks(); }
  Status State() const override;
  uint64_t StateVersion() const override { return stateVersion_.load(std::memory_order_acquire); }
  TransportStats Stats() override;
  Result<void> Close() override;
  void SetRateWindow(Duration d) override { rx_.SetRateWindow(d); }
  // The kernel's drop counter moves only with received batches, which the meter counts.
  bool StatsSettled() override { return rx_.meter().Settled(); }
  void CatchUpIdle(Time at) override { rx_.meter().CatchUpIdle(at); }
  void Attach(Consume consume, std::function<void()> end) override {
    rx_.Attach(std::move(consume), std::move(end));
  }

 protected:
  // closedText is the detail of the closed state.
  explicit SocketSource(std::string closedText) : closedText_(std::move(closedText)) {}

  // Hands the bound socket over, connected with detail, and starts receiving. release runs
  // before the socket is closed (leaving a group, say). False when the source was closed first:
  // the socket is then already released and closed.
  bool Start(const Context& ctx, int fd, std::string detail, std::function<void(int)> release = {});

 private:
  void setStatus(Status st);  // under mu_

  // First, on the cache line of the object's start: an idle snapshot reads nothing else of it.
  std::atomic<uint64_t> stateVersion_{1};  // moved, under mu_, with every change of status_
  const std::string closedText_;
  Receiver rx_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::function<void(int)> release_;
  Status status_;
  bool closed_ = false;
  Context::CallbackHandle onCancel_;
};

}  // namespace sw::source::dgram
