// An outbox kept in memory, with failures on demand.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "report/outbox.h"

namespace sw::report::testing {

// Keeps events in a vector under one mutex, so a test can add rows while a reporter reads and
// marks them. Rows are flagged, not erased, when marked; unsynced ones therefore come back in
// insertion order and IDs never repeat. The two switches make the next reads or marks fail without
// touching the rows.
class MemoryOutbox : public Outbox {
 public:
  // Appends an event with the next ID; returns that ID.
  int64_t Add(Event e) {
    std::lock_guard lock(mu_);
    e.ID = ++lastID_;
    rows_.push_back({e, false});
    return e.ID;
  }
  Result<std::vector<Event>> Unsynced(int limit) override {
    std::lock_guard lock(mu_);
    if (failRead) return Error("disco roto");
    std::vector<Event> out;
    for (const auto& r : rows_) {
      // The limit counts the unsynced rows already collected, not the rows scanned; zero or less
      // means no limit.
      if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
      if (!r.synced) out.push_back(r.e);
    }
    return out;
  }
  Result<void> MarkSynced(const std::vector<int64_t>& ids) override {
    std::lock_guard lock(mu_);
    if (failMark) return Error("base bloqueada");
    for (auto& r : rows_) {
      for (int64_t id : ids) r.synced |= r.e.ID == id;
    }
    return Ok();
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : rows_) n += r.synced ? 0 : 1;
    return n;
  }

  std::atomic<bool> failRead{false};
  std::atomic<bool> failMark{false};

 private:
  struct row {
    Event e;
    bool synced;
  };
  std::mutex mu_;
  std::vector<row> rows_;
  int64_t lastID_ = 0;
};

}  // namespace sw::report::testing
