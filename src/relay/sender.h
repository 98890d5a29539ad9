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

// A warning about datagrams dropped on a full send buffer comes at most this often.
constexpr Duration kDropWarnEvery = 10 * kSecond;
// Datagrams a direct sender sends per system call, at most.
constexpr size_t kDirectBatch = 64;

struct SenderStatus {
  uint64_t Sent = 0;
  uint64_t Refused = 0;
  Time RefusedSince;
  double Bps = 0;
  uint64_t Dropped = 0;
};

// One connection: created connected, running until its context ends, its queue closes or a
// write fails. Stop may be called at any time and more than once.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  static Result<std::shared_ptr<Sender>> Start(const Context& ctx,
                                               std::shared_ptr<monitor::TapQueue> queue,
                                               const std::string& passphrase, const Dest& dest);
  // A UDP sender fed on the stream's receive thread through Direct(): no queue and no thread
  // hand-over; datagrams leave in batches on a non-blocking socket, and what a full send buffer
  // will not take is dropped and counted. Its own task only samples the rate.
  static Result<std::shared_ptr<Sender>> StartDirect(const Context& ctx, const Dest& dest);
  // The direct tap that feeds this sender (StartDirect only). The sender ends when the stream's
  // reader does; the socket closes when the tap has been removed and the sender is released.
  std::shared_ptr<monitor::DirectTap> Direct();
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
  class direct;

 private:
  Sender(const Context& ctx, std::shared_ptr<monitor::TapQueue> q, Dest dest,
         std::unique_ptr<conn> c);
  void run();
  Result<void> emit(const source::Buffer& chunk);
  // The direct path (receive thread): queue the chunk's datagrams, send them in one batch.
  void directWrite(const source::Buffer& chunk);
  void directFlush();
  void directEnd(std::optional<Error> err);
  void sample(Time now);

  const Dest dest_;
  Context ctx_;
  std::shared_ptr<monitor::TapQueue> src_;
  std::unique_ptr<conn> conn_;
  std::vector<uint8_t> buf_;  // bytes that do not yet fill a datagram (writer task only)
  std::vector<std::span<const uint8_t>> msgs_;  // the datagrams of one chunk (writer task only)
  bool direct_ = false;
  // Direct path: the chunks whose bytes msgs_ points at, until they are sent.
  std::vector<source::Buffer> held_;
  bool failed_ = false;

  mutable std::mutex mu_;
  Refusals refusals_;
  uint64_t sent_ = 0;
  rate::Window rate_{kRateWindow};
  double bps_ = 0;
  uint64_t dropped_ = 0;  // datagrams a full send buffer did not take
  uint64_t warnedDrops_ = 0;
  MonoTime warnedAt_{};
  std::optional<Error> err_;

  std::once_flag stopOnce_;
  std::atomic<bool> done_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::thread task_;
};

}  // namespace sw::relay
