// Live copies of a stream's transport stream for other services (relay, media tools, raw stream,
// captures). Each tap has a bounded queue of its own that drops rather than blocks, so a slow
// consumer never slows reception.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/time.h"
#include "monitor/snapshot.h"
#include "source/buffer.h"

namespace sw::monitor {

// Most bytes a tap keeps queued for its consumer; beyond it chunks are dropped and counted.
constexpr size_t kTapQueueLimit = 4 * 1024 * 1024;

// What a consumer reads: the chunks as received (shared, read-only); closed when the tap ends.
using TapQueue = Chan<source::Buffer>;

struct TapSubscription {
  std::shared_ptr<TapQueue> Out;
  // Removes the tap and closes Out; harmless to call again.
  std::function<void()> Cancel;
};

// A consumer fed on the stream's receive thread itself, with no queue and no hand-over: Write
// gets every chunk, Flush ends each batch of them. Neither may wait (a relay sends without
// blocking and drops what the socket will not take).
class DirectTap {
 public:
  virtual ~DirectTap() = default;
  virtual void Write(const source::Buffer& chunk) = 0;
  virtual void Flush() = 0;
  // The stream's reader ended: nothing more comes.
  virtual void Closed() = 0;
};

// A runner's set of taps.
class TapSet {
 public:
  TapSet();
  ~TapSet();
  TapSet(const TapSet&) = delete;
  TapSet& operator=(const TapSet&) = delete;

  // Creates a tap and starts its pump task.
  TapSubscription Tap();
  // Adds a direct tap; the function returned removes it (harmless to call again). When it
  // returns, no call of the tap is running or will come.
  std::function<void()> Direct(std::shared_ptr<DirectTap> d);
  // Pushes one chunk to every tap (the reader task); full taps drop it and it is counted.
  void Fanout(const source::Buffer& chunk);
  // Ends a batch of chunks for the direct taps.
  void Flush();
  // Stops every tap: their queues close (the reader ended).
  void CloseAll();
  TapStats Stats() const;
  // Bytes waiting in the taps' queues (for tests).
  size_t QueuedBytes() const;

  class tap;  // one subscription, defined in tap.cpp
  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// How a TS ring is sized: by time at the stream's measured rate, within bounds. The ring is
// allocated when the first byte arrives, grows or shrinks as the rate changes, and is freed when
// the stream has been idle for Idle.
struct RingPolicy {
  Duration Hold{};  // time the ring holds at the measured rate; 0 = always Max bytes
  size_t Min = 0;   // bytes, at least
  size_t Max = 0;   // bytes, at most
  Duration Idle{};  // freed after this long without data; 0 = never
};

// The most recent bytes of a stream, so that a consumer can start with the immediate past. The
// ring remembers when its bytes arrived (every quarter of a second), so that a consumer can
// start at an instant.
class TSRing {
 public:
  // A ring of exactly size bytes.
  explicit TSRing(size_t size);
  explicit TSRing(RingPolicy p);
  // at: the chunk's arrival time (zero: now).
  void Write(std::span<const uint8_t> chunk, Time at = Time());
  // A copy, oldest first. It may begin in the middle of a packet.
  std::vector<uint8_t> Snapshot() const;
  // The bytes that arrived from `from` on (from the last time mark at or before it, so a little
  // earlier); the whole ring when it does not reach back that far.
  std::vector<uint8_t> SnapshotSince(Time from) const;
  // Frees the buffer of a ring that has received nothing for the policy's Idle.
  void Trim(Time now);
  // Bytes allocated now.
  size_t Capacity() const;
  // The size for a rate in bytes per second: Hold of it, within Min and Max.
  static size_t SizeFor(double bytesPerSec, const RingPolicy& p);

 private:
  size_t lenLocked() const { return full_ ? cap_ : w_; }
  void copyOutLocked(size_t skip, std::vector<uint8_t>& out) const;
  void resizeLocked(size_t size);
  void measureLocked(Time at, size_t n);

  // The ring's bytes are pages mapped for it alone: freed or resized, they go back to the system
  // at once instead of waiting in the allocator's free lists (a thousand rings, each sized once
  // at 256 KiB and again at its stream's rate, would otherwise leave a quarter of a gigabyte
  // behind).
  struct Unmap {
    size_t size = 0;
    void operator()(uint8_t* p) const;
  };
  using Pages = std::unique_ptr<uint8_t, Unmap>;
  static Pages mapPages(size_t size);

  const RingPolicy p_;
  mutable std::mutex mu_;
  Pages buf_{nullptr, Unmap{}};
  size_t cap_ = 0;
  size_t w_ = 0;
  bool full_ = false;
  uint64_t total_ = 0;  // bytes ever written: the offsets of the marks
  std::deque<std::pair<Time, uint64_t>> marks_;
  Time lastAt_;
  // Rate measurement: bytes of the current second, and the last whole second's rate.
  Time winAt_;
  uint64_t winBytes_ = 0;
  double prevRate_ = 0;
};

}  // namespace sw::monitor
