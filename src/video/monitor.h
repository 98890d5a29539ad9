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

class Monitor : public monitor::Sink, public monitor::SinkRemover {
 public:
  Monitor(const Context& ctx, Config cfg, EventFn onEvent = nullptr,
          std::shared_ptr<const Clock> clock = nullptr);
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Stops every worker and waits for its process; later snapshots start nothing. Idempotent.
  void Close();

  void SetSource(TapProvider src);
  void SetEnabled(EnabledFn enabled);

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& id) override;
  // The stream's check; nullopt when it is not checked and nothing explains why.
  std::optional<monitor::VideoStats> Stats(const std::string& id);

  class worker;

 private:
  Context ctx_;
  Config cfg_;
  EventFn onEvent_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  TapProvider src_;
  EnabledFn enabled_;
  audio::WorkerSet<worker> workers_;
};

}  // namespace sw::video
