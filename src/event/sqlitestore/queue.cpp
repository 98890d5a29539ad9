#include "event/sqlitestore/queue.h"

#include "base/log.h"

namespace sw::event::sqlitestore {

namespace {

const Error kQueueClosed("event: historial cerrado");

bool isSample(const WriteOp& op) { return std::holds_alternative<Sample>(op); }

}  // namespace

Queue::Queue(std::shared_ptr<Store> store, Options o) : store_(std::move(store)), o_(o) {
  thread_ = std::thread([this] { run(); });
}

Queue::~Queue() { Close(); }

Result<void> Queue::push(WriteOp op) {
  bool dropped = false, warn = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return kQueueClosed;
    queued_++;
    if (q_.size() >= o_.Capacity) {
      applied_++;
      (isSample(op) ? droppedSamples_ : droppedEvents_)++;
      dropped = true;
      warn = !warned_;
      warned_ = true;
    } else {
      q_.push_back(std::move(op));
    }
  }
  if (warn) {
    Warn(
        "historial: la cola de escritura está llena (base ocupada o disco lento); se descartan "
        "eventos hasta que se vacíe");
  }
  if (dropped) return Error("event: cola de escritura llena");
  cv_.notify_one();
  return Ok();
}

Result<int64_t> Queue::RecordEvent(const Event& e) {
  if (Result<void> r = push(e); !r) return r.error();
  return int64_t{0};
}
Result<int64_t> Queue::OpenIncident(const Incident& i) {
  if (Result<void> r = push(i); !r) return r.error();
  return int64_t{0};
}
Result<void> Queue::CloseIncident(const std::string& sourceID, Time at) {
  return push(CloseIncidentOp{sourceID, at});
}
Result<void> Queue::MarkOutage(const std::string& sourceID) { return push(MarkOutageOp{sourceID}); }
Result<void> Queue::RecordSample(const Sample& s) { return push(s); }
Result<void> Queue::PruneSamples(Time before) { return store_->PruneSamples(before); }
Result<event::History> Queue::History(const std::string& sourceID, Time from, Time to,
                                      int maxPoints) {
  return store_->History(sourceID, from, to, maxPoints);
}

void Queue::countDropped(const std::vector<WriteOp>& ops) {
  for (const WriteOp& op : ops) (isSample(op) ? droppedSamples_ : droppedEvents_)++;
}

void Queue::run() {
  std::vector<WriteOp> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !q_.empty(); });
      if (q_.empty()) return;
      batch.clear();
      while (!q_.empty() && batch.size() < o_.Batch) {
        batch.push_back(std::move(q_.front()));
        q_.pop_front();
      }
    }
    for (;;) {
      Result<void> r = store_->WriteBatch(batch);
      if (r || !r.error().Is(ErrBusy)) break;
      // Busy past the busy timeout: keep waiting, unless the agent is closing and the grace
      // has run out.
      std::unique_lock lock(mu_);
      if (closing_ && MonoNow() >= closeDeadline_) {
        countDropped(batch);
        break;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    {
      std::lock_guard lock(mu_);
      applied_ += batch.size();
    }
    doneCv_.notify_all();
  }
}

void Queue::Flush() {
  std::unique_lock lock(mu_);
  uint64_t target = queued_;
  doneCv_.wait(lock, [&] { return applied_ >= target; });
}

void Queue::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    closeDeadline_ = MonoNow() + o_.Grace;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  applied_ = queued_;
  doneCv_.notify_all();
  if (droppedEvents_ > 0 || droppedSamples_ > 0) {
    Warn(
        fmt::format("historial: se descartaron {} evento(s) y {} muestra(s) por base ocupada o "
                    "disco lento",
                    droppedEvents_, droppedSamples_));
  }
}

uint64_t Queue::DroppedEvents() const {
  std::lock_guard lock(mu_);
  return droppedEvents_;
}
uint64_t Queue::DroppedSamples() const {
  std::lock_guard lock(mu_);
  return droppedSamples_;
}

}  // namespace sw::event::sqlitestore
