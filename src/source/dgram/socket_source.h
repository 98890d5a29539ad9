// What the UDP and multicast sources share once their socket is open: the receiver, the state,
// the statistics, closing (once, from any thread) and the watcher that closes the source when its
// context is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "source/dgram/receiver.h"
#include "source/source.h"

namespace sw::source::dgram {

class SocketSource : public StreamSource, public RateWindowSetter {
 public:
  ~SocketSource() override;
  SocketSource(const SocketSource&) = delete;
  SocketSource& operator=(const SocketSource&) = delete;

  std::shared_ptr<ChunkQueue> Chunks() override { return rx_.Chunks(); }
  Status State() const override;
  TransportStats Stats() override;
  Result<void> Close() override;
  void SetRateWindow(Duration d) override { rx_.SetRateWindow(d); }

 protected:
  // closedText is the detail of the closed state.
  explicit SocketSource(std::string closedText) : closedText_(std::move(closedText)) {}

  // Hands the bound socket over, connected with detail, and starts receiving. release runs
  // before the socket is closed (leaving a group, say). False when the source was closed first:
  // the socket is then already released and closed.
  bool Start(const Context& ctx, int fd, std::string detail, std::function<void(int)> release = {});

 private:
  const std::string closedText_;
  Receiver rx_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::function<void(int)> release_;
  Status status_;
  bool closed_ = false;
  std::thread watcher_;
};

}  // namespace sw::source::dgram
