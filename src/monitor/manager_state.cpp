// The manager's state: restoring the stream table and the settings from the state file at
// start-up, saving them after every change, and retrying the streams that could not open.
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "monitor/manager.h"
#include "monitor/statefile.h"

namespace sw::monitor {

// The caller holds mu_. The copy of pending_ brings in paused streams and those waiting for a
// retry, then running streams overwrite an entry with the same URL, so each URL is saved once, in
// URL order, with its live settings.
void Manager::persistLocked() {
  if (statePath_.empty()) return;
  std::map<std::string, StreamSpec> all = pending_;
  for (const auto& [url, ms] : streams_) all[url] = specOfLocked(url, ms);

  Json j = Json::object();
  if (all.empty()) {
    j["streams"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& [url, spec] : all) list.push_back(spec);
    j["streams"] = std::move(list);
  }
  j["default_thresholds"] = defaultTh_;
  j["snmp"] = snmp_;
  j["audio_default"] = defaultAudio_;
  if (access_.IsSet()) j["access"] = access_;
  if (!groupOrder_.empty()) j["group_order"] = groupOrder_;
  // Saved in whole seconds, with any fraction cut off: 1500 ms is stored as 1.
  if (thumbOverride_) {
    j["thumb_interval_sec"] =
        std::chrono::duration_cast<std::chrono::seconds>(*thumbOverride_).count();
  }

  SaveState(statePath_, j, all.empty());
}

// A joinable retry_ means the loop was already started; assigning over a joinable std::thread
// would end the process.
void Manager::startRetryLoopLocked() {
  if (retry_.joinable()) return;
  retry_ = std::thread([this] { retryLoop(); });
}

// mu_ is released while sleeping, and the period is read afresh for each wait, so a change takes
// effect from the next one.
void Manager::retryLoop() {
  for (;;) {
    Duration period;
    {
      std::lock_guard lock(mu_);
      period = retryPeriod_;
    }
    if (!ctx_.SleepFor(period)) return;
    std::lock_guard lock(mu_);
    // Specs are copied out first, so that adding a stream can change pending_ without upsetting
    // this iteration. Paused streams sit in pending_ too and are passed over.
    std::vector<StreamSpec> due;
    for (const auto& [url, spec] : pending_) {
      if (!paused_.count(url)) due.push_back(spec);
    }
    bool any = false;
    for (const auto& spec : due) {
      if (addLocked(spec)) any = true;
    }
    if (any) persistLocked();
  }
}

std::vector<std::string> Manager::EnablePersistence(const std::string& path) {
  std::vector<std::string> warnings;
  std::vector<std::shared_ptr<runTask>> toStop;
  std::vector<std::string> stoppedURLs;
  std::function<void()> applies;
  {
    std::lock_guard lock(mu_);
    statePath_ = path;
    StateRead rd = ReadStateFile(path);
    Result<StateFile> st = StateFile{};
    bool unusable = false;
    if (rd.notRegular) {
      // Never read, renamed or written over: a mistyped -state must not move a directory.
      warnings.push_back(fmt::format("estado {} ilegible: {}", path, rd.data.error()));
      warnings.push_back("el estado no se guarda en esta ejecución");
      statePath_.clear();
      startRetryLoopLocked();
      return warnings;
    }
    if (!rd.notExist) {
      if (!rd.data) {
        warnings.push_back(fmt::format("estado {} ilegible: {}", path, rd.data.error()));
        unusable = true;
      } else {
        st = DecodeState(*rd.data);
        if (!st) {
          warnings.push_back(fmt::format("estado {} corrupto: {}", path, st.error()));
          unusable = true;
        } else if (ToValidUTF8(*rd.data) != *rd.data) {
          warnings.push_back(
              fmt::format("estado {}: bytes UTF-8 inválidos reemplazados por U+FFFD", path));
        }
      }
    }
    if (unusable) {
      if (::rename(path.c_str(), (path + ".corrupt").c_str()) == 0) {
        warnings.push_back(fmt::format(
            "estado ilegible preservado en {}.corrupt; la sonda arranca sin streams (recuperación "
            "manual)",
            path));
      }
      startRetryLoopLocked();
      return warnings;
    }

    std::vector<std::function<void()>> calls;
    if (st->defaultTh) {
      defaultTh_ = *st->defaultTh;
      for (auto& [url, ms] : streams_) {
        if (!ms.th) ms.runner->UpdateThresholds(defaultTh_);
      }
    }
    if (st->audioDefault) defaultAudio_ = *st->audioDefault;
    switchGen_++;  // the defaults and the streams' own switches below
    if (st->snmp) {
      snmp_ = *st->snmp;
      if (snmpApply_) calls.push_back([f = snmpApply_, c = snmp_] { f(c); });
    }
    if (st->thumbSec) {
      const int64_t sec = *st->thumbSec;
      if (sec < kThumbMin / kSecond || sec > kThumbMax / kSecond) {
        warnings.push_back(
            fmt::format("cadencia del mosaico guardada fuera de rango ({}); se usa la del flag",
                        SecondsText(sec)));
      } else {
        const Duration d = sec * kSecond;
        thumbOverride_ = d;
        if (thumbApply_) calls.push_back([f = thumbApply_, d] { f(d); });
      }
    }
    if (st->access) {
      access_ = *st->access;
      if (accessApply_) calls.push_back([f = accessApply_, c = access_] { f(c); });
    }
    groupOrder_ = st->groupOrder;

    std::set<std::string> seen;
    for (const StreamSpec& spec : st->streams.value_or(std::vector<StreamSpec>{})) {
      if (spec.URL.empty()) continue;
      // A stream listed twice keeps its first entry (with its paused flag).
      if (!seen.insert(spec.URL).second) {
        warnings.push_back(fmt::format("stream {} repetido en el estado: se usa la primera entrada",
                                       Quote(spec.URL)));
        continue;
      }
      if (auto it = streams_.find(spec.URL); it != streams_.end()) {
        managedStream& ms = it->second;
        if (ms.name.empty() && !spec.Name.empty()) {
          ms.name = spec.Name;
          ms.runner->Rename(spec.Name);
        }
        ms.group = spec.Group;
        ms.th = spec.Thresholds;
        ms.audio = spec.Audio;
        ms.video = spec.Video;
        ms.relay = spec.Relay;
        if (spec.Thresholds) ms.runner->UpdateThresholds(*spec.Thresholds);
        if (spec.Paused) {
          StreamSpec p = specOfLocked(spec.URL, ms);
          p.Paused = true;
          toStop.push_back(ms.task);
          stoppedURLs.push_back(spec.URL);
          streams_.erase(it);
          pending_[spec.URL] = std::move(p);
          paused_.insert(spec.URL);
        }
      } else if (spec.Paused) {
        pending_[spec.URL] = spec;
        paused_.insert(spec.URL);
      } else if (Result<void> r = addLocked(spec); !r) {
        warnings.push_back(
            fmt::format("stream {} del estado no pudo abrirse (se reintenta cada {}): {}",
                        Quote(spec.URL), FormatDuration(retryPeriod_), r.error()));
        pending_[spec.URL] = spec;
      }
    }
    persistLocked();
    startRetryLoopLocked();
    applies = [calls = std::move(calls)] {
      for (const auto& c : calls) c();
    };
  }
  for (size_t i = 0; i < toStop.size(); i++) {
    stopAndWait(toStop[i]);
    PauseSink(sink_.get(), stoppedURLs[i]);
  }
  if (applies) applies();
  return warnings;
}

}  // namespace sw::monitor
