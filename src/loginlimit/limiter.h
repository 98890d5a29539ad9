// Slows down password guessing per client address and bounds the password checks running at once.
//
//   loginlimit::Limiter lim;                      // burst 5, 2 checks at once, the wall clock
//   loginlimit::Permit p = lim.Begin(addr);
//   if (!p) -> refuse, retry after p.Wait()
//   bool ok = checkPassword(...);
//   bool lockoutStarted = p.Done(ok);             // frees the slot and records the outcome
//
// The first `burst` consecutive failures of an address are free; each later one locks the
// address out for 2 s, 4 s, 8 s ... up to 900 s. A success clears the address; 30 minutes without
// a failure start its count afresh. At most 10000 addresses are tracked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "base/time.h"

namespace sw::loginlimit {

using Clock = std::function<Time()>;

constexpr int kBurst = 5;
constexpr int kCheckSlots = 2;
constexpr Duration kMaxDelay = 900 * kSecond;
constexpr Duration kForget = 30 * kMinute;
constexpr Duration kSweepEvery = 60 * kSecond;
constexpr size_t kMaxAddresses = 10000;

class Limiter;

// Permission for one password check. Done acts once (later calls return false and do nothing);
// a permit dropped without Done frees its slot and records nothing.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&&) noexcept;
  Permit& operator=(Permit&&) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  // Granted.
  explicit operator bool() const { return lim_ != nullptr; }
  // How long to wait before asking again, when refused.
  Duration Wait() const { return wait_; }
  // Frees the check slot and records the outcome; true when this failure started a lockout.
  bool Done(bool ok);

 private:
  friend class Limiter;
  Permit(Limiter* lim, std::string addr) : lim_(lim), addr_(std::move(addr)) {}
  explicit Permit(Duration wait) : wait_(wait) {}
  void release();

  Limiter* lim_ = nullptr;
  std::string addr_;
  Duration wait_{0};
};

class Limiter {
 public:
  explicit Limiter(Clock now = Time::Now, int burst = kBurst);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Refused while the address is locked out (wait = what is left of it) or while every check
  // slot is taken (wait = 1 s).
  Permit Begin(const std::string& addr);

  // Addresses with a record (tests and figures).
  size_t Tracked() const;

 private:
  friend class Permit;
  struct Entry {
    int fails = 0;
    Time last;   // the last failure
    Time until;  // attempts are refused before this
  };

  bool record(const std::string& addr, bool ok);
  void sweepLocked(Time now);

  Clock now_;
  const int burst_;
  std::counting_semaphore<kCheckSlots> sem_{kCheckSlots};
  mutable std::mutex mu_;
  std::map<std::string, Entry> ips_;
  Time lastSweep_;
};

}  // namespace sw::loginlimit
