/*
 * Wraps the SQLite C API in connection, statement and transaction objects that return errors as
 * values. Conn owns the handle and a cache of prepared statements; a Query borrows one and resets
 * it when destroyed, so it must not outlive its Conn, and two for the same SQL must not be in use
 * together. Failures of Step(), Prepare() and Exec() go through classify(), whose ErrBusy or
 * ErrWrite cause is what callers test.
 */
#include "event/sqlitestore/sqlite.h"

#include <sqlite3.h>

namespace sw::event::sqlitestore {

const Error ErrBusy("database is locked");
const Error ErrWrite("database cannot be written");

namespace {

Error classify(int rc, std::string text) {
  // The low byte is the primary result code, so extended codes fall in the same class: 517
  // (SQLITE_BUSY_SNAPSHOT) masks to 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(std::move(text), ErrBusy);
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOMEM:
      return Error(std::move(text), ErrWrite);
    default:
      return Error(std::move(text));
  }
}

}  // namespace

Query::~Query() {
  // A moved-from Query has a null st_ and must leave the statement to its new holder.
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

Query& Query::Bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Query& Query::Bind(int i, double v) {
  sqlite3_bind_double(st_, i, v);
  return *this;
}
Query& Query::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone before Step().
  sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Query& Query::BindNull(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Result<bool> Query::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return c_->Err(rc);
}

Result<void> Query::Exec() {
  for (;;) {
    Result<bool> r = Step();
    if (!r) return r.error();
    if (!*r) return Ok();
  }
}

int64_t Query::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Query::Real(int col) const { return sqlite3_column_double(st_, col); }
std::string Query::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // The length is asked for after the text, since fetching the text may convert the value.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}
bool Query::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // SQLite can return a handle even when opening fails; its message is read first, then it is
    // closed. Closing null does nothing.
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  // Statements go first, because sqlite3_close_v2 keeps the connection alive while any is left.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

Error Conn::Err(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  return classify(rc, msg && *msg ? msg : sqlite3_errstr(rc));
}

Result<void> Conn::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return classify(rc, std::move(text));
}

Result<Query> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return Err(rc);
    it = cache_.emplace(std::string(sql), st).first;
  }
  return Query(this, it->second);
}

int64_t Conn::LastInsertID() const { return sqlite3_last_insert_rowid(db_); }
int Conn::Changes() const { return sqlite3_changes(db_); }

Result<Tx> Tx::Begin(Conn& c) {
  if (Result<void> r = c.Exec("BEGIN IMMEDIATE"); !r) return r.error();
  return Tx(&c);
}

Tx::~Tx() {
  if (c_) (void)c_->Exec("ROLLBACK");
}

Result<void> Tx::Commit() {
  Result<void> r = c_->Exec("COMMIT");
  // Cleared only on success: a COMMIT that fails as busy leaves the transaction open, and the
  // destructor then rolls it back.
  if (r) c_ = nullptr;
  return r;
}

}  // namespace sw::event::sqlitestore
