// A small RAII layer over the SQLite C API: a connection that keeps its prepared statements and
// reuses them, a scoped use of one statement (reset when the scope ends), and error values that
// keep SQLite's busy condition recognisable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sw::event::sqlitestore {

// The cause of every error that comes from a busy or locked database (after the busy timeout).
extern const Error ErrBusy;
// The cause of every error that says the file cannot take the write (full, read-only, I/O error,
// damaged): retrying later may succeed once the disk is fixed.
extern const Error ErrWrite;

class Conn;

// One use of a cached prepared statement: bind, step, read columns. Resets the statement and
// clears its bindings when it goes out of scope.
class Query {
 public:
  Query(Query&& o) noexcept : c_(o.c_), st_(o.st_) { o.st_ = nullptr; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // Parameters are numbered from 1.
  Query& Bind(int i, int64_t v);
  Query& Bind(int i, double v);
  Query& Bind(int i, std::string_view v);
  Query& BindNull(int i);

  // Advances: true with a row, false when done; an error otherwise.
  Result<bool> Step();
  // Runs a statement that returns no rows.
  Result<void> Exec();

  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Conn;
  Query(Conn* c, sqlite3_stmt* st) : c_(c), st_(st) {}
  Conn* c_;
  sqlite3_stmt* st_;
};

// One database connection. Not safe for concurrent use: its owner serialises access.
class Conn {
 public:
  // Opens an existing file (no creation) for reading and writing.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements with no parameters.
  Result<void> Exec(const char* sql);
  // The cached prepared statement for sql (prepared on first use).
  Result<Query> Prepare(std::string_view sql);
  int64_t LastInsertID() const;
  int Changes() const;

  // An error from a SQLite result code, with the connection's message.
  Error Err(int rc) const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// A transaction on a connection: rolled back when it goes out of scope uncommitted.
class Tx {
 public:
  // BEGIN IMMEDIATE: takes the write lock at once (waiting up to the busy timeout).
  static Result<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  Result<void> Commit();

 private:
  explicit Tx(Conn* c) : c_(c) {}
  Conn* c_;
};

}  // namespace sw::event::sqlitestore
