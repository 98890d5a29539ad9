// Forensic captures: when a healthy stream degrades, its transport stream is recorded to disk,
// the seconds kept in its TS ring before the fault (pre-roll) followed by a fixed time of live
// data (post-roll), with a JSON description beside it. A Sink: every snapshot may trigger.
//
// Files never leave the capture directory: names from requests are accepted only as plain base
// names of existing regular ".ts" files there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "monitor/snapshot.h"
#include "monitor/tap.h"

namespace sw::capture {

constexpr Duration kDefaultPostRoll = 15 * kSecond;
constexpr int kDefaultMaxFiles = 50;
// A recording starts this long before the first error of the fault's episode.
constexpr Duration kDefaultLeadIn = 3 * kSecond;
// Errors further apart than this belong to different episodes.
constexpr Duration kEpisodeGap = 30 * kSecond;
// Recordings under way at once.
constexpr int kDefaultMaxActive = 8;

// The description written beside each recording.
struct Meta {
  std::string File;    // "file": the recording's base name
  std::string Source;  // "source": the stream's source ID
  std::string Name;    // "name", left out when empty
  std::string Health;  // "health": the state that triggered
  std::string Detail;  // "detail", left out when empty
  Time At;             // "at": the triggering snapshot's time
  int64_t Bytes = 0;   // "bytes" written
  double Seconds = 0;  // "seconds" of post-roll
};
void to_json(Json& j, const Meta& m);
void from_json(const Json& j, Meta& m);

// The streams' recent bytes and live taps (the stream manager).
struct Source {
  std::function<std::vector<uint8_t>(const std::string& id)> Capture;
  std::function<std::optional<monitor::TapSubscription>(const std::string& id)> Tap;
  // The ring's bytes from about an instant on; without it the whole ring is the pre-roll.
  std::function<std::vector<uint8_t>(const std::string& id, Time from)> CaptureSince;
};

class Capturer : public monitor::Sink, public monitor::SinkRemover {
 public:
  // Creates dir with its parents (mode 0700). postRoll <= 0 means 15s, maxFiles <= 0 means 50.
  // onNew is called after each stored recording. Recordings end early when ctx ends.
  static Result<std::shared_ptr<Capturer>> New(const Context& ctx, const std::string& dir,
                                               Duration postRoll, int maxFiles,
                                               std::function<void()> onNew);
  ~Capturer() override;
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  void SetSource(Source src);
  // The pre-roll starts leadIn before the first error of the episode; a DEGRADED trigger means
  // errors for at least degradeAfter. leadIn <= 0 means 3 s.
  void SetLeadIn(Duration leadIn, Duration degradeAfter);
  // At most n recordings at a time (n <= 0 means kDefaultMaxActive); a fall beyond them is
  // counted in Skipped and said.
  void SetMaxActive(int n);
  // Ends every recording under way and waits for it (the source must outlive this). Idempotent.
  void Close();

  void Update(const monitor::Snapshot& s) override;
  // Forgets the stream's last health only.
  void RemoveSource(const std::string& id) override;

  // The descriptions in the directory, newest first.
  std::vector<Meta> List() const;
  // The full path of a recording in the directory, or empty.
  std::string Path(const std::string& file) const;
  // Removes a recording and its description; false when Path does not find it.
  bool Delete(const std::string& file);

  const std::string& Dir() const { return dir_; }
  // Recordings the disk refused (could not be created, written or stored), ever.
  uint64_t Lost() const;
  // Falls not recorded because -capture-max recordings were already under way, ever.
  uint64_t Skipped() const;

 private:
  Capturer(const Context& ctx, std::string dir, Duration postRoll, int maxFiles,
           std::function<void()> onNew);
  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // What Update remembers of a stream.
  struct seen {
    monitor::Health health = monitor::Health::Connecting;
    Time at;
    uint64_t errs = 0;
    Time firstErr, lastErr;  // the current episode of errors
  };
  // Where the fault of the triggering snapshot s began (its first error, or its last packet).
  Time faultStart(const monitor::Snapshot& s, const seen& st) const;
  void record(const monitor::Snapshot& s, const Source& src, Time from);
  void retain();
  void reapLocked();
  // A recording that could not be written: said once per episode, with the count when it ends.
  void failed(const std::string& path, int err);
  void stored();

  Context ctx_;
  const std::string dir_;
  const Duration postRoll_;
  const int maxFiles_;
  const std::function<void()> onNew_;

  mutable std::mutex mu_;
  Source src_;
  Duration leadIn_ = kDefaultLeadIn;
  Duration degradeAfter_{0};
  std::map<std::string, seen> last_;
  std::map<std::string, bool> active_;
  std::vector<task> tasks_;
  bool closed_ = false;
  uint64_t lost_ = 0, lostBefore_ = 0;
  bool failing_ = false;
  int maxActive_ = kDefaultMaxActive;
  uint64_t skipped_ = 0, skippedBefore_ = 0;
  bool saturated_ = false;
};

// The recording's base name: the UTC stamp of `at`, the FNV-1a hash of the source ID, ".ts".
std::string FileName(Time at, const std::string& sourceID);
// 32-bit FNV-1a.
uint32_t FNV1a(std::string_view s);
// The errors a snapshot has counted so far (continuity, TEI, sync losses).
uint64_t ErrorCount(const monitor::Snapshot& s);
// Whether a snapshot moving from `prev` to `next` starts a recording.
bool Triggers(monitor::Health prev, monitor::Health next);
// The ring's bytes from the first packet boundary, or empty when they do not end on one.
std::span<const uint8_t> AlignedPreRoll(std::span<const uint8_t> ring);

}  // namespace sw::capture
