// The snapshot sinks of the standard output (text lines, JSON lines, nothing), the fan-out that
// passes every snapshot to all consumers, and the one JSON encoding of a snapshot.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "monitor/snapshot.h"

namespace sw::ui {

enum class WriteStatus {
  Ok,       // everything written
  Closed,   // the output went away for good (nobody reads it, or it was closed)
  Stopped,  // stop was requested while the output could not take the bytes
  Failed,   // a passing failure (a full disk): these bytes are lost, errno says why
};
// Writes bytes to an output; may wait for it, but gives up when stop is requested.
using Writer = std::function<WriteStatus(std::string_view bytes, std::stop_token stop)>;
// Writes to a file descriptor without ever blocking for longer than a poll period, so that a
// stop request ends a write to a pipe that nobody drains.
Writer FDWriter(int fd);
Writer StdoutWriter();

// Passes every snapshot to each member in order, on the caller's thread. Members are added at
// start-up, before any runner starts; each member guards its own state.
class MultiSink : public monitor::Sink, public monitor::SinkRemover, public monitor::SinkPauser {
 public:
  MultiSink() = default;
  explicit MultiSink(std::vector<std::shared_ptr<monitor::Sink>> members)
      : members_(std::move(members)) {}
  void Add(std::shared_ptr<monitor::Sink> s) {
    if (s) members_.push_back(std::move(s));
  }
  const std::vector<std::shared_ptr<monitor::Sink>>& Members() const { return members_; }

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& sourceID) override;
  // Members that cannot pause forget the stream instead.
  void PauseSource(const std::string& sourceID) override;

 private:
  std::vector<std::shared_ptr<monitor::Sink>> members_;
};

// The bytes of a line: a whole text, or an earlier encoding with one short span put in place
// of another (an idle stream's repeat with its own times), kept without copying the rest.
class Line {
 public:
  Line() = default;
  explicit Line(std::shared_ptr<const std::string> whole) : base_(std::move(whole)) {}
  // base[0, cut) + mid + base[resume, end); false when mid is too long to hold.
  bool Patch(std::shared_ptr<const std::string> base, size_t cut, size_t resume,
             std::string_view mid);

  explicit operator bool() const { return base_ != nullptr; }
  size_t size() const {
    return patched_ ? base_->size() - (resume_ - cut_) + midLen_ : base_ ? base_->size() : 0;
  }
  void AppendTo(std::string& out) const;
  // The whole text; a patched line is made whole here (once) and stays so.
  const std::shared_ptr<const std::string>& Whole();

 private:
  std::shared_ptr<const std::string> base_;
  uint32_t cut_ = 0, resume_ = 0;
  uint8_t midLen_ = 0;
  bool patched_ = false;
  std::array<char, 96> mid_{};
};

// A sink that writes one line per snapshot on its own task. Update formats the line and queues
// it; the writer task writes the queue in order, so a slow or blocked output never holds the
// runners (they share one ticker thread). When the queue is full the new line is dropped and
// counted.
class LineSink : public monitor::Sink {
 public:
  struct Options {
    size_t MaxQueuedBytes = 8 << 20;
    // Time given at Close to write what is still queued.
    Duration Grace = kSecond;
    // Once a line is queued the writer waits until no line came for this long (or for a full
    // batch) before writing, so the lines of one tick leave together in a few writes instead of
    // one wake-up each.
    Duration Linger = 2 * kMillisecond;
    // The output went away: called once, on the writer task; nothing is written afterwards.
    std::function<void()> OnClosed;
  };
  LineSink(Writer w, Options o);
  ~LineSink() override;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void Update(const monitor::Snapshot& s) final;
  // The producers ran a batch of snapshots (the ticker's end of a batch): what it queued goes
  // out now, in one wake-up of the writer. From the first call on, the writer waits for these
  // instead of lingering after each first line; a line no batch end follows waits at most
  // kMaxLinger.
  void BatchEnd();
  // Waits until every queued line was written (or the output went away).
  void Flush();
  // Writes what is queued for at most the grace, then stops the writer. Idempotent.
  void Close();
  // Lines dropped because the queue was full, and lines lost because a write failed.
  uint64_t Dropped() const;
  uint64_t Lost() const;

