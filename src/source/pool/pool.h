// The receive pool: a fixed number of threads, each owning an epoll set of datagram sockets. A
// thread drains its ready sockets round-robin, at most one recvmmsg batch per socket per turn so
// that a busy stream cannot starve a quiet one, stamps every datagram with the kernel's arrival
// time, follows the kernel's drop counter, and hands the batch to the socket's handler on the
// same thread. Idle sockets cost a registration and nothing else.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace sw::source::pool {

// Longer datagrams are truncated to this size.
constexpr size_t kMaxDatagram = 9216;
// Datagrams taken from one socket per turn (one recvmmsg).
constexpr size_t kBatch = 32;

// The datagrams of one receive, in arrival order. The bytes live in the pool thread's buffers
// and are valid only during the call.
struct Batch {
  std::span<const uint8_t* const> data;
  std::span<const uint32_t> lens;  // zero-length datagrams are left out
  std::span<const Time> at;        // kernel arrival stamps
  int64_t drops = -1;              // the kernel's cumulative drop count, -1 when none came
};

// The owner of a registered socket. Its calls come from the pool thread that owns the socket,
// one at a time, and never after Remove has returned.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnBatch(const Batch& b) = 0;
  // The socket ended on its own (shut down, or a receive error, given in err); it is no longer
  // polled. Called at most once.
  virtual void OnEnd(std::optional<Error> err) = 0;
};

struct Registration {
  size_t worker = 0;
  uint64_t id = 0;       // 0: not registered
  bool dropsOK = false;  // the kernel reports drops for this socket
};

class Pool {
 public:
  // threads: 0 = one per core.
  explicit Pool(size_t threads = 0);
  // Stops the threads; handlers still registered are dropped without a call.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t Threads() const { return workers_.size(); }

  // Asks the kernel for drop counts and arrival stamps on fd and polls it on the least-loaded
  // thread (recent bytes, then sockets). The socket stays the caller's; close it after Remove.
  Registration Add(int fd, std::shared_ptr<Handler> h);
  // Stops polling the socket. When it returns, no call of its handler is running or will come;
  // from the handler's own thread it returns at once (the running call finishes normally).
  void Remove(const Registration& r);

  // Sockets registered per thread (for tests and the load figures).
  std::vector<size_t> Sockets() const;

 private:
  struct Entry {
    std::shared_ptr<Handler> h;
    int fd = -1;
  };
  struct Worker {
    int ep = -1;
    int wake = -1;  // eventfd, registered with id 0
    std::thread thread;
    std::thread::id tid;
    mutable std::mutex mu;
    std::condition_variable idle;  // busy went back to 0
    std::unordered_map<uint64_t, Entry> entries;
    uint64_t busy = 0;  // id whose handler is running
    std::atomic<uint64_t> bytes{0};
    // Load bookkeeping under the pool's lock.
    uint64_t prevBytes = 0;
    double rate = 0;  // bytes per second, recent
  };

  struct Scratch;
  void loop(Worker& w);
  // Drains up to one batch of the socket; returns the datagrams read.
  int serve(Worker& w, uint64_t id, uint32_t events, Scratch& s);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<uint64_t> nextID_{1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // load bookkeeping
  MonoTime loadAt_{};
};

// The process's pool, built with SetDefaultThreads' count on first use.
std::shared_ptr<Pool> Default();
// Thread count of the default pool (0 = one per core); effective only before its first use.
void SetDefaultThreads(size_t n);

}  // namespace sw::source::pool
