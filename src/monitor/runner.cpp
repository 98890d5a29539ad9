#include "monitor/runner.h"

#include <mutex>
#include <thread>

namespace sw::monitor {

Options WithDefaults(Options o) {
  auto orDefault = [](Duration& d, Duration def) {
    if (d.count() <= 0) d = def;
  };
  orDefault(o.Interval, 500 * kMillisecond);
  orDefault(o.StallAfter, 2 * kSecond);
  orDefault(o.RateWindow, 2 * kSecond);
  orDefault(o.ErrorHold, 30 * kSecond);
  orDefault(o.DegradeAfter, 3 * kSecond);
  return o;
}

Runner::Runner(std::shared_ptr<source::StreamSource> src, std::shared_ptr<Sink> sink, Options o)
    : opts_(WithDefaults(std::move(o))),
      src_(std::move(src)),
      sink_(std::move(sink)),
      analyzer_(ts::NewAnalyzer()),
      ring_(opts_.Ring.Max > 0       ? std::make_unique<TSRing>(opts_.Ring)
            : opts_.CaptureBytes > 0 ? std::make_unique<TSRing>(opts_.CaptureBytes)
                                     : nullptr),
      eval_({opts_.Interval, opts_.StallAfter, opts_.ErrorHold, opts_.DegradeAfter},
            {[this] { analyzer_->ResetTimebase(); }, [this] { return applyTraits(); }}),
      th_(opts_.Thresholds),
      nm_(opts_.Name) {}

Runner::~Runner() {
  if (direct_) Stop();  // a runner started by StartDirect must not be fed any more once gone
  taps_.CloseAll();
}

void Runner::UpdateThresholds(const Thresholds& th) {
  std::unique_lock lock(thMu_);
  th_ = th;
}

void Runner::Rename(const std::string& name) {
  std::unique_lock lock(nmMu_);
  nm_ = name;
}

std::vector<uint8_t> Runner::Capture() const {
  if (!ring_) return {};
  return ring_->Snapshot();
}

std::vector<uint8_t> Runner::CaptureSince(Time from) const {
  if (!ring_) return {};
  return ring_->SnapshotSince(from);
}

void Runner::start(Time now) {
  startedAt_ = now;
  analyzer_->SetRateWindow(opts_.RateWindow);
  if (auto* rw = dynamic_cast<source::RateWindowSetter*>(src_.get())) {
    rw->SetRateWindow(opts_.RateWindow);
  }
  if (auto* tp = dynamic_cast<source::TraitProvider*>(src_.get())) {
    const source::Traits tr = tp->Traits();
    if (!tr.PCRWallclockJitter) analyzer_->SetWallclockJitter(false);
    analyzer_->SetPSIIntervalHint(tr.PSIIntervalHint);
  }
}

Duration Runner::applyTraits() {
  auto* tp = dynamic_cast<source::TraitProvider*>(src_.get());
  if (!tp) return Duration(0);
  const source::Traits tr = tp->Traits();
  if (tr.RateWindow.count() > 0) analyzer_->SetRateWindow(tr.RateWindow);
  analyzer_->SetPSIIntervalHint(tr.PSIIntervalHint);
  return tr.StallHint;
}

void Runner::Consume(const source::Chunk& c) {
  if (c.Discontinuity) analyzer_->NoteDiscontinuity();
  if (!gotData_.load(std::memory_order_relaxed)) gotData_.store(true, std::memory_order_relaxed);
  if (ring_) ring_->Write(c.Data.span(), c.ReceivedAt);
  taps_.Fanout(c.Data);
  analyzer_->Feed(c.Data.span(), c.ReceivedAt);
}

void Runner::readLoop(const Context& readerCtx) {
  std::shared_ptr<source::ChunkQueue> q = src_->Chunks();
  std::vector<source::Chunk> batch;
  batch.reserve(64);
  while (q && q->RecvBatch(readerCtx, batch, 64)) {
    for (const auto& c : batch) Consume(c);
    taps_.Flush();
  }
  taps_.CloseAll();
}

Snapshot Runner::SnapshotAt(Time now) {
  if (startedAt_.IsZero()) startedAt_ = now;
  Snapshot s;
  s.SourceID = opts_.SourceID;
  {
    std::shared_lock lock(nmMu_);
    s.Name = nm_;
  }
  s.URI = opts_.URI;
  s.At = now;
  s.Uptime = now - startedAt_;
  s.Status = src_->State();
  s.Transport = src_->Stats();
  s.TS = analyzer_->Snapshot(now);
  s.Taps = taps_.Stats();
  if (ring_) ring_->Trim(now);
  {
    std::shared_lock lock(thMu_);
    s.Thresholds = th_;
  }
  s.Recent = eval_.Recent(now, CumulativeErrors(s.TS, s.Taps));
  if (opts_.Audio) {
    if (auto a = opts_.Audio(opts_.SourceID)) s.Audio = std::move(*a);
  }
  s.SRTUnrecovered = eval_.SRTUnrecovered(now, s.Transport);
  auto [h, detail] = eval_.Evaluate(s, now, gotData_.load(std::memory_order_relaxed));
  s.Health = h;
  s.HealthDetail = std::move(detail);
  return s;
}

bool Runner::attach() {
  auto* d = dynamic_cast<source::DirectSource*>(src_.get());
  if (!d) return false;
  d->Attach(
      [this](std::span<source::Chunk> batch) {
        for (const auto& c : batch) Consume(c);
        taps_.Flush();
      },
      [this] { taps_.CloseAll(); });
  return true;
}

Ticker::Fn Runner::tickFn(Time wall0, MonoTime mono0) {
  // Snapshots are taken at their scheduled instants, not at the wake-up's, so that holds and
  // debounces measured between ticks are exact multiples of the interval.
  return [this, wall0, mono0](MonoTime scheduled) {
    Snapshot s = SnapshotAt(wall0 + (scheduled - mono0));
    if (sink_) sink_->Update(s);
  };
}

bool Runner::StartDirect() {
  if (!opts_.Ticker || !dynamic_cast<source::DirectSource*>(src_.get())) return false;
  const Time wall0 = Time::Now();
  const MonoTime mono0 = MonoNow();
  start(wall0);
  attach();
  std::lock_guard lock(stopMu_);
  direct_ = true;
  if (!stopped_) {
    tickerID_ = opts_.Ticker->Add(AddSaturated(mono0, opts_.Interval), opts_.Interval,
                                  tickFn(wall0, mono0));
  }
  return true;
}

void Runner::Stop() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  if (tickerID_ != 0) opts_.Ticker->Remove(tickerID_);
  (void)src_->Close();
  taps_.CloseAll();
}

