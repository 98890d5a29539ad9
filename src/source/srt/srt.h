// SRT source: receives a transport stream over SRT, calling a remote sender (caller) or waiting
// for one publisher at a time (listener). libsrt does the protocol; this package configures it,
// runs the connection loops and maps the stack's statistics.
#pragma once

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "source/reconnect.h"
#include "source/source.h"

struct sockaddr;

namespace sw::source::srt {

constexpr Duration kDefaultLatency = 120 * kMillisecond;
constexpr Duration kHandshakeTimeout = 3 * kSecond;
constexpr Duration kPeerIdleTimeout = 5 * kSecond;
constexpr int kPayloadSize = 1456;
constexpr int kMSS = 1500;
constexpr int kFlowWindow = 25600;
constexpr int kKeyLength = 16;
constexpr size_t kReadBuffer = 2048;
constexpr Duration kFirstBackoff = kSecond;
constexpr Duration kDefaultStall = 2 * kSecond;

struct Options {
  std::string Address;     // host:port; the host may be empty for a listener
  std::string Mode;        // "caller" or "listener"
  Duration Latency{0};     // 0 = 120ms
  std::string Passphrase;  // empty = no encryption
  std::string StreamID;    // empty = none
  // How the caller waits between dial attempts (false: the context ended first). Empty means
  // sleeping on the context; tests replace it to observe every retry without waiting.
  std::function<bool(const Context&, Duration)> Wait;
  // Listener: a publisher that has delivered nothing for this long gives its place to a new
  // caller, so that a silent connection cannot hold the only slot (-stall).
  Duration Stall = kDefaultStall;
};

// The back-off after a wait of cur: doubled while below 5s (1s, 2s, 4s, 8s, 8s, ...).
Duration NextBackoff(Duration cur);

class Source final : public Reconnecting {
 public:
  static Result<std::shared_ptr<Source>> New(Options opts);
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Result<void> Open(const Context& ctx) override;
  TransportStats Stats() override;
  Result<void> Close() override;

 private:
  explicit Source(Options opts);

  void callerLoop();
  void listenerLoop(int listener);
  // Reads conn until it fails or the context ends; returns why it stopped.
  Error readLoop(int conn);
  void setStatus(ConnState s, std::string detail, std::optional<Error> err = std::nullopt);
  bool makeCurrent(int conn);
  void dropCurrent(int conn);
  static int onListen(void* self, int ns, int hsversion, const ::sockaddr* peer,
                      const char* streamid);

  const Options opts_;
  // Listener: when the current publisher last delivered data (or was accepted), monotonic ns;
  // yield_ asks its read loop to give way to a caller waiting in the backlog.
  std::atomic<int64_t> lastData_{0};
  std::atomic<bool> yield_{false};

  // Under mu_.
  int conn_ = -1;
  int listener_ = -1;

  // Receive-side counters libsrt reports per interval, summed over the current connection.
  std::mutex statsMu_;
  int statsConn_ = -1;
  uint64_t retrans_ = 0;
  uint64_t belated_ = 0;
};

}  // namespace sw::source::srt
