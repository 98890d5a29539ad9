// The datagram receiver shared by the UDP and multicast sources: the socket is polled by the
// receive pool, which takes datagrams in batches; the receiver counts them in a Meter, follows the
// kernel's drop counter and hands them on as chunks (to the queue, or straight to the attached
// consumer) without ever waiting for the consumer.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "source/pool/pool.h"
#include "source/source.h"

namespace sw::source::dgram {

// Longer datagrams are truncated to this size.
constexpr size_t kMaxDatagram = pool::kMaxDatagram;
// Datagrams taken from the kernel per system call.
constexpr size_t kBatch = pool::kBatch;

class Receiver {
 public:
  // rx: the receive pool (nullptr: the process's default pool).
  explicit Receiver(size_t queueCap = kChunkQueueCap, std::shared_ptr<pool::Pool> rx = nullptr);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Asks the kernel to report receive-queue overflows and registers fd with the pool. The socket
  // stays owned by the caller, who closes it only after Stop. onEnd runs once, on the pool's
  // thread, if the socket ends on its own (shut down or failed).
  void Start(int fd, std::function<void()> onEnd = {});
  // Stops receiving; when it returns no datagram is being handed on any more. Idempotent; never
  // call it from the consumer.
  void Stop();

  std::shared_ptr<ChunkQueue> Chunks() const { return out_.Chunks(); }
  // See DirectSource::Attach.
  void Attach(DirectSource::Consume consume, std::function<void()> end) {
    out_.Attach(std::move(consume), std::move(end));
  }
  // True once receiving has ended (the queue is then closed).
  bool Done() const;
  // Waits until receiving ends or ctx is cancelled; true when it ended.
  bool WaitDone(const Context& ctx);

  void SetRateWindow(Duration d) { meter_.SetRateWindow(d); }
  Meter& meter() { return meter_; }
  uint64_t Drops() const { return drops_.load(std::memory_order_relaxed); }
  bool DropsSupported() const { return dropsOK_.load(std::memory_order_relaxed); }

  // The meter's statistics at now plus the kernel drop counter.
  void Fill(TransportStats& st, Time now);

 private:
  class handler;
  void onBatch(const pool::Batch& b);
  void finish();

  std::shared_ptr<pool::Pool> pool_;
  Delivery out_;
  // Read with the meter's figures by every snapshot: kept beside the meter's first cache line.
  std::atomic<uint64_t> drops_{0};
  std::atomic<bool> dropsOK_{false};
  Meter meter_;
  std::vector<Chunk> batch_;  // reused on the pool thread

  std::mutex stopMu_;  // serialises Start and Stop
  pool::Registration reg_;
  bool started_ = false;
  bool stopped_ = false;
  std::function<void()> onEnd_;

  mutable std::mutex doneMu_;
  std::condition_variable_any doneCv_;
  bool done_ = false;
};

// Sets SO_RCVBUF to the requested size and describes the outcome for the detail text: "" for the
// default, " (rcvbuf N)" with the effective size, plus a warning when the kernel capped it.
std::string ConfigureRcvBuf(int fd, int64_t requested);

// Keeps a socket from receiving multicast groups joined by other sockets (errors ignored).
void DisableMulticastAll(int fd);

// A resolved socket address.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  int port() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// Resolves "host:port" (host may be empty for all IPv4 addresses, an IPv6 literal in brackets, or
// a name). ipv4Only restricts names and literals to IPv4.
Result<Addr> ResolveUDP(std::string_view address, bool ipv4Only = false);

// "host:port" of a socket address ("[v6]:port" for IPv6).
std::string FormatAddr(const sockaddr* sa);
// The socket's local address as "host:port".
std::string LocalAddr(int fd);

// An error carrying the system's text for errno value e.
Error ErrnoError(int e);

}  // namespace sw::source::dgram
