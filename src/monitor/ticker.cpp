#include "monitor/ticker.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace sw::monitor {

MonoTime AddSaturated(MonoTime t, Duration d) {
  if (d.count() > 0 && t > MonoTime::max() - d) return MonoTime::max();
  return t + d;
}

TickStart AlignedStart(Time wall, MonoTime mono) {
  Duration back = mono.time_since_epoch() % kTickGrid;
  if (back < Duration{}) back += kTickGrid;
  return {wall + (-back), mono - back};
}

Ticker::Ticker() : thread_([this] { loop(); }) {}

Ticker::~Ticker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Ticker::ID Ticker::Add(MonoTime first, Duration interval, Fn fn) {
  std::lock_guard lock(mu_);
  const ID id = nextID_++;
  Entry* e = entries_.emplace(id, std::make_unique<Entry>(Entry{first, interval, std::move(fn)}))
                 .first->second.get();
  const bool earliest = due_.empty() || first < due_.front().at;
  pushDue(first, id, e);
  if (earliest) wake_.notify_all();
  return id;
}

void Ticker::Remove(ID id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = *it->second;
  if (running_ == id) {
    // The loop sees the mark when the run returns and does not schedule the entry again, so an
    // overdue entry that runs back to back cannot keep its remover waiting.
    e.removed = true;
    ran_.wait(lock, [&] { return running_ != id; });
    entries_.erase(id);
    return;
  }
  if (e.removed) return;
  e.removed = true;
  // Its place in the queue names it: the loop drops both when it comes up. What the function
  // holds goes now.
  e.fn = nullptr;
}

void Ticker::pushDue(MonoTime at, ID id, Entry* e) {
  due_.push_back(Due{at, id, e});
  std::push_heap(due_.begin(), due_.end());
}

void Ticker::OnBatchEnd(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  batchEnd_.push_back(std::move(fn));
}

void Ticker::loop() {
  std::unique_lock lock(mu_);
  MonoTime lastNow{};  // the latest clock reading
  // A batch's snapshots share their instant: it is formatted once per batch, not per stream.
  std::optional<TimeTextMemo> memo;
  // Before every wait that follows runs: the batch is over.
  auto endBatch = [&] {
    memo.reset();
    if (!ranSinceWait_) return;
    ranSinceWait_ = false;
    const std::vector<std::function<void()>> fns = batchEnd_;
    lock.unlock();
    for (const auto& fn : fns) fn();
    lock.lock();
  };
  while (!stop_) {
    if (due_.empty()) {
      endBatch();
      if (!due_.empty() || stop_) continue;
      wake_.wait(lock);
      continue;
    }
    const Due top = due_.front();
    const MonoTime at = top.at;
    const ID id = top.id;
    if (top.e->removed) {  // removed while waiting
      std::pop_heap(due_.begin(), due_.end());
      due_.pop_back();
      entries_.erase(id);
      continue;
    }
    // Entries due within kBatchSlack of each other run on one wake-up. The clock read after
    // the last run answers for an entry already due by then.
    if (lastNow + kBatchSlack < at && (lastNow = MonoNow()) + kBatchSlack < at) {
      if (ranSinceWait_) {
        endBatch();
        continue;  // the entries may have changed meanwhile
      }
      wake_.wait_until(lock, at);
      continue;
    }
    std::pop_heap(due_.begin(), due_.end());
    due_.pop_back();
    // The next entry is on its way in while this one runs (a batch's entries are cold).
    if (!due_.empty()) __builtin_prefetch(due_.front().e);
    Entry& e = *top.e;  // Remove waits for this run before erasing it
    running_ = id;
    ranSinceWait_ = true;
    if (!memo) memo.emplace();
    lock.unlock();
    e.fn(at);
    lock.lock();
    running_ = 0;
    ran_.notify_all();
    if (e.removed) continue;
    // A periodic ticker: when a run overruns, one fire waits and the rest are dropped.
    MonoTime next = AddSaturated(e.next, e.interval);
    const MonoTime now = MonoNow();
    lastNow = now;
    if (next <= now) next += ((now - next) / e.interval) * e.interval;
    e.next = next;
    pushDue(next, id, &e);
  }
}

}  // namespace sw::monitor
