// Loopback socket helpers: a datagram sender (unicast or multicast out of a chosen local
// address) and a private network namespace for the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace sw::testing {

// Polls cond every few milliseconds until it holds or d elapses; returns its last value.
template <class F>
bool WaitUntil(F cond, Duration d = 10 * kSecond) {
  MonoTime end = MonoNow() + d;
  while (!cond()) {
    if (MonoNow() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class UDPSender {
 public:
  // Sends to host:port. A non-empty mcastIf names the local IPv4 address multicast leaves from
  // (IP_MULTICAST_IF), e.g. "127.0.0.1"; bindAddr picks the sender's own address.
  UDPSender(const std::string& host, int port, const std::string& mcastIf = "",
            const std::string& bindAddr = "");
  ~UDPSender();
  UDPSender(const UDPSender&) = delete;
  UDPSender& operator=(const UDPSender&) = delete;

  bool Send(std::span<const uint8_t> data);
  bool Send(const std::vector<uint8_t>& data) { return Send(std::span<const uint8_t>(data)); }
  bool Send(const std::string& data);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::vector<uint8_t> addr_;
};

// Moves the calling thread into a fresh network namespace with lo up and 224.0.0.0/4 routed to
// lo, so multicast joins never reach a real network; the thread returns to its namespace when
// this is destroyed (sockets made meanwhile stay in the private one). Enter returns null where
// namespaces are not available (not root, seccomp, ...).
class PrivateNetns {
 public:
  static std::unique_ptr<PrivateNetns> Enter();
  ~PrivateNetns();
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;

  // Runs a command (argv, no shell) inside the namespace; returns its exit status.
  int Run(const std::vector<std::string>& argv);

 private:
  explicit PrivateNetns(int orig) : orig_(orig) {}
  int orig_ = -1;
};

// A TS-like datagram of n bytes whose first byte is 0x47 and whose bytes carry seq.
std::vector<uint8_t> Datagram(size_t n, uint32_t seq);

}  // namespace sw::testing
