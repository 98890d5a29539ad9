// Unicast UDP source: MPEG-TS carried directly in datagrams sent to an address of this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "source/dgram/receiver.h"
#include "source/source.h"

namespace sw::source::udp {

struct Options {
  std::string Address;  // host:port to bind; empty host = all addresses
  int64_t RcvBuf = 0;   // requested receive buffer in bytes, 0 = system default
};

class Source final : public StreamSource, public RateWindowSetter {
 public:
  explicit Source(Options opts);
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Result<void> Open(const Context& ctx) override;
  std::shared_ptr<ChunkQueue> Chunks() override { return rx_.Chunks(); }
  Status State() const override;
  TransportStats Stats() override;
  Result<void> Close() override;
  void SetRateWindow(Duration d) override { rx_.SetRateWindow(d); }

 private:
  const Options opts_;
  dgram::Receiver rx_;
  mutable std::mutex mu_;
  int fd_ = -1;
  Status status_;
  bool closed_ = false;
  std::thread watcher_;
};

}  // namespace sw::source::udp
