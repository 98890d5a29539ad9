#include "monitor/runner.h"

#include <mutex>
#include <thread>

namespace sw::monitor {

// Zero and negative durations both count as unset: an Interval of 0 or -1 becomes 500 ms. The
// late-tick arithmetic in RunOpened divides by Interval and depends on this.
Options WithDefaults(Options o) {
  auto orDefault = [](Duration& d, Duration def) {
    if (d.count() <= 0) d = def;
  };
  orDefault(o.Interval, 500 * kMillisecond);
  orDefault(o.StallAfter, 2 * kSecond);
  orDefault(o.StartupMargin, kStartupMargin);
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
      eval_({opts_.Interval, opts_.StallAfter, opts_.ErrorHold, opts_.DegradeAfter,
             opts_.StartupMargin},
            {[this] {
               catchUpIdle();
               analyzer_->ResetTimebase();
             },
             [this] { return applyTraits(); }}),
      th_(opts_.Thresholds),
      nm_(opts_.Name),
      settling_(dynamic_cast<source::SettlingStats*>(src_.get())) {}

Runner::~Runner() {
  if (direct_) Stop();  // a runner started by StartDirect must not be fed any more once gone
  taps_.CloseAll();
}

void Runner::UpdateThresholds(const Thresholds& th) {
  std::unique_lock lock(thMu_);
  th_ = th;
  settingsGen_.fetch_add(1, std::memory_order_release);
}

void Runner::Rename(const std::string& name) {
  std::unique_lock lock(nmMu_);
  nm_ = name;
  settingsGen_.fetch_add(1, std::memory_order_release);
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
  appliedWindow_ = opts_.RateWindow;
  if (auto* rw = dynamic_cast<source::RateWindowSetter*>(src_.get())) {
    rw->SetRateWindow(opts_.RateWindow);
  }
  if (auto* tp = dynamic_cast<source::TraitProvider*>(src_.get())) {
    const source::Traits tr = tp->Traits();
    if (!tr.PCRWallclockJitter) analyzer_->SetWallclockJitter(false);
    analyzer_->SetPSIIntervalHint(tr.PSIIntervalHint);
    appliedHint_ = tr.PSIIntervalHint;
  }
}

void Runner::catchUpIdle() {
  if (!idle_.skippedTo.IsZero()) analyzer_->CatchUpIdle(idle_.skippedTo);
  if (!idle_.sourceSkippedTo.IsZero()) settling_->CatchUpIdle(idle_.sourceSkippedTo);
  idle_.skippedTo = idle_.sourceSkippedTo = Time();
  idle_.settled = idle_.sourceSettled = false;
}

Duration Runner::applyTraits() {
  auto* tp = dynamic_cast<source::TraitProvider*>(src_.get());
  if (!tp) return Duration(0);
  const source::Traits tr = tp->Traits();
  // Asked at every evaluation; the analyzer is told only what changed.
  if (tr.RateWindow.count() > 0 && tr.RateWindow != appliedWindow_) {
    catchUpIdle();  // the window changes: first where the skipped advances left it
    analyzer_->SetRateWindow(tr.RateWindow);
    appliedWindow_ = tr.RateWindow;
  }
  if (!appliedHint_ || tr.PSIIntervalHint != *appliedHint_) {
    analyzer_->SetPSIIntervalHint(tr.PSIIntervalHint);
    appliedHint_ = tr.PSIIntervalHint;
  }
  return tr.StallHint;
}

void Runner::Consume(const source::Chunk& c) {
  if (c.Discontinuity) analyzer_->NoteDiscontinuity();
  // Loading first spares a write to shared memory on every chunk after the first.
  if (!gotData_.load(std::memory_order_relaxed)) gotData_.store(true, std::memory_order_relaxed);
  if (ring_) ring_->Write(c.Data.span(), c.ReceivedAt);
  taps_.Fanout(c.Data);
  analyzer_->Feed(c.Data.span(), c.ReceivedAt);
}

void Runner::readLoop(const Context& readerCtx) {
  std::shared_ptr<source::ChunkQueue> q = src_->Chunks();
  std::vector<source::Chunk> batch;
  batch.reserve(64);
  // A null queue, or RecvBatch returning false, ends the loop. Taps are flushed once per batch of
  // up to 64 chunks rather than per chunk.
  while (q && q->RecvBatch(readerCtx, batch, 64)) {
    for (const auto& c : batch) Consume(c);
    taps_.Flush();
  }
  taps_.CloseAll();
}

namespace {

bool sameStatus(const source::Status& a, const source::Status& b) {
  return a.State == b.State && a.Detail == b.Detail && a.Err.has_value() == b.Err.has_value() &&
         (!a.Err || a.Err->Message() == b.Err->Message());
}

// Only transports whose record is all plain figures; SRT and HLS records move on their own.
bool sameTransport(const source::TransportStats& a, const source::TransportStats& b) {
  if (a.SRT || b.SRT || a.HLS || b.HLS || a.RTP.has_value() != b.RTP.has_value()) return false;
  if (a.RTP) {
    const source::RTPStats &x = *a.RTP, &y = *b.RTP;
    if (x.PacketsReceived != y.PacketsReceived || x.Lost != y.Lost || x.Reordered != y.Reordered ||
        x.LossRate != y.LossRate || x.PayloadType != y.PayloadType || x.SSRCsSeen != y.SSRCsSeen) {
      return false;
    }
  }
  return a.PacketsReceived == b.PacketsReceived && a.BytesReceived == b.BytesReceived &&
         a.PacketsPerSec == b.PacketsPerSec && a.MbpsRecvRate == b.MbpsRecvRate &&
         a.MaxGap == b.MaxGap && a.LastPacketAt == b.LastPacketAt &&
         a.SocketDrops == b.SocketDrops && a.SocketDropsSupported == b.SocketDropsSupported;
}

bool sameAudio(const AudioStats& a, const AudioStats& b) {
  return a.Measuring == b.Measuring && a.Detail == b.Detail && a.Silent == b.Silent &&
         a.SilentSeconds == b.SilentSeconds && a.Silences == b.Silences &&
         a.HasLoudness == b.HasLoudness && a.Codec == b.Codec && a.Updated == b.Updated &&
         !a.MuteChannels.items && !b.MuteChannels.items;
}

// A record the analyzer builds the same at any instant: nothing was ever fed to it.
bool pristine(const ts::Stats& st) {
  // Catches a chunk that lands after SnapshotAt read gotData_ as false: with TotalBytes at 188,
  // say, the record is not kept as the idle one.
  return st.TotalBytes == 0 && st.TotalPackets == 0 && st.BytesDiscarded == 0 &&
         st.PTSSamples.empty() && !st.PIDs.items && !st.PCR.items;
}

}  // namespace

Snapshot Runner::SnapshotAt(Time now) {
  if (Snapshot* idle = idleSnapshot(now)) return *idle;
  return build(now);
}

Snapshot* Runner::idleSnapshot(Time now) {
  if (!idle_.prev || gotData_.load(std::memory_order_acquire)) return nullptr;
  // The same reads, in the same order, as build; each is compared with what the kept snapshot
  // holds and put in its place only when it differs. The analyzer's record stays the kept one.
  Snapshot& s = *idle_.prev;
  bool same = true;
  auto put = [&same](auto& field, const auto& v, bool equal) {
    if (equal) return;
    field = v;
    same = false;
  };
  // The name and thresholds are read again only after a Rename or UpdateThresholds.
  const uint64_t settings = settingsGen_.load(std::memory_order_acquire);
  const bool settingsMoved = settings != idle_.settingsSeen;
  idle_.settingsSeen = settings;
  if (settingsMoved) {
    std::shared_lock lock(nmMu_);
    put(s.Name, nm_, s.Name == nm_);
  }
  s.At = now;
  s.Uptime = now - startedAt_;
  // A source that counts its state changes is read only after one.
  const uint64_t stateVersion = src_->StateVersion();
  if (stateVersion == 0 || stateVersion != idle_.stateSeen) {
    if (source::Status st = src_->State(); !sameStatus(st, s.Status)) {
      s.Status = std::move(st);
      same = false;
    }
    idle_.stateSeen = stateVersion;
  }
  // Once the source's statistics settle they are not asked for again until data arrives (see
  // catchUpIdle): only the instant of each skipped observation is kept, on the clock they read.
  if (idle_.sourceSettled) {
    idle_.sourceSkippedTo = Time::Now();
  } else {
    if (source::TransportStats tr = src_->Stats(); !sameTransport(tr, s.Transport)) {
      s.Transport = std::move(tr);
      same = false;
    }
    idle_.sourceSettled = settling_ != nullptr && settling_->StatsSettled();
  }
  // Once the analyzer's windows settle, the advances of the run are skipped (see CatchUpIdle).
  if (idle_.settled) {
    idle_.skippedTo = now;
  } else {
    idle_.settled = analyzer_->AdvanceIdle(now);
  }
  const TapStats taps = taps_.Stats();
  put(s.Taps, taps, s.Taps == taps);
  // The ring has nothing to trim: a stream that never received wrote nothing to it.
  if (settingsMoved) {
    std::shared_lock lock(thMu_);
    put(s.Thresholds, th_, s.Thresholds == th_);
  }
  const RecentErrors recent = eval_.Recent(now, CumulativeErrors(idle_.tsErrors, s.Taps));
  put(s.Recent, recent, s.Recent == recent);
  if (opts_.Audio) {
    static const AudioStats kNone;
    opts_.Audio(opts_.SourceID, audio_);
    // A text that stands (the same version) is the one already in place.
    if (audio_.Version == 0 || audio_.Version != idle_.audioSeen) {
      const AudioStats& a = audio_.Value ? *audio_.Value : kNone;
      put(s.Audio, a, sameAudio(a, s.Audio));
      idle_.audioSeen = audio_.Version;
    }
  }
  if (opts_.Video) {
    opts_.Video(opts_.SourceID, video_);
    if (video_.Version == 0 || video_.Version != idle_.videoSeen) {
      put(s.Video, video_.Value, s.Video == video_.Value);
      idle_.videoSeen = video_.Version;
    }
  }
  const bool unrecovered = eval_.SRTUnrecovered(now, s.Transport);
  put(s.SRTUnrecovered, unrecovered, s.SRTUnrecovered == unrecovered);
  const auto [h, detail] = eval_.EvaluateQuiet(s, now);
  put(s.Health, h, s.Health == h);
  if (s.HealthDetail != detail) {
    s.HealthDetail.assign(detail);
    same = false;
  }
  const bool outage = eval_.StartupOutage();
  put(s.NoDataOutage, outage, s.NoDataOutage == outage);

  s.Unchanged = same;
  s.Encoded = EncodingCache();
  idle_.takeBytes = false;
  if (!same) {
    idle_.bytes.reset();
    idle_.takeBytes = true;
  } else if (idle_.bytes) {
    s.Encoded.SetBase(idle_.bytes, idle_.hint);
  } else {
    idle_.takeBytes = true;  // nothing encoded the earlier ones: this one's bytes will do
  }
  return &s;
}

Snapshot Runner::build(Time now) {
  if (startedAt_.IsZero()) startedAt_ = now;
  catchUpIdle();
  // Read once: a chunk arriving meanwhile shows from the next snapshot on.
  const bool fed = gotData_.load(std::memory_order_acquire);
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
    opts_.Audio(opts_.SourceID, audio_);
    if (audio_.Value) s.Audio = *audio_.Value;
  }
  if (opts_.Video) {
    opts_.Video(opts_.SourceID, video_);
    s.Video = video_.Value;
  }
  s.SRTUnrecovered = eval_.SRTUnrecovered(now, s.Transport);
  auto [h, detail] = eval_.Evaluate(s, now, fed);
  s.Health = h;
  s.HealthDetail = std::move(detail);
  s.NoDataOutage = eval_.StartupOutage();
  rememberIdle(s, fed);
  return s;
}

void Runner::rememberIdle(const Snapshot& s, bool fed) {
  // Built afresh: no snapshot was kept (idleSnapshot takes every other one), or data arrived.
  idle_ = idleCache{};
  if (fed || !pristine(s.TS)) return;
  idle_.prev = s;
  idle_.tsErrors = CumulativeErrors(s.TS, TapStats{});
  idle_.takeBytes = true;  // its encoding is the base of the next ones
}

// The callbacks hold a bare this, so the runner must outlive the delivery; Stop and RunOpened
// close the source to end it. A false return sends RunOpened to readLoop instead.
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
  // debounces measured between ticks are exact multiples of the interval. The origin is kept
  // here so that the function holds only the runner and needs no storage of its own.
  wall0_ = wall0;
  mono0_ = mono0;
  return [this](MonoTime scheduled) {
    const Time now = wall0_ + (scheduled - mono0_);
    auto deliver = [this](Snapshot& s) {
      s.Slots.Reset(&slots_);
      if (sink_) sink_->Update(s);
      // The encoding the sinks made of a new idle snapshot is the base of the next ones.
      if (idle_.takeBytes) {
        idle_.bytes = s.Encoded.Peek();
        idle_.hint = 0;
      } else if (idle_.hint == 0 && s.Encoded.Base() == idle_.bytes) {
        idle_.hint = s.Encoded.BaseHint();
      }
    };
    // An idle stream's snapshot is delivered where it is kept, without a copy.
    if (Snapshot* idle = idleSnapshot(now)) {
      deliver(*idle);
      return;
    }
    Snapshot s = build(now);
    deliver(s);
  };
}

