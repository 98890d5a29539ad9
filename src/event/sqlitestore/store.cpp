/*
 * Keeps events, incidents and metric samples in one SQLite file through two connections, w_ under
 * wmu_ for writes and r_ under rmu_ for reads, so a long read does not hold up the writer. Open()
 * prepares the file and the schema on the write connection before it opens the read one. Single
 * writes and WriteBatch() share the Locked methods, which expect wmu_ to be held already. Close()
 * drops both connections, and calls that need one then return kClosed.
 */
#include "event/sqlitestore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "base/log.h"

namespace sw::event::sqlitestore {

namespace {

// Run on both connections, since apart from the journal mode, which the file remembers, these
// settings belong to a connection. The timeout comes first so that the switch to WAL, which needs
// a lock, already waits up to 5 s. WAL lets r_ read while w_ writes. A negative cache_size is in
// KiB, so -16384 is 16 MiB for each connection.
constexpr const char* kSettings =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = OFF;"
    // Reads of a month of history stay in the page cache instead of going back to the file.
    "PRAGMA cache_size = -16384;"
    // The write-ahead log is checkpointed every 256 pages (1 MiB) instead of 1000 and cut back
    // to 1 MiB afterwards, so that on a small file system the log does not take the room the
    // history needs.
    "PRAGMA wal_autocheckpoint = 256;"
    "PRAGMA journal_size_limit = 1048576;";

// Run at each open, hence IF NOT EXISTS throughout; a column added here does not reach an existing
// table and needs a line in kMigrations too. Times are Unix nanoseconds, and a null closed_ns
// marks an open incident. AUTOINCREMENT keeps ids from being reused after pruning, so a higher id
// means a later insert, which the MAX(id) queries rely on. The two partial indexes hold only
// undelivered events and open incidents, so they stay small as the history grows.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  kind          INTEGER NOT NULL,
  source_id     TEXT    NOT NULL,
  name          TEXT    NOT NULL DEFAULT '',
  from_state    INTEGER NOT NULL,
  to_state      INTEGER NOT NULL,
  detail        TEXT    NOT NULL DEFAULT '',
  category      TEXT    NOT NULL DEFAULT '',
  at_ns         INTEGER NOT NULL,
  mbps          REAL    NOT NULL DEFAULT 0,
  cc_errors     INTEGER NOT NULL DEFAULT 0,
  lost_estimate INTEGER NOT NULL DEFAULT 0,
  synced        INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_events_source_at ON events(source_id, at_ns);
CREATE INDEX IF NOT EXISTS idx_events_unsynced ON events(id) WHERE synced = 0;

CREATE TABLE IF NOT EXISTS incidents (
  id        INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id TEXT    NOT NULL,
  name      TEXT    NOT NULL DEFAULT '',
  cause     INTEGER NOT NULL,
  detail    TEXT    NOT NULL DEFAULT '',
  category  TEXT    NOT NULL DEFAULT '',
  opened_ns INTEGER NOT NULL,
  closed_ns INTEGER,
  outage    INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_incidents_source ON incidents(source_id, opened_ns);
CREATE INDEX IF NOT EXISTS idx_incidents_open ON incidents(source_id) WHERE closed_ns IS NULL;

CREATE TABLE IF NOT EXISTS samples (
  -- The navigable metric history: down-sampled (one row per stream every sampling interval)
  -- and kept for the -history retention.
  source_id TEXT    NOT NULL,
  at_ns     INTEGER NOT NULL,
  health    INTEGER NOT NULL DEFAULT 0,
  mbps      REAL    NOT NULL DEFAULT 0,
  cc_errors INTEGER NOT NULL DEFAULT 0,
  aux       REAL    NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_samples_source_at ON samples(source_id, at_ns);
)sql";

// Columns added after the first version; each fails harmlessly when the column exists.
constexpr const char* kMigrations[] = {
    "ALTER TABLE events ADD COLUMN category TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE incidents ADD COLUMN category TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE incidents ADD COLUMN outage INTEGER NOT NULL DEFAULT 0",
};

// Health values that count as an outage: every one but RECEIVING (2) and DEGRADED (4).
#define SW_OUTAGE_CAUSES "(0, 1, 3, 5)"

// Kinds that say nothing about health (audio silences, SCTE-35 cues, frozen and black pictures):
// the state before a window comes from the newest event that is not one of them.
#define SW_INFO_KINDS "(4, 5, 6, 8, 9, 10, 11)"

// readEvent() reads these columns by position, so the order here and its column numbers must
// change together.
constexpr const char* kEventColumns =
    "id, kind, source_id, name, from_state, to_state, detail, category, at_ns, mbps, cc_errors, "
    "lost_estimate";

const Error kClosed("event: base de datos cerrada");

Error errnoError(const std::string& op, const std::string& path, int e) {
  std::string msg = std::error_code(e, std::generic_category()).message();
  // Lowers the first letter so the text reads on after the colon, as in "permission denied". The
  // cast to unsigned char is needed because tolower() is undefined for negative values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(op + " " + path + ": " + msg);
}

Event readEvent(const Query& q) {
  Event e;
  e.ID = q.Int(0);
  e.Kind = static_cast<Kind>(static_cast<uint8_t>(q.Int(1)));
  e.SourceID = q.Text(2);
  e.Name = q.Text(3);
  e.From = Health::FromInt(static_cast<int>(q.Int(4)));
  e.To = Health::FromInt(static_cast<int>(q.Int(5)));
  e.Detail = q.Text(6);
  e.Category = q.Text(7);
  e.At = Time::FromUnixNano(q.Int(8));
  e.Metrics.Mbps = q.Real(9);
  e.Metrics.CCErrors = static_cast<uint64_t>(q.Int(10));
  e.Metrics.LostEstimate = static_cast<uint64_t>(q.Int(11));
  return e;
}

Result<std::unique_ptr<Conn>> openConn(const std::string& path) {
  Result<std::unique_ptr<Conn>> c = Conn::Open(path);
  if (!c) return c;
  if (Result<void> r = (*c)->Exec(kSettings); !r) return r.error();
  return c;
}

}  // namespace

// Creates the file before SQLite sees it: Conn::Open() does not create one, and this way a new
// file is private before any data goes in. The order after that matters too: settings, schema,
// added columns, size limit, then the read connection, which so finds its tables in place. A
// failure on the way returns an error, and the connections opened so far close themselves.
Result<std::shared_ptr<Store>> Store::Open(const std::string& path, Options o) {
  // Never truncates: an existing file is opened as it is.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("event: crear {}: {}", path, errnoError("open", path, errno));
  // The mode given to open() applies only to a file it creates, so an existing file with wider
  // permissions is narrowed here. A failure is only warned about and does not stop the store from
  // opening.
  if (::fchmod(fd, 0600) != 0) {
    Warn(fmt::format("no se pudo restringir {} a 0600: {}", path,
                     errnoError("chmod", path, errno).Message()));
  }
  ::close(fd);

  Result<std::unique_ptr<Conn>> w = openConn(path);
  if (!w) return Errorf("event: abrir {}: {}", path, w.error());
  if (Result<void> r = (*w)->Exec(kSchema); !r) return Errorf("event: esquema: {}", r.error());
  // On a new file the schema has already made these columns, so each statement fails and its error
  // is dropped.
  for (const char* m : kMigrations) (void)(*w)->Exec(m);
  if (o.MaxBytes > 0) {
    // In pages of the file; never below what it already holds (SQLite keeps the larger).
    int64_t page = 4096;
    if (Result<Query> q = (*w)->Prepare("PRAGMA page_size"); q) {
      if (Result<bool> row = q->Step(); row && *row && q->Int(0) > 0) page = q->Int(0);
    }
    // With 4096-byte pages, 64 MiB gives 16384 pages; the floor of 1 keeps a limit smaller than
    // one page from becoming 0. The limit belongs to the connection, so it is set on the one that
    // writes. When it is reached SQLite reports the file as full, which classify() turns into
    // ErrWrite, and Queue then keeps the batch for another try.
    std::string pragma =
        fmt::format("PRAGMA max_page_count = {};", std::max<int64_t>(1, o.MaxBytes / page));
    if (Result<void> r = (*w)->Exec(pragma.c_str()); !r) {
      return Errorf("event: abrir {}: {}", path, r.error());
    }
  }
  Result<std::unique_ptr<Conn>> rd = openConn(path);
  if (!rd) return Errorf("event: abrir {}: {}", path, rd.error());
  return std::shared_ptr<Store>(new Store(path, std::move(*w), std::move(*rd)));
}

Store::~Store() { (void)Close(); }

Result<void> Store::Close() {
  // Takes both mutexes together without risk of deadlock and waits for the read and the write in
  // progress. A second call finds both pointers empty and does nothing.
  std::scoped_lock lock(wmu_, rmu_);
  r_.reset();
  w_.reset();
  return Ok();
}

// ---- writes ----

Result<int64_t> Store::recordEventLocked(const Event& e) {
  if (!w_) return kClosed;
  Result<Query> q = w_->Prepare(
      "INSERT INTO events (kind, source_id, name, from_state, to_state, detail, category, at_ns, "
      "mbps, cc_errors, lost_estimate, synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)");
  if (!q) return q.error();
  // Unsigned counters go into signed 64-bit columns; the cast back in readEvent() restores the
  // same value even when it was stored as negative.
  q->Bind(1, static_cast<int64_t>(e.Kind))
      .Bind(2, e.SourceID)
      .Bind(3, e.Name)
      .Bind(4, static_cast<int64_t>(e.From.value()))
      .Bind(5, static_cast<int64_t>(e.To.value()))
      .Bind(6, e.Detail)
      .Bind(7, e.Category)
      .Bind(8, e.At.UnixNano())
      .Bind(9, e.Metrics.Mbps)
      .Bind(10, static_cast<int64_t>(e.Metrics.CCErrors))
      .Bind(11, static_cast<int64_t>(e.Metrics.LostEstimate));
  if (Result<void> r = q->Exec(); !r) return r.error();
  // This is the connection's last insert, so it is the id of this row only because wmu_ is still
  // held.
  return w_->LastInsertID();
}

// Keeps at most one open incident per source. If one is open, its id is returned and the cause,
// detail and time of the new one are not stored, so opening twice adds no row.
Result<int64_t> Store::openIncidentLocked(const Incident& i) {
  if (!w_) return kClosed;
  {
    // The block ends this SELECT before the INSERT below: leaving it resets the cached statement.
    Result<Query> q = w_->Prepare(
        "SELECT id FROM incidents WHERE source_id = ? AND closed_ns IS NULL ORDER BY id LIMIT 1");
    if (!q) return q.error();
    q->Bind(1, i.SourceID);
    Result<bool> row = q->Step();
    if (!row) return row.error();
    if (*row) return q->Int(0);
  }
  Result<Query> q = w_->Prepare(
      "INSERT INTO incidents (source_id, name, cause, detail, category, opened_ns, outage) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!q) return q.error();
  q->Bind(1, i.SourceID)
      .Bind(2, i.Name)
      .Bind(3, static_cast<int64_t>(i.Cause.value()))
      .Bind(4, i.Detail)
      .Bind(5, i.Category)
      .Bind(6, i.OpenedAt.UnixNano())
      .Bind(7, static_cast<int64_t>(i.Outage ? 1 : 0));
  if (Result<void> r = q->Exec(); !r) return r.error();
  return w_->LastInsertID();
}

// Succeeds also when the source has no open incident: the UPDATE then matches no row.
Result<void> Store::closeIncidentLocked(const std::string& sourceID, Time at) {
  if (!w_) return kClosed;
  Result<Query> q =
      w_->Prepare("UPDATE incidents SET closed_ns = ? WHERE source_id = ? AND closed_ns IS NULL");
  if (!q) return q.error();
  return q->Bind(1, at.UnixNano()).Bind(2, sourceID).Exec();
}

// Touches only an open incident, so the mark has to be applied after the open and before the
// close; Queue gives that by writing in arrival order.
Result<void> Store::markOutageLocked(const std::string& sourceID) {
  if (!w_) return kClosed;
  Result<Query> q =
      w_->Prepare("UPDATE incidents SET outage = 1 WHERE source_id = ? AND closed_ns IS NULL");
  if (!q) return q.error();
  return q->Bind(1, sourceID).Exec();
}

Result<void> Store::recordSampleLocked(const Sample& s) {
  if (!w_) return kClosed;
  Result<Query> q = w_->Prepare(
      "INSERT INTO samples (source_id, at_ns, health, mbps, cc_errors, aux) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!q) return q.error();
  return q->Bind(1, s.SourceID)
      .Bind(2, s.At.UnixNano())
      .Bind(3, static_cast<int64_t>(s.Health.value()))
      .Bind(4, s.Mbps)
      .Bind(5, static_cast<int64_t>(s.CCErrors))
      .Bind(6, s.Aux)
      .Exec();
}

// The public single writes lock wmu_ and call the Locked form, each as a transaction of its own.
// The mutex is not recursive, so code that already holds it must use the Locked forms directly.
Result<int64_t> Store::RecordEvent(const Event& e) {
  std::lock_guard lock(wmu_);
  return recordEventLocked(e);
}
Result<int64_t> Store::OpenIncident(const Incident& i) {
  std::lock_guard lock(wmu_);
  return openIncidentLocked(i);
}
Result<void> Store::CloseIncident(const std::string& sourceID, Time at) {
  std::lock_guard lock(wmu_);
  return closeIncidentLocked(sourceID, at);
}
Result<void> Store::MarkOutage(const std::string& sourceID) {
  std::lock_guard lock(wmu_);
  return markOutageLocked(sourceID);
}
Result<void> Store::RecordSample(const Sample& s) {
  std::lock_guard lock(wmu_);
  return recordSampleLocked(s);
}

Result<void> Store::applyLocked(const WriteOp& op) {
  // One overload for each kind of write: std::visit does not compile if an alternative of WriteOp
  // has none, so a new kind must be handled here. Row ids are discarded, because a batch has
  // nobody to give them to.
  struct visitor {
    Store* s;
    Result<void> operator()(const Event& e) {
      Result<int64_t> r = s->recordEventLocked(e);
      return r ? Ok() : Result<void>(r.error());
    }
    Result<void> operator()(const Incident& i) {
      Result<int64_t> r = s->openIncidentLocked(i);
      return r ? Ok() : Result<void>(r.error());
    }
    Result<void> operator()(const CloseIncidentOp& c) {
      return s->closeIncidentLocked(c.SourceID, c.At);
    }
    Result<void> operator()(const MarkOutageOp& m) { return s->markOutageLocked(m.SourceID); }
    Result<void> operator()(const Sample& x) { return s->recordSampleLocked(x); }
  };
  return std::visit(visitor{this}, op);
}

Result<void> Store::WriteBatch(const std::vector<WriteOp>& ops) {
  std::lock_guard lock(wmu_);
  if (!w_) return kClosed;
  // Declared after the lock, so on an early return the rollback runs while wmu_ is still held.
  Result<Tx> tx = Tx::Begin(*w_);
  if (!tx) {
    if (tx.error().Is(ErrBusy) || tx.error().Is(ErrWrite)) return tx.error();
    // Without a transaction each write still stands on its own.
    for (const WriteOp& op : ops) (void)applyLocked(op);
    return Ok();
  }
  // A write that fails for another reason is skipped and the rest are committed. Returning that
  // error would make Queue try the same batch again and again, with all later writes stuck behind
  // it.
  for (const WriteOp& op : ops) {
    // A write the file cannot take rolls the whole batch back (the transaction goes out of
    // scope), so that trying it again later neither loses nor doubles anything.
    if (Result<void> r = applyLocked(op); !r && (r.error().Is(ErrWrite) || r.error().Is(ErrBusy))) {
      return r.error();
    }
  }
  return tx->Commit();
}

// Treats each source whose newest event is not of kind 2 or 3 as cut off, adds a Stop event for it
// and closes its open incident. It must therefore run before streams start recording, or a live
// one would get a false stop. All of it is one transaction, so after a failure nothing has changed
// and the next run starts from the same state. Returns how many sources were repaired.
Result<int> Store::RepairCrash() {
  std::lock_guard lock(wmu_);
  if (!w_) return kClosed;
  Result<Tx> tx = Tx::Begin(*w_);
  if (!tx) return tx.error();

  struct live {
    std::string source, name;
    int64_t to = 0, at = 0;
  };
  // Collected in full first, so that the SELECT is over before the loop below adds rows to the
  // table it reads.
  std::vector<live> open;
  {
    // The newest event is chosen by id, that is by order of insertion, and not by at_ns, which
    // follows the clock.
    Result<Query> q = w_->Prepare(
        "SELECT e.source_id, e.name, e.to_state, e.at_ns FROM events e "
        "JOIN (SELECT MAX(id) AS id FROM events GROUP BY source_id) n ON e.id = n.id "
        "WHERE e.kind NOT IN (2, 3) ORDER BY e.id");
    if (!q) return q.error();
    for (;;) {
      Result<bool> row = q->Step();
      if (!row) return row.error();
      if (!*row) break;
      open.push_back({q->Text(0), q->Text(1), q->Int(2), q->Int(3)});
    }
  }
  for (const live& l : open) {
    // The stop is placed 1 ns after the last event so that it sorts behind it, or at the last
    // sample if that is later, since the stream was still being measured then. With the last event
    // at 1000, a last sample at 4000 gives 4000, and one at 900 gives 1001.
    int64_t c = l.at + 1;
    {
      Result<Query> q = w_->Prepare("SELECT MAX(at_ns) FROM samples WHERE source_id = ?");
      if (!q) return q.error();
      q->Bind(1, l.source);
      Result<bool> row = q->Step();
      if (!row) return row.error();
      // MAX over no rows still returns one row, holding NULL, so a source without samples is told
      // apart by IsNull().
      if (*row && !q->IsNull(0) && q->Int(0) > l.at) c = q->Int(0);
    }
    Event stop;
    stop.Kind = Kind::Stop;
    stop.SourceID = l.source;
    stop.Name = l.name;
    // Both sides carry the last known state, so the marker itself shows no change of health.
    stop.From = stop.To = Health::FromInt(static_cast<int>(l.to));
    stop.Detail = "corte no ordenado de la sonda (marcador reconstruido al arrancar)";
    stop.At = Time::FromUnixNano(c);
    if (Result<int64_t> r = recordEventLocked(stop); !r) return r.error();
    // The two-argument MAX keeps an incident from closing before it opened: with c at 1001 and an
    // opening at 1200, it closes at 1200.
    Result<Query> q = w_->Prepare(
        "UPDATE incidents SET closed_ns = MAX(?, opened_ns) "
        "WHERE source_id = ? AND closed_ns IS NULL");
    if (!q) return q.error();
    if (Result<void> r = q->Bind(1, c).Bind(2, l.source).Exec(); !r) return r.error();
  }
  if (Result<void> r = tx->Commit(); !r) return r.error();
  return static_cast<int>(open.size());
}

// Rows exactly at the limit stay. Queue calls this directly, so it can wait on wmu_ behind a batch
// that is being written.
Result<void> Store::PruneSamples(Time before) {
  std::lock_guard lock(wmu_);
  if (!w_) return kClosed;
  Result<Query> q = w_->Prepare("DELETE FROM samples WHERE at_ns < ?");
  if (!q) return q.error();
  return q->Bind(1, before.UnixNano()).Exec();
}

Result<void> Store::PruneEvents(Time before, bool keepUndelivered) {
  std::lock_guard lock(wmu_);
  if (!w_) return kClosed;
  Result<Tx> tx = Tx::Begin(*w_);
  if (!tx) return tx.error();
  {
    // With keepUndelivered, ?2 is 1 and only delivered rows can go; without it, age alone decides.
    // The newest event of each source stays whatever its age, because RepairCrash() judges the
    // source by it. For a source with id 1 at 500 and id 2 at 900, pruning before 1000 removes id
    // 1 and keeps id 2.
    Result<Query> q = w_->Prepare(
        "DELETE FROM events WHERE at_ns < ?1 AND (synced = 1 OR ?2 = 0) "
        "AND id NOT IN (SELECT MAX(id) FROM events GROUP BY source_id)");
    if (!q) return q.error();
    if (Result<void> r = q->Bind(1, before.UnixNano())
                             .Bind(2, static_cast<int64_t>(keepUndelivered ? 1 : 0))
                             .Exec();
        !r) {
      return r.error();
    }
  }
  {
    // Age is counted from the closing, so an incident still open stays however long ago it began.
    // This shares the transaction with the events above: both deletions hold or neither does.
    Result<Query> q =
        w_->Prepare("DELETE FROM incidents WHERE closed_ns IS NOT NULL AND closed_ns < ?");
    if (!q) return q.error();
    if (Result<void> r = q->Bind(1, before.UnixNano()).Exec(); !r) return r.error();
  }
  return tx->Commit();
}

Result<void> Store::MarkSynced(const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  // The ids travel as one JSON array in one parameter, for example [3,7]. The SQL text is then the
  // same for any number of ids, so a single cached statement serves them all and SQLite's limit on
  // parameters does not apply. Ids that no longer exist match nothing.
  Json list = ids;
  std::lock_guard lock(wmu_);
  if (!w_) return kClosed;
  Result<Query> q =
      w_->Prepare("UPDATE events SET synced = 1 WHERE id IN (SELECT value FROM json_each(?))");
  if (!q) return q.error();
  return q->Bind(1, list.dump()).Exec();
}

// ---- reads ----

Result<event::History> Store::History(const std::string& sourceID, Time from, Time to,
                                      int maxPoints) {
  struct row {
    int64_t ms;
    uint8_t h;
    double mbps;
    uint64_t cc;
    double aux;
  };
  // Rows are copied out under rmu_ and reduced after it is released, so the arithmetic on a long
  // range does not block other reads.
  std::vector<row> rows;
  {
    std::lock_guard lock(rmu_);
    if (!r_) return kClosed;
    Result<Query> q = r_->Prepare(
        "SELECT at_ns, health, mbps, cc_errors, aux FROM samples "
        "WHERE source_id = ? AND at_ns >= ? AND at_ns <= ? ORDER BY at_ns");
    if (!q) return q.error();
    q->Bind(1, sourceID).Bind(2, from.UnixNano()).Bind(3, to.UnixNano());
    for (;;) {
      Result<bool> r = q->Step();
      if (!r) return r.error();
      if (!*r) break;
      rows.push_back({q->Int(0) / 1'000'000, static_cast<uint8_t>(q->Int(1)), q->Real(2),
                      static_cast<uint64_t>(q->Int(3)), q->Real(4)});
    }
  }

  event::History h;
  // Appends to all five arrays together, so one index means the same point in each. The time and
  // the CC value are those of the row passed in, which for a bucket is its last one; the caller
  // supplies the rest.
  auto add = [&h](const row& last, double mbps, double aux, uint8_t health) {
    h.T.push_back(last.ms);
    h.Mbps.push_back(static_cast<float>(mbps));
    h.CC.push_back(last.cc);
    h.Aux.push_back(static_cast<float>(aux));
    h.H.push_back(health);
  };
  const size_t n = rows.size();
  // Zero or a negative maxPoints means no reduction, as does a range that already fits.
  if (maxPoints <= 0 || n <= static_cast<size_t>(maxPoints)) {
    for (const row& r : rows) add(r, r.mbps, r.aux, r.h);
    return h;
  }
  // The step is fractional so that uneven sizes spread over the range: 10 rows into 4 points give
  // a step of 2.5 and the buckets 0-1, 2-4, 5-6 and 7-9. Each bucket starts where the one before
  // ended, so no row is counted twice.
  const double step = static_cast<double>(n) / maxPoints;
  for (int i = 0; i < maxPoints; i++) {
    size_t lo = static_cast<size_t>(i * step);
    size_t hi = std::min(static_cast<size_t>((i + 1) * step), n);
    if (hi <= lo) continue;
    double mbps = 0, aux = 0;
    // A point shows the worst state of its bucket: an outage is not averaged away.
    Health worst = Health::FromInt(rows[lo].h);
    for (size_t k = lo; k < hi; k++) {
      mbps += rows[k].mbps;
      aux += rows[k].aux;
      worst = Worse(worst, Health::FromInt(rows[k].h));
    }
    const double cnt = static_cast<double>(hi - lo);
    add(rows[hi - 1], mbps / cnt, aux / cnt, static_cast<uint8_t>(worst.value()));
  }
  return h;
}

Result<std::vector<Incident>> Store::Incidents(const std::string& sourceID, Time since, int limit) {
  std::lock_guard lock(rmu_);
  if (!r_) return kClosed;
  // Open incidents are returned even if they began before since. The parameters are numbered
  // because ?2 appears twice but is bound once.
  Result<Query> q = r_->Prepare(
      "SELECT id, source_id, name, cause, detail, category, opened_ns, closed_ns, outage "
      "FROM incidents WHERE (opened_ns >= ?1 OR closed_ns IS NULL) "
      "AND (?2 = '' OR source_id = ?2) ORDER BY opened_ns DESC, id DESC LIMIT ?3");
  if (!q) return q.error();
  // SQLite reads a negative LIMIT as no limit, so a limit of zero or less returns everything.
  q->Bind(1, since.UnixNano())
      .Bind(2, sourceID)
      .Bind(3, static_cast<int64_t>(limit > 0 ? limit : -1));
  std::vector<Incident> out;
  for (;;) {
    Result<bool> r = q->Step();
    if (!r) return r.error();
    if (!*r) break;
    Incident i;
    i.ID = q->Int(0);
    i.SourceID = q->Text(1);
    i.Name = q->Text(2);
    i.Cause = Health::FromInt(static_cast<int>(q->Int(3)));
    i.Detail = q->Text(4);
    i.Category = q->Text(5);
    i.OpenedAt = Time::FromUnixNano(q->Int(6));
    if (!q->IsNull(7)) i.ClosedAt = Time::FromUnixNano(q->Int(7));
    // The cause counts besides the stored flag, so a row whose flag was never set, such as one
    // older than that column, can still be an outage. OpenIncidentCount() makes the same either-or
    // test in SQL; the two should change together.
    i.Outage = q->Int(8) != 0 || OffAir(i.Cause);
    out.push_back(std::move(i));
  }
  return out;
}

Result<UptimeStat> Store::Uptime(const std::string& sourceID, Time from, Time to) {
  // Only the kind, the new state and the time count: the rest of each row is not read.
  constexpr const char* kColumns = "kind, to_state, at_ns";
  // Reads by position in the order of kColumns; the fields left out keep their defaults.
  auto read = [](const Query& q) {
    Event e;
    e.Kind = static_cast<Kind>(static_cast<uint8_t>(q.Int(0)));
    e.To = Health::FromInt(static_cast<int>(q.Int(1)));
    e.At = Time::FromUnixNano(q.Int(2));
    return e;
  };
  std::vector<Event> events;
  {
    std::lock_guard lock(rmu_);
    if (!r_) return kClosed;
    {
      // Finds the state in force when the window opens. For a window from 100 to 200 with events
      // at 40, 90, 150 and 200, this query gives 90 and the next one 150 and 200. An event exactly
      // at from belongs to this query only, so it is not read twice. If nothing came earlier, the
      // list starts inside the window.
      Result<Query> q = r_->Prepare(
          fmt::format("SELECT {} FROM events WHERE source_id = ? AND at_ns <= ? "
                      "AND kind NOT IN " SW_INFO_KINDS " ORDER BY at_ns DESC, id DESC LIMIT 1",
                      kColumns));
      if (!q) return q.error();
      q->Bind(1, sourceID).Bind(2, from.UnixNano());
      Result<bool> r = q->Step();
      if (!r) return r.error();
      if (*r) events.push_back(read(*q));
    }
    Result<Query> q = r_->Prepare(
        fmt::format("SELECT {} FROM events WHERE source_id = ? AND at_ns > ? AND at_ns <= ? "
                    "ORDER BY at_ns, id",
                    kColumns));
    if (!q) return q.error();
    q->Bind(1, sourceID).Bind(2, from.UnixNano()).Bind(3, to.UnixNano());
    for (;;) {
      Result<bool> r = q->Step();
      if (!r) return r.error();
      if (!*r) break;
      events.push_back(read(*q));
    }
  }
  // The rows are already copied and rmu_ is free again, so the calculation does not hold up other
  // reads.
  return ComputeUptime(sourceID, events, from, to);
}

namespace {

// One count: a statement with the parameters already bound.
Result<int64_t> countOf(Conn& c, std::string_view sql, const std::function<void(Query&)>& bind) {
  Result<Query> q = c.Prepare(sql);
  if (!q) return q.error();
  bind(*q);
  Result<bool> r = q->Step();
  if (!r) return r.error();
  // COUNT returns exactly one row, so once Step() has not failed there is a value to read.
  return q->Int(0);
}

}  // namespace

// The per-stream forms name the source alone, so the index on source_id serves them: a scrape
// asks once per stream, and a scan of every incident per stream does not scale.
Result<int64_t> Store::OpenIncidentCount(const std::string& sourceID) {
  std::lock_guard lock(rmu_);
  if (!r_) return kClosed;
  if (sourceID.empty()) {
    return countOf(*r_,
                   "SELECT COUNT(*) FROM incidents WHERE closed_ns IS NULL "
                   "AND (outage = 1 OR cause IN " SW_OUTAGE_CAUSES ")",
                   [](Query&) {});
  }
  // A cause outside the list counts only if the incident was marked as an outage. As
  // openIncidentLocked() keeps one open incident per source, the answer for a single stream is 0
  // or 1.
  return countOf(*r_,
                 "SELECT COUNT(*) FROM incidents WHERE source_id = ?1 AND closed_ns IS NULL "
                 "AND (outage = 1 OR cause IN " SW_OUTAGE_CAUSES ")",
                 [&](Query& q) { q.Bind(1, sourceID); });
}

// Counts by opening time and takes in closed incidents and every cause, unlike
// OpenIncidentCount().
Result<int64_t> Store::IncidentCount(const std::string& sourceID, Time since) {
  std::lock_guard lock(rmu_);
  if (!r_) return kClosed;
  if (sourceID.empty()) {
    return countOf(*r_, "SELECT COUNT(*) FROM incidents WHERE opened_ns >= ?1",
                   [&](Query& q) { q.Bind(1, since.UnixNano()); });
  }
  return countOf(*r_, "SELECT COUNT(*) FROM incidents WHERE source_id = ?2 AND opened_ns >= ?1",
                 [&](Query& q) { q.Bind(1, since.UnixNano()).Bind(2, sourceID); });
}

// Returns undelivered events in the order they were stored. Reading does not mark them: the same
// events come back until MarkSynced() is called with their ids, so a delivery that fails can
// simply be repeated.
Result<std::vector<Event>> Store::Unsynced(int limit) {
  std::lock_guard lock(rmu_);
  if (!r_) return kClosed;
  Result<Query> q = r_->Prepare(
      fmt::format("SELECT {} FROM events WHERE synced = 0 ORDER BY id LIMIT ?", kEventColumns));
  if (!q) return q.error();
  q->Bind(1, static_cast<int64_t>(limit > 0 ? limit : -1));
  std::vector<Event> out;
  for (;;) {
    Result<bool> r = q->Step();
    if (!r) return r.error();
    if (!*r) break;
    out.push_back(readEvent(*q));
  }
  return out;
}

}  // namespace sw::event::sqlitestore
