// One stream's audio measurement as the tool's lines build it: loudness, the silence of the mix
// and the channels that are silent on their own. Not synchronised: its owner locks.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "audio/parse.h"
#include "base/time.h"
#include "monitor/snapshot.h"

namespace sw::audio {

struct SilenceEvent {
  std::string SourceID;
  Time At;
  bool Start = false;
  sw::Duration Duration{};  // of a silence that ended
};

class Measurement {
 public:
  // hold: how long the level stays under the threshold before the tool reports a silence;
  // tolerance 0 or less leaves compliance unjudged.
  Measurement(std::string id, Duration hold, double targetLUFS, double toleranceLU)
      : id_(std::move(id)), hold_(hold), target_(targetLUFS), tolerance_(toleranceLU) {}

  // A new process of the tool started at now; what was measured stays.
  void Started(Time now) {
    startedAt_ = now;
    running_ = true;
    lastErr_.clear();
  }
  void Ended() {
    running_ = false;
    st_.Measuring = false;
  }
  // The reason a run failed, shown while no process runs.
  void Failed(std::string text) { lastErr_ = std::move(text); }

  // Handles one line of the tool's standard error, read at now. Returns the silence event it
  // gives, if any.
  std::optional<SilenceEvent> Handle(std::string_view line, Time now);

  void SetCodec(const std::string& codec) { st_.Codec = codec; }
  // The record shown at now.
  monitor::AudioStats Stats(Time now) const;

 private:
  void loudness(const R128& r, Time now);
  std::optional<SilenceEvent> silence(const SilenceMark& m, Time now);

  std::string id_;
  Duration hold_;
  double target_;
  double tolerance_;
  monitor::AudioStats st_;
  bool running_ = false;
  Time startedAt_;
  std::string lastErr_;
  bool silentMix_ = false;
  Time silentSince_;
  std::set<int> silentChans_;
};

}  // namespace sw::audio
