// Slows down password guessing per client address and bounds the password checks running at once.
//
//   loginlimit::Limiter lim;                      // burst 5, 2 checks at once, the wall clock
//   loginlimit::Permit p = lim.Begin(addr);
//   if (!p) -> refuse, retry after p.Wait()
//   bool ok = checkPassword(...);
//   bool lockoutStarted = p.Done(ok);             // frees the slot and records the outcome
//
// Failures are recorded per address and user name: a viewer's own logins neither clear the
// failures against the admin from the same address nor lock the admin out of it. The first
// `burst` consecutive failures of a pair are free; each later one locks the pair out for 2 s,
// 4 s, 8 s ... up to 900 s. A success clears the pair; 30 minutes without a failure start its
// count afresh. At most 10000 pairs are tracked: when the table is full the record with the
// oldest failure makes room, so that new addresses are limited too (never the reverse).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace sw::loginlimit {

using Clock = std::function<Time()>;

constexpr int kBurst = 5;
constexpr int kCheckSlots = 2;
constexpr Duration kMaxDelay = 900 * kSecond;
constexpr Duration kForget = 30 * kMinute;
constexpr Duration kSweepEvery = 60 * kSecond;
constexpr size_t kMaxAddresses = 10000;
// User names longer than this count as the same name (bounds what a record holds).
constexpr size_t kMaxUserKey = 256;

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
  Permit(Limiter* lim, std::string addr, std::string user)
      : lim_(lim), addr_(std::move(addr)), user_(std::move(user)) {}
  explicit Permit(Duration wait) : wait_(wait) {}
  void release();

  Limiter* lim_ = nullptr;
  std::string addr_, user_;
  Duration wait_{0};
};

class Limiter {
 public:
  explicit Limiter(Clock now = Time::Now, int burst = kBurst);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Refused while the address and user are locked out (wait = what is left of it) or while
  // every check slot is taken (wait = 1 s).
  Permit Begin(const std::string& addr, std::string_view user = {});

  // Pairs with a record (tests and figures).
  size_t Tracked() const;
  // Records that made room for newer ones because the table was full.
  uint64_t Evicted() const;

 private:
  friend class Permit;
  struct Entry {
    int fails = 0;
    Time last;   // the last failure
    Time until;  // attempts are refused before this
  };

  using Key = std::pair<std::string, std::string>;
  static Key key(const std::string& addr, std::string_view user);
  bool record(const Key& k, bool ok);
  void sweepLocked(Time now);

  Clock now_;
  const int burst_;
  std::counting_semaphore<kCheckSlots> sem_{kCheckSlots};
  mutable std::mutex mu_;
  std::map<Key, Entry> ips_;
  Time lastSweep_;
  uint64_t evicted_ = 0;
};

}  // namespace sw::loginlimit
