// Audio quality monitor: one ffmpeg per measured stream, fed from the stream's tap, whose
// ebur128 and silencedetect lines give the loudness, the silences of the mix and the channels
// that are mute while the mix sounds. A Sink: every snapshot decides whether a stream is measured.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/measure.h"
#include "base/context.h"
#include "base/time.h"
#include "mediatool/process.h"
#include "monitor/snapshot.h"
#include "monitor/tap.h"

namespace sw::audio {

struct Config {
  std::string FFmpeg;       // resolved path of the tool
  double SilenceDB = -50;   // dBFS; 0 reads -50
  Duration SilenceHold{};   // below 1ns reads 2s
  double TargetLUFS = -23;  // 0 reads -23
  double ToleranceLU = 0;   // 0 or less: compliance not judged
  int MaxStreams = 0;       // 0: no cap
};
Config WithDefaults(Config c);

// The tool's arguments for c (the filter chain measures loudness, the mix and each channel).
std::vector<std::string> Args(const Config& c);

// A live copy of a stream's transport stream; nullopt when the stream is not running.
using TapProvider = std::function<std::optional<monitor::TapSubscription>(const std::string& id)>;
using EnabledFn = std::function<bool(const std::string& id)>;
using EventFn = std::function<void(const SilenceEvent&)>;

// Time and waiting, replaceable so that tests need not sleep through the back-off.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const { return Time::Now(); }
  // Waits d; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const { return ctx.SleepFor(d); }
};

class Monitor : public monitor::Sink, public monitor::SinkRemover {
 public:
  Monitor(const Context& ctx, Config cfg, EventFn onEvent = nullptr,
          std::shared_ptr<const Clock> clock = nullptr);
  // Closes.
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Stops every worker and waits for its process; later snapshots start nothing. The agent
  // closes the monitor before the tap source goes away. Idempotent.
  void Close();

  void SetSource(TapProvider src);
  void SetEnabled(EnabledFn enabled);

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& id) override;
  // The stream's measurement; nullopt when it is not measured and nothing explains why.
  std::optional<monitor::AudioStats> Stats(const std::string& id);

  class worker;

 private:
  // Joins the threads of workers whose stop has completed.
  void reapLocked();

  Context ctx_;
  Config cfg_;
  EventFn onEvent_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  TapProvider src_;
  EnabledFn enabled_;
  std::map<std::string, std::shared_ptr<worker>> workers_;
  std::map<std::string, std::string> gated_;
  std::vector<std::shared_ptr<worker>> retired_;
  bool closed_ = false;  // stopped, threads not yet joined
};

// Writes the tap's chunks to the tool until the run ends, the stream's reader ends (which ends
// the run) or the tool stops reading; then closes the tool's input. The tap's own bounded queue
// absorbs a slow tool: the stream's reader never waits for this task.
void FeedTool(const Context& run, monitor::TapQueue& q, mediatool::Process& p);

// The reason a stream cannot be measured (empty when it can) and the audio codec's name.
std::pair<std::string, std::string> Gate(const monitor::Snapshot& s);

}  // namespace sw::audio
