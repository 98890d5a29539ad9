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
#include "audio/toolmonitor.h"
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

// One stream's measurement (monitor.cpp).
class worker;

class Monitor : public ToolMonitor<worker, monitor::AudioStats, Config, EventFn> {
 public:
  Monitor(const Context& ctx, Config cfg, EventFn onEvent = nullptr,
          std::shared_ptr<const Clock> clock = nullptr);
};
extern template class ToolMonitor<worker, monitor::AudioStats, Config, EventFn>;

// The reason a stream cannot be measured (empty when it can) and the audio codec's name.
std::pair<std::string, std::string> Gate(const monitor::Snapshot& s);

}  // namespace sw::audio
