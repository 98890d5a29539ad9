#include "monitor/tap.h"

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

void TapSet::Fanout(const source::Buffer& chunk) {
  std::lock_guard lock(s_->mu);
  for (const auto& t : s_->taps) {
    if (size_t dropped = t->push(chunk)) {
      s_->dropChunks++;
      s_->dropBytes += dropped;
    }
  }
}

void TapSet::CloseAll() {
  std::vector<std::shared_ptr<tap>> taps;
  {
    std::lock_guard lock(s_->mu);
    taps.swap(s_->taps);
    for (const auto& t : taps) t->stop();
  }
  for (const auto& t : taps) t->join();
}

TapStats TapSet::Stats() const {
  std::lock_guard lock(s_->mu);
  return TapStats{static_cast<int>(s_->taps.size()), s_->dropChunks, s_->dropBytes};
}

size_t TapSet::QueuedBytes() const {
  std::lock_guard lock(s_->mu);
  size_t n = 0;
  for (const auto& t : s_->taps) n += t->queued();
  return n;
}

TSRing::TSRing(size_t size) : buf_(size) {}

void TSRing::Write(std::span<const uint8_t> chunk) {
  const size_t n = chunk.size();
  const size_t size = buf_.size();
  if (size == 0 || n == 0) return;
  std::lock_guard lock(mu_);
  if (n >= size) {
    std::memcpy(buf_.data(), chunk.data() + (n - size), size);
    w_ = 0;
    full_ = true;
    return;
  }
  const size_t first = std::min(n, size - w_);
  std::memcpy(buf_.data() + w_, chunk.data(), first);
  if (first < n) {
    std::memcpy(buf_.data(), chunk.data() + first, n - first);
    full_ = true;
  }
  w_ = (w_ + n) % size;
  if (w_ == 0) full_ = true;
}

std::vector<uint8_t> TSRing::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!full_) return std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<long>(w_));
  std::vector<uint8_t> out;
  out.reserve(buf_.size());
  out.insert(out.end(), buf_.begin() + static_cast<long>(w_), buf_.end());
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<long>(w_));
  return out;
}

}  // namespace sw::monitor
