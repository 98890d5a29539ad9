// The store's writer queue: the recorder and the sampler hand their writes to it and return at
// once; one task applies them in arrival order (so in order per stream), a drained batch per
// transaction, waiting out a busy database instead of dropping. Snapshot delivery never waits on
// the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

 private:
  Result<void> push(WriteOp op);
  void run();
  void countDropped(const std::vector<WriteOp>& ops);

  std::shared_ptr<Store> store_;
  Options o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // work queued or closing
  std::condition_variable doneCv_;  // writes applied
  std::deque<WriteOp> q_;
  uint64_t queued_ = 0;   // writes accepted or dropped, ever
  uint64_t applied_ = 0;  // writes done with (applied or dropped), ever
  uint64_t droppedEvents_ = 0, droppedSamples_ = 0;
  bool warned_ = false;
  bool closing_ = false;
  MonoTime closeDeadline_;
  std::thread thread_;
};

}  // namespace sw::event::sqlitestore
