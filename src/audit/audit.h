// The audit log: who entered the dashboard, from where, and what they changed. One JSON line per
// entry, appended by one writer task fed through a bounded queue (a full queue drops and counts),
// rotated to "<path>.1" when the file reaches its size limit, purged by age once a day, and read
// back by Query.
//
//   auto log = std::make_shared<audit::Log>(path, retain);
//   log->Start(run);                 // the writer task, until run ends (then drains and closes)
//   log->Record(entry);              // from any thread, never waits
//   log->Query(since, limit);        // newest first
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace sw::audit {

// One line of the file. Members other than at, ip and action are left out when empty or zero.
struct Entry {
  Time at;
  std::string ip;
  std::string via;     // the nearest trusted proxy that relayed the request
  std::string user;    // for "login_fail", the name that was tried
  std::string role;    // "admin", "viewer" or "super"
  std::string action;  // "login", "login_fail", "logout", "write" or "refused" (a summary)
  std::string method;
  std::string path;    // without the query
  std::string target;  // the stream concerned, as its public identifier
  int64_t items = 0;   // streams in a bulk request
  bool bulk = false;   // a bulk import (a list of streams)
  bool replace = false;  // a bulk import that replaces the whole list
  int status = 0;      // the answer's HTTP status
  int64_t count = 0;   // "refused": refusals left out of the log in its minute
  int64_t addresses = 0;  // "refused": the addresses they came from
  bool operator==(const Entry&) const = default;
};
void to_json(Json& j, const Entry& e);
// Throws on a malformed entry (the reader skips such lines).
void from_json(const Json& j, Entry& e);

// Every text member is cut to this many bytes (at a character boundary, marked with "…"), so
// that no request can make one entry large.
constexpr size_t kMaxField = 256;
// The entry with every text member cut to kMaxField.
Entry Capped(Entry e);

// The budget of refusals without identity (failed logins and Basic credentials, unauthenticated
// writes): per minute at most perMinute of them are recorded, and at most perAddress from one
// address; the rest are counted and written as one "refused" entry when the minute is over (ip:
// the address that was left out most). Logins and accepted writes never pass through it, so a
// flood of anonymous requests cannot push them out of the files.
class RefusalBudget {
 public:
  static constexpr int kPerAddress = 10;
  static constexpr size_t kMaxAddresses = 10000;
  explicit RefusalBudget(int perMinute = 60, int perAddress = kPerAddress);

  struct Verdict {
    bool record = false;           // write this refusal
    std::optional<Entry> summary;  // the summary of the minute that ended, to write first
  };
  Verdict Admit(const std::string& ip, Time now);
  // The summary of a minute that has ended, if one is due (called on any other entry).
  std::optional<Entry> Due(Time now);

 private:
  std::optional<Entry> rollLocked(Time now);

  const int perMinute_, perAddress_;
  std::mutex mu_;
  Time window_;  // start of the current minute
  int taken_ = 0;
  std::map<std::string, int> byAddr_;    // recorded this minute
  std::map<std::string, int64_t> left_;  // left out this minute
  int64_t leftTotal_ = 0;
};

// What the login code and the role gate hand their entries to; empty when there is no log.
using Recorder = std::function<void(Entry)>;

constexpr int64_t kMaxBytes = 4 * 1024 * 1024;
constexpr size_t kQueue = 256;
constexpr Duration kPurgeEvery = 24 * kHour;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr int kDefaultLimit = 500;

class Log {
 public:
  // retain <= 0 keeps everything.
  Log(std::string path, Duration retain, int64_t maxBytes = kMaxBytes, size_t queue = kQueue,
      std::function<Time()> now = Time::Now);
  // Ends the writer task (as if its context ended) and waits for it.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Sets `at` to now when unset and queues the entry without waiting; a full queue drops it and
  // counts it in Dropped.
  void Record(Entry e);
  // The writer task on a thread of its own, until ctx ends. Once only.
  void Start(const Context& ctx);
  // Stops the writer task now and waits for it (idempotent).
  void Close();
  // The writer task itself: purge once, then append entries as they come and purge daily; when
  // ctx ends, append what is still queued and close the file.
  void Run(const Context& ctx);

  // Entries of both files at or after since (zero: all), the newest `limit` (<= 0: 500), newest
  // first. Reads without the lock: a query during a rotation or purge may miss or repeat entries
  // of that moment.
  std::vector<Entry> Query(Time since, int limit) const;
  uint64_t Dropped() const { return dropped_.load(); }
  const std::string& Path() const { return path_; }

  // One step of the writer task; public for tests and tools.
  void Append(const Entry& e);
  void Purge();

 private:
  bool openLocked();
  void closeLocked();

  const std::string path_;
  const Duration retain_;
  const int64_t maxBytes_;
  std::function<Time()> now_;
  Chan<Entry> ch_;
  std::atomic<uint64_t> dropped_{0};

  std::mutex mu_;  // the open file and its size
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex taskMu_;
  std::optional<Context> taskCtx_;
  std::jthread task_;
};

// Entries of one file at or after since (zero: all); false when the file cannot be read
// completely (missing, a read error, or a line longer than 1 MiB). Damaged lines are skipped.
bool ReadFile(const std::string& path, Time since, std::vector<Entry>& out);

}  // namespace sw::audit
