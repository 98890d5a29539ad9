/*
 * Hands out move-only permits that each hold one of the password check slots, and turns the
 * outcome of the check into a lockout of the address and user pair. Begin looks the pair up under
 * the mutex, then tries for a slot without blocking; Done gives the slot back and passes the
 * result to record, which does the counting. A granted permit points back at its limiter, so the
 * limiter must outlive it.
 */
#include "loginlimit/limiter.h"

#include <algorithm>
#include <utility>

namespace sw::loginlimit {

Permit::Permit(Permit&& o) noexcept
    : lim_(std::exchange(o.lim_, nullptr)),
      addr_(std::move(o.addr_)),
      user_(std::move(o.user_)),
      wait_(o.wait_) {}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // Gives back a slot this permit may still hold; overwriting lim_ without it would lose that
    // slot for good.
    release();
    lim_ = std::exchange(o.lim_, nullptr);
    addr_ = std::move(o.addr_);
    user_ = std::move(o.user_);
    wait_ = o.wait_;
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (lim_) std::exchange(lim_, nullptr)->sem_.release();
}

bool Permit::Done(bool ok) {
  if (!lim_) return false;
  // Emptying lim_ makes a second Done, and the destructor, find nothing to release, so the slot is
  // freed once.
  Limiter* lim = std::exchange(lim_, nullptr);
  lim->sem_.release();
  return lim->record({addr_, user_}, ok);
}

Limiter::Limiter(Clock now, int burst) : now_(std::move(now)), burst_(burst) {}

Limiter::Key Limiter::key(const std::string& addr, std::string_view user) {
  return {addr, std::string(user.substr(0, kMaxUserKey))};
}

Permit Limiter::Begin(const std::string& addr, std::string_view user) {
  Key k = key(addr, user);
  {
    std::lock_guard lk(mu_);
    auto it = ips_.find(k);
    if (it != ips_.end()) {
      Time now = now_();
      if (it->second.until.After(now)) return Permit(it->second.until - now);
    }
  }
  if (!sem_.try_acquire()) return Permit(Duration(kSecond));
  return Permit(this, std::move(k.first), std::move(k.second));
}

bool Limiter::record(const Key& k, bool ok) {
  std::lock_guard lk(mu_);
  if (ok) {
    ips_.erase(k);
    return false;
  }
  Time now = now_();
  // Runs before the lookup, since it may erase the very record the iterator would point to.
  sweepLocked(now);
  auto it = ips_.find(k);
  if (it == ips_.end()) {
    if (ips_.size() >= kMaxAddresses) {
      // Full: the record whose last failure is oldest makes room (a lockout still running is
      // kept over one that has ended).
      auto oldest = std::min_element(ips_.begin(), ips_.end(), [&](const auto& a, const auto& b) {
        bool la = a.second.until.After(now), lb = b.second.until.After(now);
        if (la != lb) return !la;
        return a.second.last.Before(b.second.last);
      });
      ips_.erase(oldest);
      ++evicted_;
    }
    it = ips_.emplace(k, Entry{}).first;
  } else if (now - it->second.last > kForget) {
    it->second = Entry{};
  }
  Entry& e = it->second;
  int n = e.fails;
  e.fails = n + 1;
  e.last = now;
  if (n + 1 <= burst_) return false;
  // With a burst of 5, the sixth failure has n = 5 and waits 2 s, the seventh 4 s; the fifteenth
  // would wait 1024 s and is cut to 900 s. Capping the shift at 20 keeps a long run of failures
  // from overflowing.
  Duration delay = std::min<Duration>(
      Duration(2 * kSecond) * (int64_t{1} << std::min(n - burst_, 20)), kMaxDelay);
  e.until = now + delay;
  return n == burst_;
}

void Limiter::sweepLocked(Time now) {
  if (!lastSweep_.IsZero() && now - lastSweep_ < kSweepEvery) return;
  lastSweep_ = now;
  std::erase_if(ips_, [&](const auto& kv) {
    return now - kv.second.last > kForget && !kv.second.until.After(now);
  });
}

uint64_t Limiter::Evicted() const {
  std::lock_guard lk(mu_);
  return evicted_;
}

size_t Limiter::Tracked() const {
  std::lock_guard lk(mu_);
  return ips_.size();
}

}  // namespace sw::loginlimit
