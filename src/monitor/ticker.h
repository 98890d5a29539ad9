// One thread that runs the periodic work of every stream. Each entry fires at its first time and
// then every interval (up to kBatchSlack early, to share a wake-up with its neighbours); when a
// run overruns, the entry fires once more at once and the missed times are dropped. A thread per
// stream would wake hundreds of threads a second, each on cold caches; one thread running the
// snapshots back to back stays warm.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/time.h"

namespace sw::monitor {

class Ticker {
 public:
  using ID = uint64_t;
  // An entry may fire this much early when that saves a wake-up.
  static constexpr Duration kBatchSlack = 2 * kMillisecond;

  Ticker();
  // Stops the thread; entries still registered never fire again.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  ID Add(MonoTime first, Duration interval, std::function<void()> fn);
  // Unregisters the entry; when it is running, waits until it returns. Never call it from an
  // entry's own function.
  void Remove(ID id);

 private:
  struct Entry {
    MonoTime next;
    Duration interval;
    std::function<void()> fn;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;  // a new earliest entry, or stop
  std::condition_variable ran_;   // a run returned
  std::map<ID, Entry> entries_;
  std::set<std::pair<MonoTime, ID>> due_;
  ID nextID_ = 1;
  ID running_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sw::monitor
