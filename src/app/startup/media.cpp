#include "app/startup/media.h"

#include "base/log.h"
#include "mediatool/process.h"

namespace sw::startup {

std::string LocateMediaTool(const app::Options& o) {
  // With no dashboard, audio or video check wanted, the search is skipped, and with it the warning
  // about a missing tool.
  if ((o.Web.empty() && !o.Audio && !o.VideoCheck) || o.FFmpeg == "off") return "";
  std::string path = mediatool::Find(o.FFmpeg);
  if (path.empty()) {
    Warn(
        "ffmpeg no encontrado — thumbnails, vista en vivo y medición de audio desactivados "
        "(instalar ffmpeg o usar -ffmpeg)");
  }
  return path;
}

std::shared_ptr<audio::Monitor> NewAudioMonitor(const app::Options& o, const Context& run,
                                                const std::string& tool, audio::EventFn onSilence) {
  if (tool.empty()) return nullptr;
  audio::Config cfg{tool,
                    o.AudioSilenceDB,
                    o.AudioSilenceHold,
                    o.AudioTargetLUFS,
                    o.AudioToleranceLU,
                    o.AudioMaxStreams};
  return std::make_shared<audio::Monitor>(run, cfg, std::move(onSilence));
}

monitor::AudioQuery AudioQueryOf(const std::shared_ptr<audio::Monitor>& m) {
  if (!m) return nullptr;
  std::weak_ptr<audio::Monitor> w = m;
  return [w](const std::string& id, monitor::MediaAnswer<monitor::AudioStats>& last) {
    if (auto a = w.lock()) {
      a->Answer(id, last);
    } else {
      last = {};
    }
  };
}

void WireAudio(audio::Monitor& m, const app::Options& o, monitor::Manager& mgr) {
  m.SetSource([&mgr](const std::string& id) { return mgr.Tap(id); });
  mgr.InitAudioDefault(o.Audio);
  m.SetEnabled([&mgr](const std::string& id) { return mgr.AudioEnabled(id); },
               [&mgr] { return mgr.SwitchGeneration(); });
}

std::shared_ptr<video::Monitor> NewVideoMonitor(const app::Options& o, const Context& run,
                                                const std::string& tool, video::EventFn onPicture) {
  if (tool.empty()) return nullptr;
  video::Config cfg{tool,
                    {o.VideoFreezeDiff, o.VideoBlackLuma, o.VideoFrozenAfter, o.VideoBlackAfter},
                    o.VideoMaxStreams};
  return std::make_shared<video::Monitor>(run, cfg, std::move(onPicture));
}

monitor::VideoQuery VideoQueryOf(const std::shared_ptr<video::Monitor>& m) {
  if (!m) return nullptr;
  std::weak_ptr<video::Monitor> w = m;
  return [w](const std::string& id, monitor::MediaAnswer<monitor::VideoStats>& last) {
    if (auto v = w.lock()) {
      v->Answer(id, last);
    } else {
      last = {};
    }
  };
}

void WireVideo(video::Monitor& m, const app::Options& o, monitor::Manager& mgr) {
  m.SetSource([&mgr](const std::string& id) { return mgr.Tap(id); });
  mgr.InitVideoDefault(o.VideoCheck);
  m.SetEnabled([&mgr](const std::string& id) { return mgr.VideoEnabled(id); },
               [&mgr] { return mgr.SwitchGeneration(); });
}

Thumbnails StartThumbnailer(const std::string& tool, const app::Options& o, const Context& run,
                            monitor::Manager& mgr,
                            std::function<void(const std::string&)> onUpdate) {
  Thumbnails t;
  thumb::Provider src{[&mgr] { return mgr.List(); },
                      [&mgr](const std::string& id) { return mgr.Capture(id); }};
  t.T = std::make_shared<thumb::Thumbnailer>(tool, std::move(src), std::move(onUpdate));
  t.T->SetInterval(o.ThumbInterval);
  // The option is a percentage and the thumbnailer takes a fraction: 25 becomes 0.25.
  t.T->SetCPUShare(o.ThumbCPU / 100.0);
  std::weak_ptr<thumb::Thumbnailer> w = t.T;
  mgr.SetThumbController(o.ThumbInterval, [w](Duration d) {
    if (auto th = w.lock()) th->SetInterval(d);
  });
  // The task owns a share of the thumbnailer, so moving or dropping t.T can't pull it away
  // mid-cycle. Run gets the context and no stop token: the stop request a jthread makes on
  // destruction has no effect here, and the join waits until run ends.
  t.Task = std::jthread([th = t.T, run] { th->Run(run); });
  return t;
}

}  // namespace sw::startup
