// Manager: the set of monitored streams. It turns URLs into running streams through the source
// factory, pauses, resumes, renames, regroups, re-addresses and removes them, keeps per-stream and
// agent-wide settings, and mirrors all of it in a JSON state file so that the agent comes back
// after a restart with the same streams. Streams that cannot be opened are retried periodically.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "monitor/runner.h"
#include "monitor/snapshot.h"
#include "source/source.h"

namespace sw::monitor {

// Period of the retry of streams whose source failed to open.
constexpr Duration kRetryPeriod = 30 * kSecond;
// Bounds of the thumbnail cadence set from the dashboard.
constexpr Duration kThumbMin = kSecond;
constexpr Duration kThumbMax = kHour;

struct RelayConfig {
  std::string URL;         // "url"
  bool Enabled = false;    // "enabled"
  std::string Passphrase;  // "passphrase", written only when not empty
  bool operator==(const RelayConfig&) const = default;
};
void to_json(Json& j, const RelayConfig& r);
void from_json(const Json& j, RelayConfig& r);

struct SNMPConfig {
  bool Enabled = false;   // "enabled"
  std::string Target;     // "target"
  std::string Community;  // "community"
  std::string AlarmOn;    // "alarm_on"
  bool operator==(const SNMPConfig&) const = default;
};
void to_json(Json& j, const SNMPConfig& c);
void from_json(const Json& j, SNMPConfig& c);

struct AccessConfig {
  bool ViewerEnabled = false;  // "viewer_enabled"
  std::string ViewerUser;      // "viewer_user"
  std::string ViewerHash;      // "viewer_hash": bcrypt hash of the viewer password
  std::string AdminHash;       // "admin_hash", written only when not empty
  bool IsSet() const {
    return ViewerEnabled || !ViewerUser.empty() || !ViewerHash.empty() || !AdminHash.empty();
  }
  bool operator==(const AccessConfig&) const = default;
};
void to_json(Json& j, const AccessConfig& c);
void from_json(const Json& j, AccessConfig& c);

// One stream as listed and as persisted.
struct StreamSpec {
  std::string URL;                                // "url"
  std::string Name;                               // "name", when not empty
  std::string Group;                              // "group", when not empty
  std::optional<monitor::Thresholds> Thresholds;  // "thresholds", when present
  std::optional<bool> Audio;                      // "audio", when present
  std::optional<bool> Video;                      // "video", when present: picture check
  std::optional<RelayConfig> Relay;               // "relay", when present
  bool Paused = false;                            // "paused", when true
  bool operator==(const StreamSpec&) const = default;
};
void to_json(Json& j, const StreamSpec& s);
void from_json(const Json& j, StreamSpec& s);

// Turns a URL into an unopened source.
using SourceFactory =
    std::function<Result<std::shared_ptr<source::StreamSource>>(const std::string& url)>;
// Validates a URL that a stream is moved to (the stream URL parser).
using URLValidator = std::function<Result<void>(const std::string& url)>;

// The state file must be a regular file (or not exist yet): a directory or a FIFO named by
// mistake is refused before anything runs.
Result<void> CheckStatePath(const std::string& path);

class Manager {
 public:
  Manager(const Context& run, std::shared_ptr<Sink> sink, SourceFactory factory, Options base,
          monitor::Thresholds defaults, URLValidator validate);
  // Stops the retry loop and every runner.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Start-up wiring: these store without persisting or applying.
  void SetSNMPController(const monitor::SNMPConfig& cfg,
                         std::function<void(const monitor::SNMPConfig&)> apply);
  void SetAccessController(std::function<void(const monitor::AccessConfig&)> apply);
  void SetThumbController(Duration def, std::function<void(Duration)> apply);
  void InitAudioDefault(bool on);
  void InitVideoDefault(bool on);
  void SetRelaySwitch(bool on);
  void SetProblemsSwitch(bool on);
  // Tests shorten the retry period.
  void SetRetryPeriod(Duration d);

  Result<void> Add(const std::string& url, const std::string& name);
  bool Remove(const std::string& url);
  bool Rename(const std::string& url, const std::string& name);
  bool SetGroup(const std::string& url, const std::string& group);
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> Groups();
  void SetGroupOrder(const std::vector<std::string>& order);
  std::vector<StreamSpec> List();
  // (found, the resume's add error).
  std::pair<bool, Result<void>> SetPaused(const std::string& url, bool paused);
  Result<void> ChangeURL(const std::string& oldURL, const std::string& newURL);

