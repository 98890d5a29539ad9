// One thread that runs the periodic work of every stream. Each entry fires at its first time and
// then every interval (up to kBatchSlack early, to share a wake-up with its neighbours); when a
// run overruns, the entry fires once more at once and the missed times are dropped. A thread per
// stream would wake hundreds of threads a second, each on cold caches; one thread running the
// snapshots back to back stays warm.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"

namespace sw::monitor {

// t + d, held at the clock's end instead of wrapping around.
MonoTime AddSaturated(MonoTime t, Duration d);

// Runners start their ticks on a common grid of the monotonic clock, so that streams added one
// after another fire together on one wake-up of the ticker instead of each on its own.
inline constexpr Duration kTickGrid = 20 * kMillisecond;

// The start instants of a runner: (wall, mono) moved back together to the grid's last point at
// or before mono (less than kTickGrid), so that every tick falls on the grid and the times
// measured from the start stay whole intervals.
struct TickStart {
  Time Wall;
  MonoTime Mono;
};
TickStart AlignedStart(Time wall, MonoTime mono);

class Ticker {
 public:
  using ID = uint64_t;
  // Receives the instant the run was scheduled for: consecutive runs are exactly a multiple of
  // the interval apart, whatever the wake-up's wobble.
  using Fn = std::function<void(MonoTime scheduled)>;
  // An entry may fire this much early when that saves a wake-up.
  static constexpr Duration kBatchSlack = 2 * kMillisecond;

  Ticker();
  // Stops the thread; entries still registered never fire again.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  ID Add(MonoTime first, Duration interval, Fn fn);
  // Unregisters the entry; when it is running, waits until that run returns (the entry never
  // fires again, even when it is overdue). Never call it from an entry's own function.
  void Remove(ID id);
  // fn runs on the ticker's thread whenever it has run the entries due together and is about to
  // wait: the end of a batch (a line writer writes what the batch queued, in one wake-up).
  void OnBatchEnd(std::function<void()> fn);

 private:
  struct Entry {
    MonoTime next;
    Duration interval;
    Fn fn;
    bool removed = false;  // never runs again (a run in progress ends first)
  };
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;  // a new earliest entry, or stop
  std::condition_variable ran_;   // a run returned
  // A place in the queue: the entry's next instant, earliest (then first added) on top.
  struct Due {
    MonoTime at;
    ID id;
    Entry* e;
    bool operator<(const Due& o) const { return at != o.at ? at > o.at : id > o.id; }
  };
  void pushDue(MonoTime at, ID id, Entry* e);

  // An entry stays where it is while it has a place in the queue: an entry removed while waiting
  // is only marked (and its function released), and goes when its place comes up.
  std::unordered_map<ID, std::unique_ptr<Entry>> entries_;
  std::vector<Due> due_;  // a binary heap (std::push_heap)
  std::vector<std::function<void()>> batchEnd_;
  bool ranSinceWait_ = false;
  ID nextID_ = 1;
  ID running_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sw::monitor
