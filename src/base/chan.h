// Chan<T>: a bounded multi-producer multi-consumer queue. TrySend drops when full, Send waits for
// room unless its context ends, Recv waits; Close wakes every waiter and a closed, drained channel
// ends its consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace sw {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v unless the channel is full or closed. Returns whether it was queued.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Queues as many items of [first, last) as fit (moving them out) and wakes the consumers once.
  // Returns how many were queued; the rest are dropped by the caller.
  template <class It>
  size_t TrySendBatch(It first, It last) {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      for (; first != last && q_.size() < cap_; ++first, ++n) q_.push_back(std::move(*first));
    }
    if (n > 0) notEmpty_.notify_all();
    return n;
  }

  // Waits for room; false when the context ended or the channel closed first.
  bool Send(const Context& ctx, T v) {
    {
      std::unique_lock lock(mu_);
      bool room = ctx.Wait(notFull_, lock, [&] { return closed_ || q_.size() < cap_; });
      if (!room || closed_) return false;
      q_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt when the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // Like Recv, but also returns nullopt when the context ends first.
  std::optional<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(notEmpty_, lock, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return popLocked();
  }

  // Like Recv(ctx) with a time limit.
  std::optional<T> RecvFor(const Context& ctx, Duration d) {
    std::unique_lock lock(mu_);
    if (!ctx.WaitFor(notEmpty_, lock, d, [&] { return closed_ || !q_.empty(); })) {
      return std::nullopt;
    }
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return popLocked();
  }

  // Waits for at least one item, then moves everything available (up to max) into out, which is
  // cleared first. Returns false when the channel is closed and drained or the context ended.
  bool RecvBatch(const Context& ctx, std::vector<T>& out, size_t max = SIZE_MAX) {
    out.clear();
    {
      std::unique_lock lock(mu_);
      if (!ctx.Wait(notEmpty_, lock, [&] { return closed_ || !q_.empty(); })) return false;
      if (q_.empty()) return false;
      while (!q_.empty() && out.size() < max) {
        out.push_back(std::move(q_.front()));
        q_.pop_front();
      }
    }
    notFull_.notify_all();
    return true;
  }

  // Closes the channel: senders fail from now on, receivers drain what is left.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace sw
