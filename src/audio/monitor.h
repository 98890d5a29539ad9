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
#include "audio/workers.h"
#include "base/context.h"
#include "base/time.h"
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

using EventFn = std::function<void(const SilenceEvent&)>;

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
  Context ctx_;
  Config cfg_;
  EventFn onEvent_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  TapProvider src_;
  EnabledFn enabled_;
  WorkerSet<worker> workers_;
};

// The reason a stream cannot be measured (empty when it can) and the audio codec's name.
std::pair<std::string, std::string> Gate(const monitor::Snapshot& s);

}  // namespace sw::audio
