// The start-up of the services that run the external media tool: locating ffmpeg, the audio
// monitor with its wiring to the stream manager, and the thumbnailer for the web dashboard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/options.h"
#include "audio/monitor.h"
#include "base/context.h"
#include "monitor/manager.h"
#include "monitor/runner.h"
#include "thumb/thumb.h"
#include "video/monitor.h"

namespace sw::startup {

// The media tool's path from -ffmpeg, looked up only when the dashboard or audio measurement
// wants it; empty when off or not found (the latter with a warning).
std::string LocateMediaTool(const app::Options& o);

// The audio monitor on run (null without the tool). onSilence receives the silences (may be
// empty).
std::shared_ptr<audio::Monitor> NewAudioMonitor(const app::Options& o, const Context& run,
                                                const std::string& tool, audio::EventFn onSilence);

// The runners' audio query on the monitor (empty without one).
monitor::AudioQuery AudioQueryOf(const std::shared_ptr<audio::Monitor>& m);

// Makes the manager the audio monitor's tap source and per-stream switch, with -audio as the
// default. The monitor must be closed before the manager goes.
void WireAudio(audio::Monitor& m, const app::Options& o, monitor::Manager& mgr);

// The picture check on run (null without the tool). onPicture receives its starts and ends (may be
// empty).
std::shared_ptr<video::Monitor> NewVideoMonitor(const app::Options& o, const Context& run,
                                                const std::string& tool, video::EventFn onPicture);
monitor::VideoQuery VideoQueryOf(const std::shared_ptr<video::Monitor>& m);
// Makes the manager the check's tap source and per-stream switch, with -video-check as default.
void WireVideo(video::Monitor& m, const app::Options& o, monitor::Manager& mgr);

// The thumbnailer and its cycle task, which ends with the run context (and is joined by Stop).
struct Thumbnails {
  std::shared_ptr<thumb::Thumbnailer> T;
  std::jthread Task;
  void Stop() {
    if (Task.joinable()) Task.join();
  }
};

// Creates the thumbnailer on the manager, sets -thumb-interval, registers its interval with the
// manager as the thumbnail-interval control and starts its cycle. onUpdate is the web sink's
// notification of a new picture. Stop it (after run ends) before the manager goes.
Thumbnails StartThumbnailer(const std::string& tool, const app::Options& o, const Context& run,
                            monitor::Manager& mgr,
                            std::function<void(const std::string&)> onUpdate);

}  // namespace sw::startup