  std::pair<monitor::Thresholds, std::map<std::string, std::optional<monitor::Thresholds>>>
  Thresholds();
  void SetDefaultThresholds(const monitor::Thresholds& th);
  bool SetStreamThresholds(const std::string& url, const std::optional<monitor::Thresholds>& th);

  std::pair<bool, std::map<std::string, std::optional<bool>>> AudioSettings();
  void SetAudioDefault(bool on);
  bool SetStreamAudio(const std::string& url, std::optional<bool> on);
  bool AudioEnabled(const std::string& url);
  // Changes whenever AudioEnabled or VideoEnabled may answer differently for some stream.
  uint64_t SwitchGeneration() const { return switchGen_.load(std::memory_order_acquire); }
  // Whether the stream's pictures are checked: its own "video" setting, else -video-check.
  bool VideoEnabled(const std::string& url);

  std::map<std::string, std::optional<RelayConfig>> RelaySettings();
  bool SetStreamRelay(const std::string& url, const std::optional<RelayConfig>& r);
  // (destination, enabled) of a running stream while the relay switch is on.
  std::pair<std::string, bool> StreamRelay(const std::string& url);
  std::string StreamRelayPassphrase(const std::string& url);
  bool RelayAllowed();
  bool RelaySRTAllowed();
  bool RelayAnyAllowed();
  bool ProblemsAllowed();

  monitor::SNMPConfig SNMPConfig();
  void SetSNMPConfig(const monitor::SNMPConfig& cfg);
  monitor::AccessConfig AccessConfig();
  void SetAccessConfig(const monitor::AccessConfig& cfg);

  struct ThumbStatus {
    Duration Effective{};
    Duration Default{};
    std::string Source;  // "override" or "flag"
  };
  ThumbStatus ThumbIntervalStatus();
  Result<void> SetThumbInterval(std::optional<Duration> d);

  // The TS ring of a running stream (empty when not running or without a ring).
  std::vector<uint8_t> Capture(const std::string& url);
  // The TS ring's bytes from about `from` on (the whole ring when it does not reach back so far).
  std::vector<uint8_t> CaptureSince(const std::string& url, Time from);
  // A tap on a running stream; nullopt (and nothing created) when it is not running.
  std::optional<TapSubscription> Tap(const std::string& url);
  // A direct tap on a running stream (see DirectTap), with its removal; nullopt (and nothing
  // added) when it is not running.
  std::optional<std::function<void()>> Direct(const std::string& url, std::shared_ptr<DirectTap> d);

  // Waits until the runner of every stream running at the call has ended.
  void Wait();
  // Loads the state file, applies it and turns persistence on. Returns the warnings.
  std::vector<std::string> EnablePersistence(const std::string& path);

 private:
  struct runTask;
  struct managedStream {
    std::shared_ptr<runTask> task;
    std::string name;
    std::string group;
    std::shared_ptr<Runner> runner;
    std::optional<monitor::Thresholds> th;
    std::optional<bool> audio;
    std::optional<RelayConfig> relay;
    std::optional<bool> video;
  };

  Result<void> addLocked(const StreamSpec& spec);
  StreamSpec specOfLocked(const std::string& url, const managedStream& ms) const;
  void persistLocked();
  void startRetryLoopLocked();
  void retryLoop();
  static void stopAndWait(const std::shared_ptr<runTask>& t);

  Context ctx_;
  std::shared_ptr<Sink> sink_;
  SourceFactory factory_;
  Options base_;
  URLValidator validate_;

  std::mutex mu_;
  std::map<std::string, managedStream> streams_;
  std::map<std::string, StreamSpec> pending_;
  std::set<std::string> paused_;
  std::string statePath_;
  monitor::Thresholds defaultTh_;
  bool defaultAudio_ = false;
  bool defaultVideo_ = false;
  std::atomic<uint64_t> switchGen_{0};  // bumped by every change of the audio and video switches
  monitor::SNMPConfig snmp_;
  std::function<void(const monitor::SNMPConfig&)> snmpApply_;
  monitor::AccessConfig access_;
  std::function<void(const monitor::AccessConfig&)> accessApply_;
  std::vector<std::string> groupOrder_;
  bool relaySwitch_ = false;
  bool problemsSwitch_ = false;
  Duration thumbDefault_{};
  std::optional<Duration> thumbOverride_;
  std::function<void(Duration)> thumbApply_;
  Duration retryPeriod_ = kRetryPeriod;
  std::thread retry_;
  std::vector<std::shared_ptr<runTask>> tasks_;  // every runner task started, joined at the end
};

}  // namespace sw::monitor
