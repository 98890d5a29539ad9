// The SQLite event store: events, incidents and metric samples in one database file (WAL,
// synchronous NORMAL, busy timeout 5 s), the hub outbox, the history, incident and uptime readers,
// and the start-up repair after a crash.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "event/event.h"
#include "event/sqlitestore/sqlite.h"

namespace sw::event::sqlitestore {

// Writes the writer queue hands over, applied in order in one transaction.
struct CloseIncidentOp {
  std::string SourceID;
  Time At;
};
struct MarkOutageOp {
  std::string SourceID;
};
using WriteOp = std::variant<Event, Incident, CloseIncidentOp, MarkOutageOp, Sample>;

class Store : public Writer, public SampleStore {
 public:
  struct Options {
    // The database stops growing at this size (0: the disk is the limit); beyond it writes fail
    // as on a full disk until pruning or the operator makes room.
    int64_t MaxBytes = 0;
  };

  // Creates the file (mode 0600) when missing, opens it and creates or migrates the schema.
  static Result<std::shared_ptr<Store>> Open(const std::string& path) { return Open(path, {}); }
  static Result<std::shared_ptr<Store>> Open(const std::string& path, Options o);
  ~Store() override;

  // Closes the database; later calls fail. Idempotent.
  Result<void> Close();

  Result<int64_t> RecordEvent(const Event& e) override;
  Result<int64_t> OpenIncident(const Incident& i) override;
  Result<void> CloseIncident(const std::string& sourceID, Time at) override;
  Result<void> MarkOutage(const std::string& sourceID) override;
  Result<void> RecordSample(const Sample& s) override;
  Result<void> PruneSamples(Time before) override;
  Result<event::History> History(const std::string& sourceID, Time from, Time to,
                                 int maxPoints) override;

  // Closes the history of streams that were live when the agent died without recording their
  // stop; returns how many were repaired.
  Result<int> RepairCrash();
  // Deletes events before the cut-off (keeping the newest event of each source) and incidents
  // closed before it. With keepUndelivered, events not yet delivered to the hub stay; without a
  // hub nothing waits for delivery and the retention applies to every event.
  Result<void> PruneEvents(Time before, bool keepUndelivered = true);

  // Incidents opened at or after since, or still open; newest first; of one source when not
  // empty; at most limit when limit > 0.
  Result<std::vector<Incident>> Incidents(const std::string& sourceID, Time since, int limit);
  Result<UptimeStat> Uptime(const std::string& sourceID, Time from, Time to);
  // Open incidents that are or were off air.
  Result<int64_t> OpenIncidentCount(const std::string& sourceID);
  Result<int64_t> IncidentCount(const std::string& sourceID, Time since);

  // The hub outbox: undelivered events in ID order, and marking them delivered.
  Result<std::vector<Event>> Unsynced(int limit);
  Result<void> MarkSynced(const std::vector<int64_t>& ids);

  // Applies ops in order in one transaction. A busy database (after the busy timeout) fails with
  // a cause of ErrBusy, a file that cannot take the write (full, read-only, I/O error) with a
  // cause of ErrWrite; either way nothing is applied. Other errors of single writes are ignored.
  Result<void> WriteBatch(const std::vector<WriteOp>& ops);

  const std::string& Path() const { return path_; }

 private:
  Store(std::string path, std::unique_ptr<Conn> w, std::unique_ptr<Conn> r)
      : path_(std::move(path)), w_(std::move(w)), r_(std::move(r)) {}

  Result<int64_t> recordEventLocked(const Event& e);
  Result<int64_t> openIncidentLocked(const Incident& i);
  Result<void> closeIncidentLocked(const std::string& sourceID, Time at);
  Result<void> markOutageLocked(const std::string& sourceID);
  Result<void> recordSampleLocked(const Sample& s);
  Result<void> applyLocked(const WriteOp& op);

  std::string path_;
  // Writes go through one connection, reads through another, so that a write waiting on a busy
  // database never holds up the readers (WAL lets them read meanwhile).
  std::mutex wmu_;
  std::unique_ptr<Conn> w_;
  std::mutex rmu_;
  std::unique_ptr<Conn> r_;
};

}  // namespace sw::event::sqlitestore
