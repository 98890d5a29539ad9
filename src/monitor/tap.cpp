#include "monitor/tap.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>

#include "base/context.h"

namespace sw::monitor {

class TapSet::tap {
 public:
  tap() : out_(std::make_shared<TapQueue>(1)), done_(Context::Background()) {
    pump_ = std::thread([this] { run(); });
  }
  ~tap() {
    stop();
    join();
  }
  tap(const tap&) = delete;
  tap& operator=(const tap&) = delete;

  const std::shared_ptr<TapQueue>& out() const { return out_; }

  // Returns the number of bytes dropped (0 when queued or when the tap is stopped).
  size_t push(const source::Buffer& chunk) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      if (bytes_ + chunk.size() > kTapQueueLimit) return chunk.size();
      queue_.push_back(chunk);
      bytes_ += chunk.size();
    }
    wake_.notify_one();
    return 0;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
      bytes_ = 0;
    }
    done_.Cancel();  // ends a hand-over the consumer is not taking
    wake_.notify_one();
  }

  size_t queued() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // Waits for the pump; never called from the pump itself.
  void join() {
    std::lock_guard lock(joinMu_);
    if (pump_.joinable()) pump_.join();
  }

 private:
  void run() {
    for (;;) {
      source::Buffer next;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopped
        next = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= next.size();
      }
      out_->Send(done_, std::move(next));
    }
    out_->Close();
  }

  std::shared_ptr<TapQueue> out_;
  Context done_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<source::Buffer> queue_;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::mutex joinMu_;
  std::thread pump_;
};

struct TapSet::Shared {
  mutable std::mutex mu;  // tapMu: taken before any tap's own mutex
  std::vector<std::shared_ptr<tap>> taps;
  std::vector<std::shared_ptr<DirectTap>> direct;
  bool closed = false;  // CloseAll ran: direct taps added later are told at once
  uint64_t dropChunks = 0;
  uint64_t dropBytes = 0;
};

TapSet::TapSet() : s_(std::make_shared<Shared>()) {}

TapSet::~TapSet() { CloseAll(); }

TapSubscription TapSet::Tap() {
  auto t = std::make_shared<tap>();
  {
    std::lock_guard lock(s_->mu);
    s_->taps.push_back(t);
  }
  std::weak_ptr<Shared> weak = s_;
  // The cancel function keeps the tap alive (not the set), so it works after the runner is gone.
  auto cancel = [weak, t] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      auto it = std::find(s->taps.begin(), s->taps.end(), t);
      if (it != s->taps.end()) s->taps.erase(it);
      t->stop();
    } else {
      t->stop();
    }
    t->join();
  };
  return {t->out(), cancel};
}

std::function<void()> TapSet::Direct(std::shared_ptr<DirectTap> d) {
  bool closed = false;
  {
    std::lock_guard lock(s_->mu);
    closed = s_->closed;
    if (!closed) s_->direct.push_back(d);
  }
  if (closed) d->Closed();
  std::weak_ptr<Shared> weak = s_;
  DirectTap* key = d.get();
  return [weak, key] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<DirectTap> gone;  // released outside the lock
    std::lock_guard lock(s->mu);
    auto it = std::find_if(s->direct.begin(), s->direct.end(),
                           [key](const auto& p) { return p.get() == key; });
    if (it == s->direct.end()) return;
    gone = std::move(*it);
    s->direct.erase(it);
  };
}

void TapSet::Fanout(const source::Buffer& chunk) {
  std::lock_guard lock(s_->mu);
  for (const auto& t : s_->taps) {
    if (size_t dropped = t->push(chunk)) {
      s_->dropChunks++;
      s_->dropBytes += dropped;
    }
  }
  for (const auto& d : s_->direct) d->Write(chunk);
}

void TapSet::Flush() {
  std::lock_guard lock(s_->mu);
  for (const auto& d : s_->direct) d->Flush();
}

void TapSet::CloseAll() {
  std::vector<std::shared_ptr<tap>> taps;
  std::vector<std::shared_ptr<DirectTap>> direct;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    taps.swap(s_->taps);
    direct.swap(s_->direct);
    for (const auto& t : taps) t->stop();
    for (const auto& d : direct) {
      d->Flush();
      d->Closed();
    }
  }
  for (const auto& t : taps) t->join();
}

TapStats TapSet::Stats() const {
  std::lock_guard lock(s_->mu);
  return TapStats{static_cast<int>(s_->taps.size() + s_->direct.size()), s_->dropChunks,
                  s_->dropBytes};
}

size_t TapSet::QueuedBytes() const {
  std::lock_guard lock(s_->mu);
  size_t n = 0;
  for (const auto& t : s_->taps) n += t->queued();
  return n;
}

namespace {
// The ring notes the arrival time of its bytes this often.
constexpr Duration kRingMarkEvery = 250 * kMillisecond;
// The rate is measured over whole seconds of arrival time.
constexpr Duration kRingRateSpan = kSecond;
}  // namespace

TSRing::TSRing(size_t size) : TSRing(RingPolicy{Duration(0), size, size, Duration(0)}) {}

TSRing::TSRing(RingPolicy p) : p_(p) {}

