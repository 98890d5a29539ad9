// What the monitors that run one media tool per stream share (the audio measurement, and the
// picture check built on it): the set of per-stream workers with the streams that are gated and
// why, a worker's thread with its restart back-off, and one run of the tool on a stream's tap.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "mediatool/process.h"
#include "monitor/tap.h"

namespace sw::audio {

// A live copy of a stream's transport stream; nullopt when the stream is not running.
using TapProvider = std::function<std::optional<monitor::TapSubscription>(const std::string& id)>;
using EnabledFn = std::function<bool(const std::string& id)>;
// A number that changes whenever the answer of an EnabledFn may have changed for some stream.
using GenerationFn = std::function<uint64_t()>;

// Time and waiting, replaceable so that tests need not sleep through the back-off.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const { return Time::Now(); }
  // Waits d; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const { return ctx.SleepFor(d); }
};

// A worker's thread: runs the tool again and again until stopped, waiting 1, 2, 4 … 32, 32 s
// between runs, from 1 s again after a run that lasted more than a minute.
class WorkerThread {
 public:
  WorkerThread(const Context& parent, std::shared_ptr<const Clock> clock)
      : ctx_(parent.Child()), clock_(std::move(clock)) {}
  virtual ~WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // The owner joins the thread before it lets go of the worker.
  void Start();
  // Ends the current process and the run loop; does not wait.
  void Stop() { ctx_.Cancel(); }
  bool Finished() const { return finished_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 protected:
  // One run of the tool.
  virtual void runOnce() = 0;

  const Context ctx_;  // ends on stop or with the agent
  const std::shared_ptr<const Clock> clock_;

 private:
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

// What one run of the tool on a stream's tap reports to its worker.
struct RunHooks {
  std::function<void(const std::string& failure)> Failed;  // no tap, or the tool did not start
  std::function<void()> Started;
  std::function<void(std::string_view line)> Line;  // each line of standard error
  // Reads standard output to its end, when the command pipes it (on a task of its own).
  std::function<void(int fd)> Output;
  std::function<void()> Ended;
};

// One run: takes the stream's tap, starts cmd, feeds it the tap's chunks, reads its standard error
// line by line (and its standard output with Output) until it ends, then waits for it.
void RunOnTap(const Context& ctx, const TapProvider& src, const std::string& id,
              const mediatool::Command& cmd, const RunHooks& hooks);

// Writes the tap's chunks to the tool until the run ends, the stream's reader ends (which ends
// the run) or the tool stops reading; then closes the tool's input. The tap's own bounded queue
// absorbs a slow tool: the stream's reader never waits for this task.
void FeedTool(const Context& run, monitor::TapQueue& q, mediatool::Process& p);

// The per-stream workers of a monitor and the texts of the streams that have none. W has
// Start, Stop, Finished, Join and SetGate(reason, codec).
template <class W>
class WorkerSet {
 public:
  struct Texts {
    std::string Off;  // a stream switched off; empty: it leaves no trace
    std::string Cap;  // the cap reached, with {} for the cap
  };

  explicit WorkerSet(Texts texts) : texts_(std::move(texts)) {}
  ~WorkerSet() { Close(); }

  // A snapshot's verdict on stream id: switched on or off, the gate's reason (empty when the
  // stream can be measured) and codec. A new worker comes from make and is started here. False
  // when the same verdict could come out otherwise later: the stream waits for room under the
  // cap.
  bool Update(const std::string& id, bool on, const std::string& reason, const std::string& codec,
              int maxWorkers, const std::function<std::shared_ptr<W>()>& make) {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    reapLocked();
    auto it = workers_.find(id);
    if (!on) {
      if (it != workers_.end()) retireLocked(it);
      if (texts_.Off.empty()) {
        ungateLocked(id);
      } else {
        gateLocked(id, texts_.Off);
      }
      return true;
    }
    if (it != workers_.end()) {
      it->second->SetGate(reason, codec);
      return true;
    }
    if (!reason.empty()) {
      gateLocked(id, reason);
      return true;
    }
    if (maxWorkers > 0 && static_cast<int>(workers_.size()) >= maxWorkers) {
      gateLocked(id, fmt::format(fmt::runtime(texts_.Cap), maxWorkers));
      return false;
    }
    ungateLocked(id);
    std::shared_ptr<W> w = make();
    workers_[id] = w;
    changedLocked();
    w->Start();
    return true;
  }

  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    reapLocked();
    ungateLocked(id);
    if (auto it = workers_.find(id); it != workers_.end()) retireLocked(it);
  }

  struct Found {
    std::shared_ptr<W> worker;  // null when none
    std::string text;           // why it has none
    uint64_t version = 0;       // of the set, when this was read
  };
  // The stream's worker and the text that explains why it has none.
  Found Find(const std::string& id) {
    std::lock_guard lock(mu_);
    Found out;
    out.version = version_.load(std::memory_order_relaxed);
    // A stream has a worker or a text, never both (Update clears the one for the other).
    if (auto it = gated_.find(id); it != gated_.end()) {
      out.text = it->second;
    } else if (auto w = workers_.find(id); w != workers_.end()) {
      out.worker = w->second;
    }
    return out;
  }
  // Moves on whenever a Find could answer otherwise: a worker started or stopped, a text set,
  // changed or cleared.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Stops every worker and waits for its thread; later updates start nothing. Idempotent.
  void Close() {
    std::vector<std::shared_ptr<W>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, w] : workers_) all.push_back(w);
      workers_.clear();
      changedLocked();
      all.insert(all.end(), retired_.begin(), retired_.end());
      retired_.clear();
    }
    for (auto& w : all) w->Stop();
    for (auto& w : all) w->Join();
  }

 private:
  using map = std::unordered_map<std::string, std::shared_ptr<W>>;

  void retireLocked(typename map::iterator it) {
    it->second->Stop();
    retired_.push_back(it->second);
    workers_.erase(it);
    changedLocked();
  }
  void gateLocked(const std::string& id, std::string text) {
    auto [it, fresh] = gated_.try_emplace(id);
    if (!fresh && it->second == text) return;
    it->second = std::move(text);
    changedLocked();
  }
  void ungateLocked(const std::string& id) {
    if (gated_.erase(id) != 0) changedLocked();
  }
  void changedLocked() { version_.fetch_add(1, std::memory_order_release); }
  // Joins the threads of workers whose stop has completed.
  void reapLocked() {
    std::erase_if(retired_, [](const std::shared_ptr<W>& w) {
      if (!w->Finished()) return false;
      w->Join();
      return true;
    });
  }

  const Texts texts_;
  std::mutex mu_;
  map workers_;
  std::unordered_map<std::string, std::string> gated_;
  std::atomic<uint64_t> version_{1};
  std::vector<std::shared_ptr<W>> retired_;
  bool closed_ = false;  // stopped, threads not yet joined
};

}  // namespace sw::audio