 protected:
  // The line of a snapshot without its newline (the writer adds it); empty writes nothing. A
  // JSON line is the snapshot's shared encoding itself, or the base of an idle repeat with its
  // times patched in, queued without a copy.
  virtual Line line(const monitor::Snapshot& s) = 0;

 private:
  void run(const std::stop_token& stop);
  void sayDrops(uint64_t dropped);
  // The most one write takes.
  static constexpr size_t kBatchBytes = 256 * 1024;
  // Queued bytes that wake the writer before the batch ends (or cut its linger short), so a
  // large batch is written while it is still being made; at most a quarter of the queue.
  static constexpr size_t kWakeBytes = 1024 * 1024;
  static constexpr Duration kMaxLinger = 50 * kMillisecond;

  Writer w_;
  Options opts_;
  const size_t wakeBytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // lines queued, or closing
  std::condition_variable drained_;  // the queue emptied, or the output went away
  // The writer takes the whole queue at once (a swap) and writes it outside the lock.
  std::vector<Line> q_;
  size_t bytes_ = 0;     // queued
  size_t inflight_ = 0;  // taken by the writer, not yet written: still counts against the cap
  uint64_t dropped_ = 0;
  uint64_t lost_ = 0;
  // Said on standard error once per episode, from the writer task (never from Update).
  uint64_t droppedSaid_ = 0;
  bool dropping_ = false;
  uint64_t lostAtFailure_ = 0;
  bool failing_ = false;
  bool writing_ = false;  // the writer holds lines it has not written yet
  bool idle_ = false;       // the writer waits for a first line
  bool lingering_ = false;  // the writer waits for the rest of a batch
  bool batched_ = false;    // BatchEnd is called: the writer waits for it
  bool kicked_ = false;     // a batch ended with lines queued
  int flushing_ = 0;        // Flush calls waiting: no lingering for them
  bool closing_ = false;
  bool gone_ = false;  // the output went away
  bool done_ = false;  // the writer task has ended
  std::jthread thread_;
};

// One text line per snapshot. The stream's name and identifier prefix each line when showID is
// set, and whenever more than one stream is known to the sink.
class TextSink : public LineSink, public monitor::SinkRemover {
 public:
  TextSink(Writer w, bool showID, Options o = {})
      : LineSink(std::move(w), std::move(o)), showID_(showID) {}
  ~TextSink() override { Close(); }
  // Streams that are monitored but may not have delivered a snapshot yet.
  void NoteStreams(const std::vector<std::string>& ids);
  void RemoveSource(const std::string& sourceID) override;

 protected:
  Line line(const monitor::Snapshot& s) override;

 private:
  const bool showID_;
  std::mutex idsMu_;
  std::set<std::string> ids_;
};

// The text line of a snapshot, without its newline. Control characters from outside (names,
// URLs, details) are shown escaped.
std::string FormatTextLine(const monitor::Snapshot& s, bool showID);

// One compact JSON object per snapshot and line.
class JSONSink : public LineSink {
 public:
  explicit JSONSink(Writer w, Options o = {}) : LineSink(std::move(w), std::move(o)) {}
  ~JSONSink() override { Close(); }

 protected:
  Line line(const monitor::Snapshot& s) override;
};

// Service mode: nothing on standard output.
class NopSink : public monitor::Sink {
 public:
  void Update(const monitor::Snapshot&) override {}
};

// The envelope of a snapshot: every field under its own name plus "health" (the name of the
// state) and "status_error" (the source error's text, when there is one).
Json SnapshotEnvelope(const monitor::Snapshot& s);

// The compact JSON encoding of a snapshot (no newline). Encoded once per snapshot: every caller
// with the same snapshot object shares the same bytes.
// A snapshot whose encoding has a base (an idle stream's earlier snapshot) gets that base with
// its own At and Uptime patched in.
Result<std::shared_ptr<const std::string>> MarshalSnapshot(const monitor::Snapshot& s);

// The same bytes as MarshalSnapshot, but an idle repeat whose encoding nobody made yet is its
// base with the times patched in, without a copy of the base.
Result<Line> MarshalLine(const monitor::Snapshot& s);

// base (an encoding of this stream) with the At and Uptime of s; empty when base is not one.
Line PatchTimes(const std::shared_ptr<const std::string>& base, const monitor::Snapshot& s);

}  // namespace sw::ui