size_t TSRing::SizeFor(double bytesPerSec, const RingPolicy& p) {
  if (p.Hold <= Duration(0)) return p.Max;
  const double want = bytesPerSec * Seconds(p.Hold);
  if (want <= static_cast<double>(p.Min)) return std::min(p.Min, p.Max);
  if (want >= static_cast<double>(p.Max)) return p.Max;
  return static_cast<size_t>(want);
}

size_t TSRing::Capacity() const {
  std::lock_guard lock(mu_);
  return cap_;
}

void TSRing::copyOutLocked(size_t skip, std::vector<uint8_t>& out) const {
  const size_t len = lenLocked();
  if (skip >= len) return;
  const size_t start = full_ ? (w_ + skip) % cap_ : skip;
  const size_t n = len - skip;
  out.reserve(out.size() + n);
  const size_t first = std::min(n, cap_ - start);
  out.insert(out.end(), buf_.get() + start, buf_.get() + start + first);
  out.insert(out.end(), buf_.get(), buf_.get() + (n - first));
}

void TSRing::Unmap::operator()(uint8_t* p) const { ::munmap(p, size); }

TSRing::Pages TSRing::mapPages(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Pages(nullptr, Unmap{});
  return Pages(static_cast<uint8_t*>(p), Unmap{size});
}

void TSRing::resizeLocked(size_t size) {
  if (size == cap_ || size == 0) return;
  // Pages are only touched as bytes arrive. Without memory the ring keeps what it has.
  Pages nb = mapPages(size);
  if (!nb) return;
  const size_t len = lenLocked();
  const size_t keep = std::min(len, size);
  if (keep > 0) {
    std::vector<uint8_t> tail;
    copyOutLocked(len - keep, tail);
    std::memcpy(nb.get(), tail.data(), keep);
  }
  buf_ = std::move(nb);
  cap_ = size;
  full_ = keep == size;
  w_ = full_ ? 0 : keep;
}

void TSRing::measureLocked(Time at, size_t n) {
  if (winAt_.IsZero()) winAt_ = at;
  const Duration span = at - winAt_;
  if (span < kRingRateSpan) {
    winBytes_ += n;
    return;
  }
  const double rate = static_cast<double>(winBytes_) / Seconds(span);
  // The larger of the last two seconds, so that a dip does not shrink the ring at once.
  const double est = std::max(rate, prevRate_);
  prevRate_ = rate;
  winAt_ = at;
  winBytes_ = n;
  if (!buf_ || p_.Hold <= Duration(0)) return;
  const size_t want = SizeFor(est, p_);
  // Grown only for a real rise, shrunk only for a real fall: a steady stream's second-to-second
  // wobble must not reallocate and copy its ring again and again.
  if (want > cap_ + cap_ / 10 || want < cap_ / 10 * 6) resizeLocked(want);
}

void TSRing::Write(std::span<const uint8_t> chunk, Time at) {
  const size_t n = chunk.size();
  if (n == 0 || p_.Max == 0) return;
  if (at.IsZero()) at = Time::Now();
  std::lock_guard lock(mu_);
  lastAt_ = at;
  if (!buf_) {
    resizeLocked(SizeFor(prevRate_, p_));
    if (!buf_) return;  // no memory for it now: the ring stays empty
  }
  measureLocked(at, n);
  if (marks_.empty() || at - marks_.back().first >= kRingMarkEvery) marks_.emplace_back(at, total_);
  total_ += n;
  const size_t size = cap_;
  if (n >= size) {
    std::memcpy(buf_.get(), chunk.data() + (n - size), size);
    w_ = 0;
    full_ = true;
  } else {
    const size_t first = std::min(n, size - w_);
    std::memcpy(buf_.get() + w_, chunk.data(), first);
    if (first < n) {
      std::memcpy(buf_.get(), chunk.data() + first, n - first);
      full_ = true;
    }
    w_ = (w_ + n) % size;
    if (w_ == 0) full_ = true;
  }
  // Marks of bytes the ring no longer holds are forgotten, but for the one just before them.
  const uint64_t oldest = total_ - lenLocked();
  while (marks_.size() > 1 && marks_[1].second <= oldest) marks_.pop_front();
}

std::vector<uint8_t> TSRing::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  if (buf_) copyOutLocked(0, out);
  return out;
}

std::vector<uint8_t> TSRing::SnapshotSince(Time from) const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  if (!buf_) return out;
  const uint64_t oldest = total_ - lenLocked();
  uint64_t start = oldest;
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    if (!from.Before(it->first)) {
      start = std::max(it->second, oldest);
      break;
    }
  }
  copyOutLocked(static_cast<size_t>(start - oldest), out);
  return out;
}

void TSRing::Trim(Time now) {
  std::lock_guard lock(mu_);
  if (p_.Idle <= Duration(0) || !buf_ || lastAt_.IsZero() || now - lastAt_ <= p_.Idle) return;
  buf_.reset();
  cap_ = 0;
  w_ = 0;
  full_ = false;
  marks_.clear();
  winAt_ = Time();
  winBytes_ = 0;
  // prevRate_ stays: a stream that comes back starts with the size it had.
}

}  // namespace sw::monitor
