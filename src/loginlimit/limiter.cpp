#include "loginlimit/limiter.h"

#include <algorithm>
#include <utility>

namespace sw::loginlimit {

Permit::Permit(Permit&& o) noexcept
    : lim_(std::exchange(o.lim_, nullptr)), addr_(std::move(o.addr_)), wait_(o.wait_) {}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    lim_ = std::exchange(o.lim_, nullptr);
    addr_ = std::move(o.addr_);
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
  Limiter* lim = std::exchange(lim_, nullptr);
  lim->sem_.release();
  return lim->record(addr_, ok);
}

Limiter::Limiter(Clock now, int burst) : now_(std::move(now)), burst_(burst) {}

Permit Limiter::Begin(const std::string& addr) {
  {
    std::lock_guard lk(mu_);
    auto it = ips_.find(addr);
    if (it != ips_.end()) {
      Time now = now_();
      if (it->second.until.After(now)) return Permit(it->second.until - now);
    }
  }
  if (!sem_.try_acquire()) return Permit(Duration(kSecond));
  return Permit(this, addr);
}

bool Limiter::record(const std::string& addr, bool ok) {
  std::lock_guard lk(mu_);
  if (ok) {
    ips_.erase(addr);
    return false;
  }
  Time now = now_();
  sweepLocked(now);
  auto it = ips_.find(addr);
  if (it == ips_.end()) {
    if (ips_.size() >= kMaxAddresses) return false;
    it = ips_.emplace(addr, Entry{}).first;
  } else if (now - it->second.last > kForget) {
    it->second = Entry{};
  }
  Entry& e = it->second;
  int n = e.fails;
  e.fails = n + 1;
  e.last = now;
  if (n + 1 <= burst_) return false;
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

size_t Limiter::Tracked() const {
  std::lock_guard lk(mu_);
  return ips_.size();
}

}  // namespace sw::loginlimit
