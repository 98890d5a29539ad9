/*
 * Runs an ffmpeg for a checked stream and turns its two outputs, raw gray pictures on one pipe and
 * log lines on the other, into freeze and black events. Both callbacks queue what they receive;
 * pictures and timestamps are paired by position and fed to the detector under one mutex, and the
 * resulting changes reach the event callback after the mutex is released. Each new process empties
 * the queues first, because pairing by position only holds within a single run.
 */
#include "video/monitor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>

#include "audio/parse.h"
#include "audio/toolmonitor_impl.h"
#include "base/text.h"
#include "mediatool/process.h"

namespace sw::video {

namespace {

// One byte per pixel: 64 x 36 = 2304. Raw video carries no frame marks, so this must match the
// size and format in the filter, or later pictures would be cut at the wrong place.
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight;
// Pictures and timestamps come on two pipes in the same order; a side this far ahead means the
// other lost its pairing (a pictures without a timestamp is judged on its arrival time).
constexpr size_t kMaxUnpaired = 16;

// Reads exactly out.size() bytes; false at the end of the pipe.
bool readFull(int fd, std::span<uint8_t> out) {
  // A pipe read may return less than asked for, so the count builds up: of 2304 bytes, a first
  // read of 1000 leaves 1304 to ask for. An end or an error partway through makes the caller drop
  // the partial picture.
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> Args(const Config&) {
  const std::string filter =
      fmt::format("scale={}:{}:flags=area,format=gray,showinfo", kWidth, kHeight);
  // The pairing depends on these: showinfo logs at info level, so a quieter -loglevel would
  // silence the timestamps, and passthrough keeps ffmpeg from dropping or duplicating pictures
  // after they were logged. -skip_frame stands before -i because it is an option for decoding the
  // input.
  return {"-hide_banner",
          "-nostats",
          "-loglevel",
          "info",
          "-probesize",
          "1M",
          "-analyzeduration",
          "1M",
          "-skip_frame",
          "nokey",
          "-threads",
          "1",
          "-f",
          "mpegts",
          "-i",
          "pipe:0",
          "-an",
          "-sn",
          "-dn",
          "-map",
          "0:v:0",
          "-vf",
          filter,
          "-fps_mode",
          "passthrough",
          "-f",
          "rawvideo",
          "pipe:1"};
}

std::pair<std::string, std::string> Gate(const monitor::Snapshot& s) {
  if (!s.TS.Synced || s.TS.Programs.empty()) return {"esperando la PMT", ""};
  std::string first;
  bool found = false;
  for (const auto& prog : s.TS.Programs) {
    for (const auto& es : prog.Streams) {
      if (!ts::IsVideoStreamType(es.StreamType)) continue;
      // A PID missing from the table counts as clear. One clear video track is enough to open the
      // gate, even after a scrambled one.
      bool scrambled = false;
      for (const auto& p : s.TS.PIDs) {
        if (p.PID == es.PID) scrambled = p.Scrambled;
      }
      if (!scrambled) return {"", es.TypeName};
      if (!found) first = es.TypeName;
      found = true;
    }
  }
  if (!found) return {"el stream no declara pista de video", ""};
  return {"video cifrado: no se puede decodificar", first};
}

class worker : public audio::WorkerThread {
 public:
  worker(std::string id, const Config& cfg, TapProvider src, EventFn onEvent,
         std::shared_ptr<const Clock> clock, const Context& parent, const std::string& codec)
      : audio::WorkerThread(parent, std::move(clock)),
        id_(std::move(id)),
        cfg_(cfg),
        src_(std::move(src)),
        onEvent_(std::move(onEvent)),
        det_(cfg.Limits),
        codec_(codec) {}
  // The thread runs this class's runOnce, so it has to end before the members below are destroyed;
  // joining in the base destructor would be too late.
  ~worker() override { Join(); }

  void SetGate(const std::string& reason, const std::string& codec) {
    std::lock_guard lock(mu_);
    gateReason_ = reason;
    // Gate gives no codec while the PMT is missing; the last known one is kept then.
    if (!codec.empty()) codec_ = codec;
  }

  monitor::VideoStats Stats(Time now) {
    std::lock_guard lock(mu_);
    monitor::VideoStats v;
    v.Codec = codec_;
    if (!gateReason_.empty()) {
      v.Detail = gateReason_;
      return v;
    }
    v.Measuring = running_;
    if (!running_) v.Detail = lastErr_;
    v.Frozen = det_.Frozen();
    v.FrozenSeconds = v.Frozen ? Seconds(now - det_.FrozenSince()) : 0;
    v.Freezes = det_.Freezes();
    v.Black = det_.Black();
    v.BlackSeconds = v.Black ? Seconds(now - det_.BlackSince()) : 0;
    v.Blacks = det_.Blacks();
    v.KeyFrames = det_.Frames();
    v.Luma = det_.Luma();
    v.Difference = det_.Difference();
    v.Updated = updated_;
    return v;
  }

 private:
  // Pairs pictures with timestamps in order and runs the detector on each pair; the events
  // go out once the lock is released.
  void pairLocked(Time now, std::vector<Change>& out) {
    // The oldest picture waits for its timestamp until more than 16 are queued: with 17 pictures
    // and no timestamps, one is fed with NaN and 16 remain.
    while (!frames_.empty() && (!pts_.empty() || frames_.size() > kMaxUnpaired)) {
      double pts = std::numeric_limits<double>::quiet_NaN();
      if (!pts_.empty()) {
        pts = pts_.front();
        pts_.pop_front();
      }
      std::vector<Change> c = det_.Feed(frames_.front(), pts, now);
      frames_.pop_front();
      updated_ = now;
      out.insert(out.end(), c.begin(), c.end());
    }
    while (pts_.size() > kMaxUnpaired) pts_.pop_front();
  }

  void deliver(const std::vector<Change>& changes) {
    if (!onEvent_) return;
    for (const Change& c : changes) onEvent_(Event{id_, c.what, c.Start, c.At, c.Duration});
  }

  // Takes its own copy of the picture, because the reading loop refills the same buffer and relies
  // on it keeping its full size.
  void onPicture(std::vector<uint8_t> px) {
    std::vector<Change> out;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(px));
      pairLocked(clock_->Now(), out);
      // A gated stream keeps its process but reports nothing.
      if (!gateReason_.empty()) out.clear();
    }
    deliver(out);
  }