bool Runner::StartDirect() {
  if (!opts_.Ticker || !dynamic_cast<source::DirectSource*>(src_.get())) return false;
  const auto [wall0, mono0] = AlignedStart(Time::Now(), MonoNow());
  start(wall0);
  attach();
  std::lock_guard lock(stopMu_);
  direct_ = true;
  // If Stop got in first, no ticker entry is added, as no later Stop would remove it.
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
  // An ID of 0 means no entry was added. Ticks are removed first, and the source closes before the
  // taps it feeds.
  if (tickerID_ != 0) opts_.Ticker->Remove(tickerID_);
  (void)src_->Close();
  taps_.CloseAll();
}

void Runner::RunOpened(const Context& ctx) {
  const auto [wall0, mono0] = AlignedStart(Time::Now(), MonoNow());
  start(wall0);
  // Not derived from ctx: when ctx ends, the reader goes on until the source has closed its queue
  // or Cancel is called below.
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
      // Skips missed ticks but stays on the grid. With a 500 ms interval, next at 1500 and now at
      // 2700, two intervals are added: the tick for 2500 runs at once, those for 1500 and 2000 are
      // dropped, and 3000 follows.
      if (next <= now) next += ((now - next) / opts_.Interval) * opts_.Interval;
    }
  }

  (void)src_->Close();
  // The source closes its queue (or ends its direct delivery) once closed; the reader's own
  // context is a safety net for a source that does not.
  readerCtx.Cancel();
  // The reader uses this runner's members, so it must be finished before RunOpened returns. With
  // direct delivery there is no thread to join.
  if (reader.joinable()) reader.join();
  taps_.CloseAll();
  (void)src_->Close();
}

}  // namespace sw::monitor
