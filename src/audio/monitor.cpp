#include "audio/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "mediatool/process.h"

namespace sw::audio {

namespace {

constexpr Duration kBackoffStart = kSecond;
constexpr Duration kBackoffMax = 30 * kSecond;
// A run that lasted longer than this was healthy: the next failure starts the back-off afresh.
constexpr Duration kHealthyRun = 60 * kSecond;
constexpr size_t kMaxLine = 1 << 20;

const char* const kNoTap = "el stream no está disponible";

}  // namespace

Config WithDefaults(Config c) {
  if (c.SilenceDB == 0) c.SilenceDB = -50;
  if (c.SilenceHold < kNanosecond) c.SilenceHold = 2 * kSecond;
  if (c.TargetLUFS == 0) c.TargetLUFS = -23;
  return c;
}

std::vector<std::string> Args(const Config& c) {
  double hold = Seconds(c.SilenceHold);
  std::string filter = fmt::format(
      "ebur128=peak=true,silencedetect=n={:g}dB:d={:g},silencedetect=n={:g}dB:d={:g}:mono=1",
      c.SilenceDB, hold, c.SilenceDB, hold);
  return {"-hide_banner", "-nostats", "-loglevel", "info", "-probesize", "1M",  "-analyzeduration",
          "1M",           "-f",       "mpegts",    "-i",   "pipe:0",     "-vn", "-map",
          "0:a:0",        "-af",      filter,      "-f",   "null",       "-"};
}

void FeedTool(const Context& run, monitor::TapQueue& q, mediatool::Process& p) {
  mediatool::SigpipeBlock noSigpipe;
  std::vector<source::Buffer> batch;
  bool writing = true;
  while (writing && q.RecvBatch(run, batch)) {
    for (const source::Buffer& b : batch) {
      if (!(writing = mediatool::WriteAll(p.StdinFD(), b.span()))) break;
    }
  }
  if (writing && !run.Cancelled()) run.Cancel();
  p.CloseStdin();
}

std::pair<std::string, std::string> Gate(const monitor::Snapshot& s) {
  if (!s.TS.Synced || s.TS.Programs.empty()) return {"esperando la PMT", ""};
  std::vector<ts::AudioES> es = s.TS.AudioStreams();
  if (es.empty()) return {"el stream no declara pista de audio", ""};
  for (const ts::AudioES& a : es) {
    if (!a.Scrambled) return {"", a.TypeName};
  }
  return {"audio cifrado: no se puede decodificar", es.front().TypeName};
}

class Monitor::worker {
 public:
  worker(std::string id, const Config& cfg, TapProvider src, EventFn onEvent,
         std::shared_ptr<const Clock> clock, const Context& parent, const std::string& codec)
      : id_(id),
        cfg_(cfg),
        src_(std::move(src)),
        onEvent_(std::move(onEvent)),
        clock_(std::move(clock)),
        ctx_(parent.Child()),
        m_(std::move(id), cfg.SilenceHold, cfg.TargetLUFS, cfg.ToleranceLU) {
    m_.SetCodec(codec);
  }

