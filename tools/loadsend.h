// Paced load sender: N synthetic TS streams at R Mbit/s each to consecutive UDP ports, sent with
// sendmmsg and paced evenly on a fine tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/time.h"

namespace sw::tools {

struct LoadOptions {
  std::string Host = "127.0.0.1";
  int BasePort = 5000;
  int Streams = 1;
  double Mbps = 10;  // per stream, counting the 1316-byte TS payload
  bool RTP = false;
  Duration Tick = 250 * kMicrosecond;
  std::string MulticastIf;  // local IPv4 address for IP_MULTICAST_IF, empty for none
};

class LoadSender {
 public:
  LoadSender() = default;
  ~LoadSender() { Stop(); }
  LoadSender(const LoadSender&) = delete;
  LoadSender& operator=(const LoadSender&) = delete;

  Result<void> Start(const LoadOptions& o);
  void Stop();
  // Datagrams handed to the kernel, and those it refused.
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  // CPU time the sending thread used, known once it has stopped.
  Duration CPUTime() const { return Duration(cpuNs_.load(std::memory_order_relaxed)); }

 private:
  void run(LoadOptions o, int fd);

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<int64_t> cpuNs_{0};
  std::thread thread_;
  int fd_ = -1;
};

}  // namespace sw::tools
