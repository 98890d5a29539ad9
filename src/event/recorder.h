// The event recorder: a snapshot consumer that turns each stream's snapshots into a durable
// history of events (start, health changes, SCTE-35 cues, audio silences, pause, removal, stop)
// and incidents (periods in a bad state), written through a Writer. When the writer refuses
// writes (its queue is full), the stream's history gets a gap record once writing works again:
// an incident open across it ends at the last instant on record, and the stream starts afresh.
#pragma once

#include <deque>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "event/event.h"
#include "monitor/snapshot.h"

namespace sw::event {

class Recorder : public monitor::Sink, public monitor::SinkRemover, public monitor::SinkPauser {
 public:
  explicit Recorder(std::shared_ptr<Writer> w) : w_(std::move(w)) {}

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& sourceID) override;
  void PauseSource(const std::string& sourceID) override;
  // Called by the audio monitor at each silence start (start true) and end.
  void RecordAudioSilence(const std::string& sourceID, Time at, bool start, Duration duration);
  // Called by the video check at each start (start true) and end of a frozen picture (black
  // false) or a black one.
  void RecordVideo(const std::string& sourceID, Time at, bool black, bool start, Duration duration);
  // At agent exit: a stop event for every stream seen, and its incident closed.
  void Stop();

 private:
  // The last 16 cue keys of a stream, in arrival order.
  struct spliceSeen {
    std::set<std::string> keys;
    std::deque<std::string> order;
  };
  static constexpr size_t kSpliceKeys = 16;

  // Events of a stream the writer refused: the last instant whose state is on record, that
  // state, and how many events were lost since.
  struct gap {
    Time at;
    Health h;
    uint64_t lost = 0;
  };

  // Each returns false when the writer refused the write (its queue is full).
  bool openIncident(const monitor::Snapshot& s, Time at);
  bool checkSplice(const monitor::Snapshot& s);
  void endSource(const std::string& sourceID, Kind kind, const char* detail);
  void markGap(const std::string& sourceID, Time at, Health h, uint64_t lost);
  // An event that leaves the health as it is, for a stream already seen.
  void recordInformational(const std::string& sourceID, Kind kind, const std::string& detail,
                           const char* category, Time at);
  // Records the gap and closes an incident left open across it at its last known instant;
  // false when the writer still refuses.
  bool closeGap(const std::string& sourceID, const std::string& name, const gap& g);

  std::shared_ptr<Writer> w_;
  std::mutex mu_;
  // What is known of a stream seen at least once: one lookup per snapshot.
  struct seenStream {
    Health last;
    Time lastAt;
    Time changedAt;  // instant of the last health change recorded
    std::string name;
    bool silent = false;  // silent since start-up beyond the grace (an outage)
  };
  monitor::SlotMap<seenStream> seen_;
  std::map<std::string, spliceSeen> splice_;
  std::map<std::string, gap> gaps_;
};

inline std::shared_ptr<Recorder> NewRecorder(std::shared_ptr<Writer> w) {
  return std::make_shared<Recorder>(std::move(w));
}

// The event detail of a cue: "splice_insert #42 · sale a aviso · inmediata · duración 30.0s".
std::string CueDescription(const ts::SpliceEvent& cue);

}  // namespace sw::event
