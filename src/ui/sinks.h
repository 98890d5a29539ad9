// The snapshot sinks of the standard output (text lines, JSON lines, nothing), the fan-out that
// passes every snapshot to all consumers, and the one JSON encoding of a snapshot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "monitor/snapshot.h"

namespace sw::ui {

// Receives whole lines (or JSON records) ready to be written at once.
using Writer = std::function<void(std::string_view)>;
// Writes to standard output with as few write calls as possible (one per line).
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

// One text line per snapshot.
class TextSink : public monitor::Sink {
 public:
  // showID: prefix each line with the stream's name and redacted identifier.
  TextSink(Writer w, bool showID) : w_(std::move(w)), showID_(showID) {}
  void Update(const monitor::Snapshot& s) override;

 private:
  std::mutex mu_;
  Writer w_;
  bool showID_;
};

// The text line of a snapshot, without its newline.
std::string FormatTextLine(const monitor::Snapshot& s, bool showID);

// One compact JSON object per snapshot and line.
class JSONSink : public monitor::Sink {
 public:
  explicit JSONSink(Writer w) : w_(std::move(w)) {}
  void Update(const monitor::Snapshot& s) override;

 private:
  std::mutex mu_;
  Writer w_;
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
Result<std::shared_ptr<const std::string>> MarshalSnapshot(const monitor::Snapshot& s);

}  // namespace sw::ui
