/*
 * Moves store writes onto one background thread, so that callers do not wait for the database.
 * push() appends under mu_ and wakes run(), which takes up to a batch off the queue and passes it
 * to writeBatch(), where it is retried until the store takes it or the close deadline passes. The
 * totals queued_ and applied_ are what Flush() compares, so a path that finishes or discards a
 * write must advance applied_. A busy or failing spell is one episode with its own start time and
 * counter snapshots. PruneSamples() and History() bypass the queue.
 */
#include "event/sqlitestore/queue.h"

#include "base/log.h"

namespace sw::event::sqlitestore {

namespace {

const Error kQueueClosed("event: historial cerrado");

// Whatever is not a Sample counts as an event, so lost incident opens, closes and outage marks add
// to droppedEvents_.
bool isSample(const WriteOp& op) { return std::holds_alternative<Sample>(op); }

// How long an episode lasted, to the second.
std::string lasted(MonoTime since) {
  return FormatDuration(Round(std::chrono::duration_cast<Duration>(MonoNow() - since), kSecond));
}

}  // namespace

Queue::Queue(std::shared_ptr<Store> store, Options o) : store_(std::move(store)), o_(o) {
  // Started in the body, when every member is initialised, because run() uses mu_, q_ and o_ at
  // once.
  thread_ = std::thread([this] { run(); });
}

Queue::~Queue() { Close(); }

Result<void> Queue::push(WriteOp op) {
  bool dropped = false, warn = false;
  {
    std::lock_guard lock(mu_);
    // Refused before queued_ moves, so a write that arrives after the close shows in neither the
    // totals nor the dropped counts.
    if (closing_) return kQueueClosed;
    queued_++;
    // The batch being tried counts: the bound is on everything held in memory.
    if (q_.size() + inFlight_ >= o_.Capacity) {
      // No batch will carry this write, so it counts as done here; otherwise Flush() would wait
      // for it for ever.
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
    Warnf(
        "historial: la cola de escritura está llena ({} escrituras: base bloqueada, llena o disco "
        "lento); se descartan eventos hasta que se vacíe",
        o_.Capacity);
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

void Queue::countDroppedLocked(const std::vector<WriteOp>& ops) {
  for (const WriteOp& op : ops) (isSample(op) ? droppedSamples_ : droppedEvents_)++;
}

void Queue::caughtUpLocked() {
  // Writes still waiting keep the episode open, so its end is announced when the backlog is gone
  // and not after the first batch that goes through.
  if (ep_ == episode::none || !q_.empty()) return;
  // Only the losses of this episode: with 40 dropped when it began and 52 now, the message says
  // 12.
  const uint64_t lostE = droppedEvents_ - epDroppedEvents_;
  const uint64_t lostS = droppedSamples_ - epDroppedSamples_;
  if (ep_ == episode::failing) {
    Warnf("historial: la escritura en {} se reanudó tras {}; {} evento(s) y {} muestra(s) perdidos",
          store_->Path(), lasted(epMono_), lostE, lostS);
  } else {
    Warnf(
        "historial: la base {} se liberó tras {}; el historial está al día ({} evento(s) y {} "
        "muestra(s) perdidos)",
        store_->Path(), lasted(epMono_), lostE, lostS);
  }
  ep_ = episode::none;
  epErr_.clear();
  warned_ = false;
}

// Calls the store without holding mu_, so push() keeps accepting during a slow write; the lock is
// taken to record a failure and to wait.
bool Queue::writeBatch(std::vector<WriteOp>& batch) {
  const MonoTime first = MonoNow();
  bool closingSeen = false;
  for (;;) {
    Result<void> r = store_->WriteBatch(batch);
    if (r) return true;
    const bool busy = r.error().Is(ErrBusy);
    std::unique_lock lock(mu_);
    if (!busy) {
      // Refused by the disk: the batch was rolled back whole and stays to be tried again.
      writeFailures_++;
      epErr_ = r.error().Message();
      // A busy episode that turns into a failing one keeps its start and its counters; a failing
      // one does not go back to busy.
      if (ep_ != episode::failing) {
        if (ep_ == episode::none) {
          epSince_ = Time::Now();
          epMono_ = MonoNow();
          epDroppedEvents_ = droppedEvents_;
          epDroppedSamples_ = droppedSamples_;
        }
        ep_ = episode::failing;
        Warnf(
            "historial: no se puede escribir en {}: {}; {} escritura(s) quedan en cola (hasta {}) "
            "y se reintenta cada {}",
            store_->Path(), epErr_, q_.size() + batch.size(), o_.Capacity,
            FormatDuration(o_.RetryEvery));
      }
    } else if (ep_ == episode::none && MonoNow() - first >= o_.BusyWarnAfter) {
      ep_ = episode::busy;
      epSince_ = Time::Now();
      epMono_ = first;
      epDroppedEvents_ = droppedEvents_;
      epDroppedSamples_ = droppedSamples_;
      Warnf(
          "historial: la base {} está bloqueada por otro proceso hace {}; {} escritura(s) "
          "esperan en cola (hasta {})",
          store_->Path(), lasted(first), q_.size() + batch.size(), o_.Capacity);
    }
    // Tested after an attempt, so each batch left at close gets at least one try even when the
    // grace is over.
    if (closing_ && MonoNow() >= closeDeadline_) {
      countDroppedLocked(batch);
      return false;
    }
    // Woken early only by the close, which starts the grace.
    const Duration wait = busy ? Duration(50 * kMillisecond) : o_.RetryEvery;
    // The close cuts one wait short; with closingSeen set the predicate stays false, so later
    // retries wait their full time instead of spinning.
    cv_.wait_for(lock, wait, [&] { return closing_ && !closingSeen; });
    closingSeen = closing_;
  }
}

void Queue::run() {
  std::vector<WriteOp> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !q_.empty(); });
      // An empty queue here means closing_ is set; while writes remain, the loop keeps draining
      // after the close.
      if (q_.empty()) return;
      batch.clear();
      while (!q_.empty() && batch.size() < o_.Batch) {
        batch.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      // Set under the same lock as the removal, so push() and Status() see no moment when these
      // writes are missing from the count.
      inFlight_ = batch.size();
    }
    const bool written = writeBatch(batch);
    {
      std::lock_guard lock(mu_);
      applied_ += batch.size();
      inFlight_ = 0;
      // Dropped at close: nothing resumed; the summary at close says what was lost.
      if (written) caughtUpLocked();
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
  // Joined without mu_, which the writer thread needs in order to finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  applied_ = queued_;
  doneCv_.notify_all();
  if (droppedEvents_ > 0 || droppedSamples_ > 0) {
    Warn(
        fmt::format("historial: se descartaron {} evento(s) y {} muestra(s) por base ocupada, "
                    "llena o disco lento",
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

Queue::State Queue::Status() const {
  std::lock_guard lock(mu_);
  State st;
  st.Failing = ep_ == episode::failing;
  st.Busy = ep_ == episode::busy;
  if (ep_ != episode::none) st.Since = epSince_;
  st.Error = epErr_;
  st.Queued = q_.size() + inFlight_;
  st.Capacity = o_.Capacity;
  st.WriteFailures = writeFailures_;
  st.LostEvents = droppedEvents_;
  st.LostSamples = droppedSamples_;
  return st;
}

}  // namespace sw::event::sqlitestore
