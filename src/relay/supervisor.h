// Supervisor: keeps one sender running towards a stream's relay destination, reconnecting every
// 2 s after a failure, and adds up the counters of successive senders.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "monitor/tap.h"
#include "relay/sender.h"
#include "relay/url.h"

namespace sw::relay {

constexpr Duration kRetryEvery = 2 * kSecond;

// One stream's relay state.
struct Status {
  std::string Dest;        // "dest": the destination URL as configured
  bool Running = false;    // "running": a sender is connected now
  uint64_t SentBytes = 0;  // "sent_bytes": over the supervisor's life
  double Bps = 0;          // "bps": the current sender's bit rate; 0 when none
  uint64_t Refused = 0;    // "refused": refused datagrams over the supervisor's life
  Time RefusedSince;       // "refused_since", left out when zero
  uint64_t Dropped = 0;    // "dropped", left out when 0
  std::string Error;       // "error", left out when empty: why the relay was not started
  std::string ConnError;   // "conn_error", left out when empty: the last connection failure
  Time ConnErrorAt;        // "conn_error_at", left out when zero
  bool operator==(const Status&) const = default;
};
void to_json(Json& j, const Status& s);

// A tap on the relayed stream; nullopt while the stream is not running.
using TapFunc = std::function<std::optional<monitor::TapSubscription>()>;
// Attaches a direct tap to the relayed stream and returns its removal; nullopt while the stream
// is not running.
using DirectFunc =
    std::function<std::optional<std::function<void()>>(std::shared_ptr<monitor::DirectTap>)>;

class Supervisor {
 public:
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  relay::Status Status() const;
  // Cancels, stops the current sender and waits for the supervisor's task.
  void Stop();
  // Cancels without waiting (Stop later collects the task).
  void Cancel();
  bool Done() const;
  const std::string& Dest() const { return destRaw_; }

 private:
  friend Result<std::shared_ptr<Supervisor>> StartSupervisorAuth(const Context&, const std::string&,
                                                                 TapFunc, const std::string&,
                                                                 Duration, DirectFunc);
  Supervisor(const Context& ctx, std::string raw, relay::Dest dest, std::string passphrase,
             TapFunc tap, Duration retry, DirectFunc direct);
  void run();
  // One sender fed through a tap; false when the supervisor is ending.
  bool viaTap();
  // One UDP sender fed on the receive thread; false when the supervisor is ending.
  bool viaDirect();
  void connFailed(const Error& e);
  // The sender ended: its counters go to the bases.
  void collect(const std::shared_ptr<Sender>& s);

  const std::string destRaw_;
  const relay::Dest dest_;
  const std::string passphrase_;
  const TapFunc tap_;
  const DirectFunc direct_;
  const Duration retry_;  // the pause between attempts (tests shorten it)
  Context ctx_;

  mutable std::mutex mu_;
  std::shared_ptr<Sender> cur_;
  uint64_t baseSent_ = 0;
  uint64_t baseRefused_ = 0;
  uint64_t baseDropped_ = 0;
  std::string connErr_;
  Time connErrAt_;
  bool done_ = false;

  std::once_flag joinOnce_;
  std::thread task_;
};

// Parses the destination and, for SRT, checks the passphrase (either error is returned as is),
// then starts the supervisor's task. With direct, a UDP destination is sent from the stream's
// receive thread (SRT always has a sender task fed by a tap).
Result<std::shared_ptr<Supervisor>> StartSupervisorAuth(const Context& ctx, const std::string& url,
                                                        TapFunc tap, const std::string& passphrase,
                                                        Duration retry = kRetryEvery,
                                                        DirectFunc direct = nullptr);

}  // namespace sw::relay
