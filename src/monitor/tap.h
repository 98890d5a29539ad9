// Live copies of a stream's transport stream for other services (relay, media tools, raw stream,
// captures). Each tap has a bounded queue of its own that drops rather than blocks, so a slow
// consumer never slows reception.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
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

// A runner's set of taps.
class TapSet {
 public:
  TapSet();
  ~TapSet();
  TapSet(const TapSet&) = delete;
  TapSet& operator=(const TapSet&) = delete;

  // Creates a tap and starts its pump task.
  TapSubscription Tap();
  // Pushes one chunk to every tap (the reader task); full taps drop it and it is counted.
  void Fanout(const source::Buffer& chunk);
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

// The most recent bytes of a stream, so that a consumer can start with the immediate past.
class TSRing {
 public:
  explicit TSRing(size_t size);
  void Write(std::span<const uint8_t> chunk);
  // A copy, oldest first. It may begin in the middle of a packet.
  std::vector<uint8_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> buf_;
  size_t w_ = 0;
  bool full_ = false;
};

}  // namespace sw::monitor
