/*
 * Measures the audio of streams by running the media tool on each one's tap. Monitor gives the
 * ToolMonitor template its defaults, the Gate function and the status texts. In a worker, runOnce
 * feeds the tool's lines through handleLine into a Measurement, from which Stats answers. One
 * mutex guards the measurement and the gate reason, which the run's callbacks share with the
 * callers of SetGate and Stats.
 */
#include "audio/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/toolmonitor_impl.h"
#include "base/text.h"
#include "mediatool/process.h"

namespace sw::audio {

Config WithDefaults(Config c) {
  // Zero means unset for the levels, so an actual 0 cannot be configured. ToleranceLU and
  // MaxStreams are left alone because zero has its own meaning there.
  if (c.SilenceDB == 0) c.SilenceDB = -50;
  if (c.SilenceHold < kNanosecond) c.SilenceHold = 2 * kSecond;
  if (c.TargetLUFS == 0) c.TargetLUFS = -23;
  return c;
}

// The first silencedetect reports when all channels are silent together, the second, with mono=1,
// each channel by itself. With the defaults they read n=-50dB:d=2 and n=-50dB:d=2:mono=1.
std::vector<std::string> Args(const Config& c) {
  double hold = Seconds(c.SilenceHold);
  std::string filter = fmt::format(
      "ebur128=peak=true,silencedetect=n={:g}dB:d={:g},silencedetect=n={:g}dB:d={:g}:mono=1",
      c.SilenceDB, hold, c.SilenceDB, hold);
  // The log level has to stay at info, since the filters print their figures at that level and a
  // quieter one would leave nothing to parse.
  return {"-hide_banner", "-nostats", "-loglevel", "info", "-probesize", "1M",  "-analyzeduration",
          "1M",           "-f",       "mpegts",    "-i",   "pipe:0",     "-vn", "-map",
          "0:a:0",        "-af",      filter,      "-f",   "null",       "-"};
}

std::pair<std::string, std::string> Gate(const monitor::Snapshot& s) {
  if (!s.TS.Synced || s.TS.Programs.empty()) return {"esperando la PMT", ""};
  std::vector<ts::AudioES> es = s.TS.AudioStreams();
  if (es.empty()) return {"el stream no declara pista de audio", ""};
  // One clear track is enough to open the gate, and its type name is returned; the refusal needs
  // every track to be scrambled.
  for (const ts::AudioES& a : es) {
    if (!a.Scrambled) return {"", a.TypeName};
  }
  return {"audio cifrado: no se puede decodificar", es.front().TypeName};
}

class worker : public WorkerThread {
 public:
  // id_ is declared before m_, so it copies id before m_ moves from it; swapping the two
  // declarations could leave id_ empty.
  worker(std::string id, const Config& cfg, TapProvider src, EventFn onEvent,
         std::shared_ptr<const Clock> clock, const Context& parent, const std::string& codec)
      : WorkerThread(parent, std::move(clock)),
        id_(id),
        cfg_(cfg),
        src_(std::move(src)),
        onEvent_(std::move(onEvent)),
        m_(std::move(id), cfg.SilenceHold, cfg.TargetLUFS, cfg.ToleranceLU) {
    m_.SetCodec(codec);
  }
  // Joins here, while the members still exist: runOnce uses them on the thread, and the base
  // destructor runs only after they are destroyed.
  ~worker() override { Join(); }

  void SetGate(const std::string& reason, const std::string& codec) {
    std::lock_guard lock(mu_);
    gateReason_ = reason;
    // Gate gives no codec while the PMT is awaited; the last known name is kept then.
    if (!codec.empty()) m_.SetCodec(codec);
  }

  monitor::AudioStats Stats(Time now) {
    std::lock_guard lock(mu_);
    monitor::AudioStats a = m_.Stats(now);
    if (gateReason_.empty()) return a;
    // Starts from an empty record so that figures measured before the gate closed are not shown as
    // current.
    monitor::AudioStats gated;
    gated.Detail = gateReason_;
    gated.Codec = a.Codec;
    return gated;
  }

 private:
  void handleLine(std::string_view line) {
    std::optional<SilenceEvent> ev;
    {
      std::lock_guard lock(mu_);
      ev = m_.Handle(line, clock_->Now());
      // A gated stream keeps its process but reports nothing.
      if (!gateReason_.empty()) ev.reset();
    }
    // Called with the mutex released, so a callback may ask this worker for its Stats without
    // deadlocking.
    if (ev && onEvent_) onEvent_(*ev);
  }

  void runOnce() override {
    // Standard output carries nothing (the null muxer): it goes to /dev/null rather than to a
    // pipe and a task that would only discard it.
    RunOnTap(ctx_, src_, id_, mediatool::Command{cfg_.FFmpeg, Args(cfg_), true, false, true},
             {[this](const std::string& text) {
                std::lock_guard lock(mu_);
                m_.Failed(text);
              },
              [this] {
                std::lock_guard lock(mu_);
                m_.Started(clock_->Now());
              },
              [this](std::string_view l) { handleLine(l); }, nullptr,
              [this] {
                std::lock_guard lock(mu_);
                m_.Ended();
              }});
  }

  const std::string id_;
  const Config cfg_;
  const TapProvider src_;
  const EventFn onEvent_;

  std::mutex mu_;
  Measurement m_;
  std::string gateReason_;
};

Monitor::Monitor(const Context& ctx, Config cfg, EventFn onEvent,
                 std::shared_ptr<const Clock> clock)
    : ToolMonitor(ctx, WithDefaults(std::move(cfg)), std::move(onEvent), std::move(clock), Gate,
                  {"medición de audio desactivada para este stream",
                   "tope de medición de audio alcanzado ({})"}) {}

// Instantiated here, where worker is a complete type; the header's extern declaration makes other
// sources use this instance.
template class ToolMonitor<worker, monitor::AudioStats, Config, EventFn>;

}  // namespace sw::audio
