// The member functions of ToolMonitor; included by the source file that instantiates it.
#pragma once

#include "audio/toolmonitor.h"

namespace sw::audio {

// A null clock is replaced by the default Clock, so Stats can use clock_ without a check.
template <class W, class S, class C, class E>
ToolMonitor<W, S, C, E>::ToolMonitor(const Context& ctx, C cfg, E onEvent,
                                     std::shared_ptr<const Clock> clock, GateFn gate,
                                     typename WorkerSet<W>::Texts texts)
    : ctx_(ctx),
      cfg_(std::move(cfg)),
      onEvent_(std::move(onEvent)),
      clock_(clock ? std::move(clock) : std::make_shared<const Clock>()),
      gate_(gate),
      workers_(std::move(texts)) {}

template <class W, class S, class C, class E>
ToolMonitor<W, S, C, E>::~ToolMonitor() {
  // The workers' threads are joined here, while the configuration, callback and clock they were
  // built from still exist.
  Close();
}

template <class W, class S, class C, class E>
void ToolMonitor<W, S, C, E>::Close() {
  workers_.Close();
}

template <class W, class S, class C, class E>
void ToolMonitor<W, S, C, E>::SetSource(TapProvider src) {
  std::lock_guard lock(mu_);
  src_ = std::move(src);
}

template <class W, class S, class C, class E>
void ToolMonitor<W, S, C, E>::SetEnabled(EnabledFn enabled, GenerationFn gen) {
  std::lock_guard lock(mu_);
  enabled_ = std::move(enabled);
  gen_ = std::move(gen);
  settled_.clear();
}

template <class W, class S, class C, class E>
void ToolMonitor<W, S, C, E>::Update(const monitor::Snapshot& s) {
  TapProvider src;
  EnabledFn enabled;
  bool tracked = false;  // verdicts are remembered against the switches' generation
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (!src_) return;
    if (gen_) {
      gen = gen_();
      // The same snapshot under the same switches gets the same verdict.
      if (s.Unchanged) {
        if (const uint64_t* g = settled_.Find(s); g && *g == gen) return;
      }
    }
    src = src_;
    enabled = enabled_;
    tracked = static_cast<bool>(gen_);
  }
  auto [reason, codec] = gate_(s);
  const bool on = !enabled || enabled(s.SourceID);
  const bool settled =
      workers_.Update(s.SourceID, on, reason, codec, cfg_.MaxStreams, [&, &codec = codec] {
        return std::make_shared<W>(s.SourceID, cfg_, src, onEvent_, clock_, ctx_, codec);
      });
  if (!tracked) return;
  std::lock_guard lock(mu_);
  if (settled) {
    *settled_.Get(s).first = gen;
  } else {
    settled_.erase(s.SourceID);
  }
}

template <class W, class S, class C, class E>
void ToolMonitor<W, S, C, E>::RemoveSource(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    settled_.erase(id);
  }
  workers_.Remove(id);
}

template <class W, class S, class C, class E>
std::optional<S> ToolMonitor<W, S, C, E>::Stats(const std::string& id) {
  monitor::MediaAnswer<S> a;
  Answer(id, a);
  return std::move(a.Value);
}

template <class W, class S, class C, class E>
void ToolMonitor<W, S, C, E>::Answer(const std::string& id, monitor::MediaAnswer<S>& last) {
  // A text stands until the set changes; a running measurement moves on by itself.
  if (last.Version != 0 && last.Version == workers_.Version()) return;
  auto f = workers_.Find(id);
  if (f.worker) {
    last.Version = 0;
    last.Value = f.worker->Stats(clock_->Now());
    return;
  }
  last.Version = f.version;
  if (f.text.empty()) {
    last.Value.reset();
    return;
  }
  S out;
  out.Detail = std::move(f.text);
  last.Value = std::move(out);
}

}  // namespace sw::audio
