// The store's writer queue: the recorder and the sampler hand their writes to it and return at
// once; one task applies them in arrival order (so in order per stream), a drained batch per
// transaction, waiting out a busy database instead of dropping. A batch the disk refuses (full,
// read-only, I/O error) stays at the head and is retried; new writes wait behind it up to the
// queue's bound and only beyond it are lost. Each episode of a locked or failing database is said
// once on standard error when it starts and again when the writer has caught up. Snapshot
// delivery never waits on the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event/event.h"
#include "event/sqlitestore/store.h"

namespace sw::event::sqlitestore {

class Queue : public Writer, public SampleStore {
 public:
  struct Options {
    size_t Capacity = 65536;  // queued writes; beyond it writes are dropped and counted
    size_t Batch = 4096;      // writes per transaction at most
    // At close, how long a busy database is waited for before what is left is dropped.
    Duration Grace = 5 * kSecond;
    // How often a batch the disk refused is tried again.
    Duration RetryEvery = kSecond;
    // A write held this long by another process's lock is said.
    Duration BusyWarnAfter = 5 * kSecond;
  };

  // The writer's condition, for the metrics page and the agent's own figures.
  struct State {
    bool Failing = false;  // the disk refuses writes (full, read-only, I/O error)
    bool Busy = false;     // another process has held the database past BusyWarnAfter
    Time Since;            // start of the current episode (zero when none)
    std::string Error;     // the last refusal's text
    size_t Queued = 0;     // writes waiting, the batch being tried included
    size_t Capacity = 0;
    uint64_t WriteFailures = 0;  // batches refused by the disk, ever
    uint64_t LostEvents = 0;     // dropped writes, ever (events and incident changes)
    uint64_t LostSamples = 0;
  };

  explicit Queue(std::shared_ptr<Store> store) : Queue(std::move(store), Options{}) {}
  Queue(std::shared_ptr<Store> store, Options o);
  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queued; the result carries no store ID (0).
  Result<int64_t> RecordEvent(const Event& e) override;
  Result<int64_t> OpenIncident(const Incident& i) override;
  Result<void> CloseIncident(const std::string& sourceID, Time at) override;
  Result<void> MarkOutage(const std::string& sourceID) override;
  Result<void> RecordSample(const Sample& s) override;
  // Passed straight to the store (callers run on their own tasks).
  Result<void> PruneSamples(Time before) override;
  Result<event::History> History(const std::string& sourceID, Time from, Time to,
                                 int maxPoints) override;

  // Waits until every write queued before the call has been applied (or dropped).
  void Flush();
  // Stops taking writes, applies what is queued (waiting for a busy database up to the grace)
  // and ends the task. Warns when writes were dropped. Idempotent.
  void Close();

  // Writes dropped because the queue was full or the database stayed busy past the grace.
  uint64_t DroppedEvents() const;
  uint64_t DroppedSamples() const;
  State Status() const;

 private:
  enum class episode { none, busy, failing };

  Result<void> push(WriteOp op);
  void run();
  // Applies one batch, retrying while the database is busy or refuses it; false when the batch
  // was dropped at close.
  bool writeBatch(std::vector<WriteOp>& batch);
  void countDroppedLocked(const std::vector<WriteOp>& ops);
  // Ends the current episode once nothing waits any more, with its warning.
  void caughtUpLocked();

  std::shared_ptr<Store> store_;
  Options o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // work queued or closing
  std::condition_variable doneCv_;  // writes applied
  std::deque<WriteOp> q_;
  uint64_t queued_ = 0;   // writes accepted or dropped, ever
  uint64_t applied_ = 0;  // writes done with (applied or dropped), ever
  uint64_t droppedEvents_ = 0, droppedSamples_ = 0;
  size_t inFlight_ = 0;  // writes of the batch being applied
  bool warned_ = false;  // the full queue was said in this episode
  episode ep_ = episode::none;
  Time epSince_;
  MonoTime epMono_;
  std::string epErr_;
  uint64_t epDroppedEvents_ = 0, epDroppedSamples_ = 0;  // at the episode's start
  uint64_t writeFailures_ = 0;
  bool closing_ = false;
  MonoTime closeDeadline_;
  std::thread thread_;
};

}  // namespace sw::event::sqlitestore