  void onLine(std::string_view line) {
    std::vector<Change> out;
    std::optional<double> pts = ShowinfoPTS(line);
    {
      std::lock_guard lock(mu_);
      // A showinfo line with an unreadable time yields NaN, not nullopt, and is still queued:
      // skipping it would shift later pictures onto the wrong timestamps.
      if (pts) {
        pts_.push_back(*pts);
        pairLocked(clock_->Now(), out);
        if (!gateReason_.empty()) out.clear();
      } else if (audio::IsErrorLine(line)) {
        lastErr_ = std::string(TrimSpace(line));
      }
    }
    deliver(out);
  }

  void runOnce() override {
    audio::RunOnTap(ctx_, src_, id_, mediatool::Command{cfg_.FFmpeg, Args(cfg_), true, true, true},
                    {[this](const std::string& text) {
                       std::lock_guard lock(mu_);
                       lastErr_ = text;
                     },
                     [this] {
                       std::lock_guard lock(mu_);
                       running_ = true;
                       lastErr_.clear();
                       frames_.clear();
                       pts_.clear();
                       // Forgets only the last timestamp: the first picture with a known time then
                       // adds no duration, while the previous picture and a declared freeze carry
                       // over into the new process.
                       det_.Restart();
                     },
                     [this](std::string_view l) { onLine(l); },
                     [this](int fd) {
                       std::vector<uint8_t> px(kFrameBytes);
                       while (readFull(fd, px)) onPicture(px);
                     },
                     [this] {
                       std::lock_guard lock(mu_);
                       running_ = false;
                     }});
  }

  const std::string id_;
  const Config cfg_;
  const TapProvider src_;
  const EventFn onEvent_;

  std::mutex mu_;
  Detector det_;
  std::string codec_;
  std::string gateReason_;
  std::string lastErr_;
  bool running_ = false;
  Time updated_;
  std::deque<std::vector<uint8_t>> frames_;
  std::deque<double> pts_;
};

Monitor::Monitor(const Context& ctx, Config cfg, EventFn onEvent,
                 std::shared_ptr<const Clock> clock)
    // Unlike the audio measurement, a stream nobody switched on leaves no trace.
    : ToolMonitor(ctx, std::move(cfg), std::move(onEvent), std::move(clock), Gate,
                  {"", "tope de verificación de video alcanzado ({})"}) {
  cfg_.Limits = WithDefaults(cfg_.Limits);
}

}  // namespace sw::video

// The worker is complete only in this file, so the template is instantiated here; the extern
// declaration in the header keeps other units from trying.
template class sw::audio::ToolMonitor<sw::video::worker, sw::monitor::VideoStats,
                                      sw::video::Config, sw::video::EventFn>;