void Runner::RunOpened(const Context& ctx) {
  const Time wall0 = Time::Now();
  const MonoTime mono0 = MonoNow();
  start(wall0);
  Context readerCtx = Context::Background();
  std::thread reader;
  if (!attach()) reader = std::thread([this, readerCtx] { readLoop(readerCtx); });

  auto tick = tickFn(wall0, mono0);
  const MonoTime first = AddSaturated(mono0, opts_.Interval);
  if (opts_.Ticker) {
    const Ticker::ID id = opts_.Ticker->Add(first, opts_.Interval, tick);
    ctx.Wait();
    opts_.Ticker->Remove(id);
  } else {
    // A periodic ticker: when a delivery overruns, one tick waits and the rest are dropped.
    MonoTime next = first;
    while (ctx.SleepFor(next - MonoNow())) {
      tick(next);
      next = AddSaturated(next, opts_.Interval);
      const MonoTime now = MonoNow();
      if (next <= now) next += ((now - next) / opts_.Interval) * opts_.Interval;
    }
  }

  (void)src_->Close();
  // The source closes its queue (or ends its direct delivery) once closed; the reader's own
  // context is a safety net for a source that does not.
  readerCtx.Cancel();
  if (reader.joinable()) reader.join();
  taps_.CloseAll();
  (void)src_->Close();
}

}  // namespace sw::monitor