  // The monitor joins the thread before it lets go of the worker.
  void Start() {
    thread_ = std::thread([this] {
      loop();
      finished_ = true;
    });
  }
  // Ends the current process and the run loop; does not wait.
  void Stop() { ctx_.Cancel(); }
  bool Finished() const { return finished_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void SetGate(const std::string& reason, const std::string& codec) {
    std::lock_guard lock(mu_);
    gateReason_ = reason;
    if (!codec.empty()) m_.SetCodec(codec);
  }

  monitor::AudioStats Stats(Time now) {
    std::lock_guard lock(mu_);
    monitor::AudioStats a = m_.Stats(now);
    if (gateReason_.empty()) return a;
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
    if (ev && onEvent_) onEvent_(*ev);
  }

  void fail(const std::string& text) {
    std::lock_guard lock(mu_);
    m_.Failed(text);
  }

  void loop() {
    Duration backoff = kBackoffStart;
    while (!ctx_.Cancelled()) {
      Time began = clock_->Now();
      runOnce();
      if (clock_->Now() - began > kHealthyRun) backoff = kBackoffStart;
      if (!clock_->Sleep(ctx_, backoff)) break;
      if (backoff < kBackoffMax) backoff *= 2;
    }
  }

  void runOnce() {
    std::optional<monitor::TapSubscription> tap = src_ ? src_(id_) : std::nullopt;
    if (!tap) {
      fail(kNoTap);
      return;
    }
    Context run = ctx_.Child();
    // Standard output carries nothing (the null muxer): it goes to /dev/null rather than to a
    // pipe and a task that would only discard it.
    mediatool::Command cmd{cfg_.FFmpeg, Args(cfg_), true, false, true};
    Result<std::unique_ptr<mediatool::Process>> started = mediatool::Process::Start(run, cmd);
    if (!started) {
      const Error& e = started.error();
      fail(mediatool::IsSpawnError(e) ? fmt::format("no se pudo lanzar ffmpeg: {}", e.Message())
                                      : e.Message());
      run.Cancel();
      tap->Cancel();
      return;
    }
    mediatool::Process& p = **started;
    {
      std::lock_guard lock(mu_);
      m_.Started(clock_->Now());
    }
    // The tap's own bounded queue absorbs a slow tool: the stream's reader never waits for this
    // task, and what does not fit is dropped (and counted) at the tap.
    std::thread feeder([&] { FeedTool(run, *tap->Out, p); });
    mediatool::ReadLines(p.StderrFD(), kMaxLine, [&](std::string_view l) { handleLine(l); });
    run.Cancel();
    p.Wait();
    feeder.join();
    {
      std::lock_guard lock(mu_);
      m_.Ended();
    }
    tap->Cancel();
  }

  const std::string id_;
  const Config cfg_;
  const TapProvider src_;
  const EventFn onEvent_;
  const std::shared_ptr<const Clock> clock_;
  const Context ctx_;  // ends on stop or with the agent
  std::thread thread_;
  std::atomic<bool> finished_{false};

  std::mutex mu_;
  Measurement m_;
  std::string gateReason_;
};

Monitor::Monitor(const Context& ctx, Config cfg, EventFn onEvent,
                 std::shared_ptr<const Clock> clock)
    : ctx_(ctx),
      cfg_(WithDefaults(std::move(cfg))),
      onEvent_(std::move(onEvent)),
      clock_(clock ? std::move(clock) : std::make_shared<const Clock>()) {}

Monitor::~Monitor() { Close(); }

void Monitor::Close() {
  std::vector<std::shared_ptr<worker>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, w] : workers_) all.push_back(w);
    workers_.clear();
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& w : all) w->Stop();
  for (auto& w : all) w->Join();
}

void Monitor::SetSource(TapProvider src) {
  std::lock_guard lock(mu_);
  src_ = std::move(src);
}

void Monitor::SetEnabled(EnabledFn enabled) {
  std::lock_guard lock(mu_);
  enabled_ = std::move(enabled);
}

void Monitor::reapLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<worker>& w) {
    if (!w->Finished()) return false;
    w->Join();
    return true;
  });
}

void Monitor::Update(const monitor::Snapshot& s) {
  auto [reason, codec] = Gate(s);
  TapProvider src;
  EnabledFn enabled;
  {
    std::lock_guard lock(mu_);
    src = src_;
    enabled = enabled_;
  }
  if (!src) return;
  bool on = !enabled || enabled(s.SourceID);

  std::lock_guard lock(mu_);
  if (closed_) return;
  reapLocked();
  auto it = workers_.find(s.SourceID);
  if (!on) {
    if (it != workers_.end()) {
      it->second->Stop();
      retired_.push_back(it->second);
      workers_.erase(it);
    }
    gated_[s.SourceID] = "medición de audio desactivada para este stream";
    return;
  }
  if (it != workers_.end()) {
    it->second->SetGate(reason, codec);
    return;
  }
  if (!reason.empty()) {
    gated_[s.SourceID] = reason;
    return;
  }
  if (cfg_.MaxStreams > 0 && static_cast<int>(workers_.size()) >= cfg_.MaxStreams) {
    gated_[s.SourceID] = fmt::format("tope de medición de audio alcanzado ({})", cfg_.MaxStreams);
    return;
  }
  gated_.erase(s.SourceID);
  auto w = std::make_shared<worker>(s.SourceID, cfg_, src, onEvent_, clock_, ctx_, codec);
  workers_[s.SourceID] = w;
  w->Start();
}

void Monitor::RemoveSource(const std::string& id) {
  std::lock_guard lock(mu_);
  reapLocked();
  gated_.erase(id);
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  it->second->Stop();
  retired_.push_back(it->second);
  workers_.erase(it);
}

std::optional<monitor::AudioStats> Monitor::Stats(const std::string& id) {
  std::shared_ptr<worker> w;
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (auto it = workers_.find(id); it != workers_.end()) w = it->second;
    if (auto it = gated_.find(id); it != gated_.end()) text = it->second;
  }
  if (!w) {
    if (text.empty()) return std::nullopt;
    monitor::AudioStats a;
    a.Detail = text;
    return a;
  }
  return w->Stats(clock_->Now());
}

}  // namespace sw::audio
