// Frozen and black pictures: per checked stream one ffmpeg, fed from the stream's tap, decodes
// the key frames only, shrinks each to a small gray picture on its standard output and logs its
// timestamp on standard error; the detector compares consecutive pictures. A Sink: every
// snapshot decides whether a stream is checked.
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

#include "audio/toolmonitor.h"
#include "audio/workers.h"
#include "base/context.h"
#include "base/time.h"
#include "monitor/snapshot.h"
#include "monitor/tap.h"
#include "video/detect.h"

namespace sw::video {

// Size of the gray pictures compared.
inline constexpr int kWidth = 64;
inline constexpr int kHeight = 36;

struct Config {
  std::string FFmpeg;  // resolved path of the tool
  video::Limits Limits;
  int MaxStreams = 0;  // 0: no cap
};

// The tool's arguments: key frames only, one decoding thread, scaled to kWidth x kHeight gray.
std::vector<std::string> Args(const Config& c);

// A start or end of a frozen or black picture of a stream.
struct Event {
  std::string SourceID;
  Change::What What = Change::Frozen;
  bool Start = false;
  Time At;
  sw::Duration Duration{};
};

using audio::Clock;
using audio::EnabledFn;
using audio::TapProvider;
using EventFn = std::function<void(const Event&)>;

// The reason a stream's pictures cannot be checked (empty when they can) and the video codec.
std::pair<std::string, std::string> Gate(const monitor::Snapshot& s);

// One stream's check (monitor.cpp).
class worker;

class Monitor : public audio::ToolMonitor<worker, monitor::VideoStats, Config, EventFn> {
 public:
  Monitor(const Context& ctx, Config cfg, EventFn onEvent = nullptr,
          std::shared_ptr<const Clock> clock = nullptr);
};

}  // namespace sw::video

extern template class sw::audio::ToolMonitor<sw::video::worker, sw::monitor::VideoStats,
                                             sw::video::Config, sw::video::EventFn>;
