// Senders: one connection that re-emits a stream's transport stream, unchanged, to a UDP or SRT
// destination, cut into datagrams or messages of the destination's packet size.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "monitor/tap.h"
#include "rate/window.h"
#include "relay/url.h"

namespace sw::relay {

// A run of refusals ends when none came for this long; an SRT peer whose stack stopped sending
// for this long is given up.
constexpr Duration kRefusalGap = 3 * kSecond;
constexpr Duration kStuckAfter = 3 * kSecond;
// The bit rate is sampled every second over about four seconds.
constexpr Duration kRateTick = kSecond;
constexpr Duration kRateWindow = 4 * kSecond;

// Datagrams a connected UDP socket reports refused (an ICMP port-unreachable answered an earlier
// one). Not locked: its owner serialises access.
class Refusals {
 public:
  void Note(Time now);
  uint64_t Count() const { return n_; }
  // Start of the current run of refusals while the last one is at most 3 s old; zero otherwise
  // (a destination that stopped refusing reads as receiving again).
  Time Since(Time now) const;

 private:
  uint64_t n_ = 0;
  Time since_;
  Time last_;
};

// Whether an SRT stack that refuses messages has stopped sending altogether. Not locked.
class StuckRule {
 public:
  // A refused message, with the stack's accumulated sent-packet count: true once the count has
  // not moved for 3 s (the connection is then given up).
  bool Refused(uint64_t sentPackets, Time now);
  void Accepted() { stuck_ = Time(); }

 private:
  uint64_t lastSent_ = 0;
  Time stuck_;
};

struct SenderStatus {
  uint64_t Sent = 0;
  uint64_t Refused = 0;
  Time RefusedSince;
  double Bps = 0;
  uint64_t Dropped = 0;
};

// One connection: created connected, running until its context ends, its queue closes or a
// write fails. Stop may be called at any time and more than once.
class Sender {
 public:
  static Result<std::shared_ptr<Sender>> Start(const Context& ctx,
                                               std::shared_ptr<monitor::TapQueue> queue,
                                               const std::string& passphrase, const Dest& dest);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  SenderStatus Status(Time now) const;
  SenderStatus Status() const { return Status(Time::Now()); }
  void Stop();
  // Blocks until the sender has ended.
  void Wait();
  bool Done() const { return done_.load(); }
  // Why it ended (empty while running, or when it was stopped or its queue closed).
  std::optional<Error> Err() const;

  class conn;  // the UDP socket or the SRT connection

 private:
  Sender(const Context& ctx, std::shared_ptr<monitor::TapQueue> q, Dest dest,
         std::unique_ptr<conn> c);
  void run();
  Result<void> emit(const source::Buffer& chunk);
  void sample(Time now);

  const Dest dest_;
  Context ctx_;
  std::shared_ptr<monitor::TapQueue> src_;
  std::unique_ptr<conn> conn_;
  std::vector<uint8_t> buf_;  // bytes that do not yet fill a datagram (writer task only)
  std::vector<std::span<const uint8_t>> msgs_;  // the datagrams of one chunk (writer task only)

  mutable std::mutex mu_;
  Refusals refusals_;
  uint64_t sent_ = 0;
  rate::Window rate_{kRateWindow};
  double bps_ = 0;
  std::optional<Error> err_;

  std::once_flag stopOnce_;
  std::atomic<bool> done_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::thread task_;
};

}  // namespace sw::relay
