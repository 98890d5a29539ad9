// The recorder, categories, sampler and uptime, driven by snapshots with injected times.
#include "event/recorder.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "event/sampler.h"

namespace sw::event {
namespace {

using monitor::Snapshot;

// Feeds hand-built snapshots to a Recorder or a Sampler and checks what reaches an in-memory
// writer that keeps events, incident operations and samples in arrival order. Snapshot times are
// offsets from this one fixed instant, so no test reads the clock. The order of the Update calls
// is part of a scenario, because the recorder judges a snapshot against what it saw before of the
// same stream. Other tests call Categorize, CueDescription, ComputeUptime and the JSON conversions
// directly, without a writer.
const Time t0 = Time::FromUnix(1'800'000'000);

// Keeps every write, in order, as the store would receive them.
class fakeWriter : public Writer, public SampleStore {
 public:
  std::vector<Event> events;
  // Text form of the incident calls, such as "close +3s", so that one equality checks a whole
  // sequence. Events are kept apart, so the order between an event and an incident operation
  // cannot be read from here.
  std::vector<std::string> ops;  // incident operations, in order
  // Whole incidents, for the tests that need the opening time, detail or category, which the text
  // in ops leaves out.
  std::vector<Incident> opened;
  std::vector<Sample> samples;
  bool full = false;  // refuses every write, as a full writer queue does

  // The ID is the new size, so accepted events are numbered from 1. A refused event leaves no
  // trace here, which is how a lost write looks to a test.
  Result<int64_t> RecordEvent(const Event& e) override {
    if (full) return Error("event: cola de escritura llena");
    events.push_back(e);
    return static_cast<int64_t>(events.size());
  }
  // Does not enforce one open incident per source: a repeated open is logged again and gets the
  // same ID, 1. That makes the recorder's own decision to ask for an incident visible.
  Result<int64_t> OpenIncident(const Incident& i) override {
    if (full) return Error("event: cola de escritura llena");
    opened.push_back(i);
    ops.push_back(fmt::format("open {} outage={}", i.Cause, i.Outage));
    return int64_t{1};
  }
  // Succeeds with nothing open, and prints the time relative to t0: a close at t0 + 70 s reads
  // "close +1m10s".
  Result<void> CloseIncident(const std::string&, Time at) override {
    if (full) return Error("event: cola de escritura llena");
    ops.push_back(fmt::format("close +{}", FormatDuration(at - t0)));
    return Ok();
  }
  Result<void> MarkOutage(const std::string&) override {
    if (full) return Error("event: cola de escritura llena");
    ops.push_back("outage");
    return Ok();
  }
  Result<void> RecordSample(const Sample& s) override {
    samples.push_back(s);
    return Ok();
  }
  Result<void> PruneSamples(Time) override { return Ok(); }
  Result<event::History> History(const std::string&, Time, Time, int) override {
    return event::History{};
  }
};

// The detail is the state's own name, which is why an incident opened from such a snapshot is
// expected to have the detail "DEGRADED". With the default id, successive snapshots belong to one
// stream.
Snapshot snap(Health h, Duration at, const std::string& id = "udp://:5000") {
  Snapshot s;
  s.SourceID = id;
  s.Name = "canal";
  s.At = t0 + at;
  s.Health = h;
  s.HealthDetail = std::string(h.String());
  return s;
}

// Puts kind and both states in one string, so that a failed comparison shows the whole sequence of
// events.
std::vector<std::string> kinds(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const Event& e : evs) out.push_back(fmt::format("{} {}->{}", e.KindName(), e.From, e.To));
  return out;
}

// The writer must stay declared before the recorder: members are initialised in declaration order
// and rec is built from w. GoogleTest makes a new fixture for each test, so the recorder starts
// without known streams.
struct RecorderTest : ::testing::Test {
  std::shared_ptr<fakeWriter> w = std::make_shared<fakeWriter>();
  Recorder rec{w};
};

// A stream seen for the first time has no previous state, so the start event repeats the current
// one on both sides. The good state also asks for a close, dated at the snapshot, in case an
// incident was left open before.
TEST_F(RecorderTest, FirstSnapshotRecordsStartAndEndsAnEarlierRunsIncident) {
  Snapshot s = snap(Health::Receiving, 0s);
  s.Transport.MbpsRecvRate = 4.5;
  s.TS.CCErrors = 7;
  s.TS.LostEstimate = 9;
  rec.Update(s);
  ASSERT_EQ(w->events.size(), 1u);
  const Event& e = w->events[0];
  EXPECT_EQ(e.Kind, Kind::Start);
  EXPECT_EQ(e.From, Health::Receiving);
  EXPECT_EQ(e.To, Health::Receiving);
  EXPECT_EQ(e.At, t0);
  EXPECT_EQ(e.Name, "canal");
  EXPECT_EQ(e.Metrics, (Metrics{4.5, 7, 9}));
  EXPECT_EQ(w->ops, std::vector<std::string>{"close +0s"});

  rec.Update(snap(Health::Receiving, 500ms));  // no change: nothing more
  EXPECT_EQ(w->events.size(), 1u);
}

// Here the first snapshot opens instead of closing. STALLED is off air from the outset, so the
// incident carries the outage flag and no separate outage operation follows.
TEST_F(RecorderTest, FirstSnapshotInABadStateOpensAnIncident) {
  rec.Update(snap(Health::Stalled, 0s));
  EXPECT_EQ(kinds(w->events), std::vector<std::string>{"start STALLED->STALLED"});
  EXPECT_EQ(w->events[0].Category, "source_cut");
  EXPECT_EQ(w->ops, std::vector<std::string>{"open STALLED outage=true"});
}

// DEGRADED opens an incident without the outage flag, while STALLED and DOWN open one with it.
// Worsening from DEGRADED to STALLED marks the open incident rather than opening another, and
// RECEIVING closes it. CONNECTING on its own does nothing to incidents.
TEST_F(RecorderTest, IncidentLifecycles) {
  struct Case {
    std::vector<Health> path;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {{Health::Receiving, Health::Degraded, Health::Stalled, Health::Receiving},
       {"close +0s", "open DEGRADED outage=false", "outage", "close +3s"}},
      {{Health::Receiving, Health::Connecting, Health::Down, Health::Receiving},
       {"close +0s", "open DOWN outage=true", "close +3s"}},
      // NO DATA neither opens nor closes; back into a bad state asks for an incident again,
      // which the store answers with the one still open.
      {{Health::Receiving, Health::Stalled, Health::NoData, Health::Degraded, Health::Receiving},
       {"close +0s", "open STALLED outage=true", "open DEGRADED outage=false", "close +4s"}},
      // STALLED to DEGRADED leaves the incident as it is.
      {{Health::Receiving, Health::Stalled, Health::Degraded, Health::Receiving},
       {"close +0s", "open STALLED outage=true", "close +3s"}},
  };
  for (const Case& c : cases) {
    auto w2 = std::make_shared<fakeWriter>();
    Recorder r(w2);
    // One step per second, so a step's index is its time: in the first path RECEIVING returns at
    // index 3, hence "close +3s".
    for (size_t i = 0; i < c.path.size(); i++) r.Update(snap(c.path[i], i * 1s));
    EXPECT_EQ(w2->ops, c.ops) << c.path.size();
    // One start, then one transition per change.
    ASSERT_EQ(w2->events.size(), c.path.size());
    for (size_t i = 1; i < c.path.size(); i++) {
      EXPECT_EQ(w2->events[i].Kind, Kind::Transition);
      EXPECT_EQ(w2->events[i].From, c.path[i - 1]);
      EXPECT_EQ(w2->events[i].To, c.path[i]);
    }
  }
  auto w3 = std::make_shared<fakeWriter>();
  Recorder r(w3);
  r.Update(snap(Health::Receiving, 0s));
  r.Update(snap(Health::Degraded, 1s));
  ASSERT_EQ(w3->opened.size(), 1u);
  // Without a time for the last packet, the incident opens at the snapshot that showed the change,
  // here the second one.
  EXPECT_EQ(w3->opened[0].OpenedAt, t0 + 1s);
  EXPECT_EQ(w3->opened[0].Detail, "DEGRADED");
  EXPECT_EQ(w3->opened[0].Category, "degraded");
}

TEST_F(RecorderTest, EachCueIsRecordedOnceWhileItIsAmongTheLast16) {
  // Builds a new cue object on every call but keeps its arrival time at +100 ms, so a repeat can
  // be recognised by its content only, not by its pointer.
  auto cueSnap = [](uint32_t id, Duration at) {
    Snapshot s = snap(Health::Receiving, at);
    auto cue = std::make_shared<ts::SpliceEvent>();
    cue->Command = "splice_insert";
    cue->EventID = id;
    cue->OutOfNetwork = true;
    cue->At = t0 + 100ms;
    s.TS.SCTE35.Last = cue;
    return s;
  };
  rec.Update(snap(Health::Receiving, 0s));
  // A hundred snapshots carry the same cue, yet only two events exist afterwards: the start and
  // one cue.
  for (int i = 1; i <= 100; i++) rec.Update(cueSnap(42, i * 500ms));
  ASSERT_EQ(w->events.size(), 2u);
  const Event& e = w->events[1];
  EXPECT_EQ(e.Kind, Kind::SCTE35);
  EXPECT_EQ(e.Detail, "splice_insert #42 · sale a aviso");
  EXPECT_EQ(e.Category, "scte35");
  EXPECT_EQ(e.At, t0 + 100ms);  // the cue's arrival, not the snapshot's
  EXPECT_EQ(e.Metrics, Metrics{});

  // Fifteen new cues join 42 and fill the window of 16, giving 2 + 15 = 17 events. The repeat of
  // 42 that follows adds none.
  for (uint32_t id = 1; id <= 15; id++) rec.Update(cueSnap(id, 60s));
  rec.Update(cueSnap(42, 61s));  // still among the last 16
  EXPECT_EQ(w->events.size(), 17u);
  // Cue 16 is the seventeenth distinct one and pushes out the oldest, 42, which is then recorded
  // anew: 17 + 2 = 19. Had the repeat at 61 s renewed its place, cue 1 would have left instead and
  // the total would be 18.
  rec.Update(cueSnap(16, 62s));  // 42 leaves the window
  rec.Update(cueSnap(42, 63s));
  EXPECT_EQ(w->events.size(), 19u);
}

// Parts are joined by a middle dot and optional ones are left out. The cues without an EventID
// show no number, and one without OutOfNetwork reads as a return to the programme, even for
// time_signal.
TEST(CueDescription, Forms) {
  struct Case {
    ts::SpliceEvent cue;
    std::string want;
  };
  ts::SpliceEvent full;
  full.Command = "splice_insert";
  full.EventID = 42;
  full.OutOfNetwork = true;
  full.Immediate = true;
  full.HasDuration = true;
  full.DurationMs = 30000;
  ts::SpliceEvent back;
  back.Command = "splice_insert";
  back.HasPreRoll = true;
  // 4.25 s lies exactly halfway between two one-decimal values and 4.2 is expected, so a change in
  // the rounding shows up here as 4.3.
  back.PreRollMs = 4250;
  ts::SpliceEvent signal;
  signal.Command = "time_signal";
  const Case cases[] = {
      {full, "splice_insert #42 · sale a aviso · inmediata · duración 30.0s"},
      {back, "splice_insert · vuelve al programa · pre-roll 4.2s"},
      {signal, "time_signal · vuelve al programa"},
  };
  for (const Case& c : cases) EXPECT_EQ(CueDescription(c.cue), c.want);
}

// Neither call takes a time, so the closing event is dated at the last snapshot and repeats its
// health. It has no category, even when that health is STALLED.
TEST_F(RecorderTest, PauseAndRemoveEndTheStreamAtItsLastSnapshot) {
  rec.Update(snap(Health::Receiving, 0s));
  rec.Update(snap(Health::Stalled, 2s));
  rec.PauseSource("udp://:5000");
  ASSERT_EQ(w->events.size(), 3u);
  EXPECT_EQ(w->events[2].Kind, Kind::Stop);
  EXPECT_EQ(w->events[2].Detail, "monitoreo pausado por el usuario");
  EXPECT_EQ(w->events[2].At, t0 + 2s);
  EXPECT_EQ(w->events[2].To, Health::Stalled);
  EXPECT_EQ(w->events[2].Category, "");
  // The incident ends at the same instant as the stream. It was opened at +2 s too, so its length
  // is zero.
  EXPECT_EQ(w->ops.back(), "close +2s");

  // Pausing makes the recorder forget the stream, so the next snapshot counts as a first one and
  // gives a start, not a transition from STALLED.
  rec.Update(snap(Health::Receiving, 10s));  // resumed: a start again
  EXPECT_EQ(w->events.back().Kind, Kind::Start);
  rec.RemoveSource("udp://:5000");
  EXPECT_EQ(w->events.back().Kind, Kind::Remove);
  EXPECT_EQ(w->events.back().Detail, "stream quitado");

  // A stream already removed and an ID that was not seen have no last snapshot to date an event
  // with, so both calls must leave the count unchanged.
  const size_t n = w->events.size();
  rec.RemoveSource("udp://:5000");  // no snapshot since: nothing
  rec.PauseSource("udp://:9999");
  EXPECT_EQ(w->events.size(), n);
}

// The flag tells the beginning of a silence from its end, and the last argument is its length,
// which shows in the end event only. A silence reported before the first snapshot is dropped.
TEST_F(RecorderTest, AudioSilenceEvents) {
  rec.RecordAudioSilence("udp://:5000", t0, true, 0s);  // not started yet
  EXPECT_TRUE(w->events.empty());
  rec.Update(snap(Health::Degraded, 0s));
  rec.RecordAudioSilence("udp://:5000", t0 + 5s, true, 0s);
  rec.RecordAudioSilence("udp://:5000", t0 + 17s, false, 12400ms);
  // The length is rounded to whole seconds: 12.4 s gives 12s, and 62.6 s becomes 63 s, written
  // 1m3s.
  rec.RecordAudioSilence("udp://:5000", t0 + 90s, false, 62600ms);
  ASSERT_EQ(w->events.size(), 4u);
  EXPECT_EQ(w->events[1].Kind, Kind::AudioSilence);
  EXPECT_EQ(w->events[1].Detail, "silencio de audio");
  EXPECT_EQ(w->events[1].At, t0 + 5s);
  // The call passes only the stream's ID, so health and name come from its last snapshot.
  EXPECT_EQ(w->events[1].To, Health::Degraded);
  EXPECT_EQ(w->events[1].Name, "canal");
  EXPECT_EQ(w->events[2].Kind, Kind::AudioSilenceEnd);
  EXPECT_EQ(w->events[2].Detail, "fin del silencio de audio (12s)");
  EXPECT_EQ(w->events[3].Detail, "fin del silencio de audio (1m3s)");
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(w->events[i].Category, "audio_silence");
}

TEST_F(RecorderTest, StopRecordsAStopForEveryStreamSeen) {
  rec.Update(snap(Health::Receiving, 0s, "a"));
  rec.Update(snap(Health::Down, 1s, "b"));
  // Same state as before, so no event is written, but the stream's last instant moves from +1 s to
  // +4 s, which is the time its stop must carry.
  rec.Update(snap(Health::Down, 4s, "b"));
  rec.Stop();
  // Keyed by stream, so the check of the stop events does not depend on the order in which Stop
  // visits the streams.
  std::map<std::string, Event> stops;
  for (const Event& e : w->events) {
    if (e.Kind == Kind::Stop) stops[e.SourceID] = e;
  }
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops["a"].Detail, "monitoreo detenido");
  EXPECT_EQ(stops["b"].At, t0 + 4s);
  EXPECT_EQ(stops["b"].To, Health::Down);
  EXPECT_EQ(w->ops.back(), "close +4s");
}

// A stream silent since start-up becomes an outage past the grace with its health unchanged:
// one transition event that says so and an incident, closed when data arrives.
TEST_F(RecorderTest, SilenceSinceStartupOpensAnIncidentOnce) {
  // NoDataOutage is the only thing that changes between the first two snapshots, so the recorder
  // has to watch it as well as the health.
  auto silent = [](Health h, Duration at, bool outage) {
    Snapshot s = snap(h, at);
    s.NoDataOutage = outage;
    return s;
  };
  for (Health h : {Health::NoData, Health::Connecting}) {
    auto w2 = std::make_shared<fakeWriter>();
    Recorder r(w2);
    // The first snapshot opens nothing and, unlike a start in RECEIVING, closes nothing. The flag
    // at 1 s brings the transition and the incident. The snapshot at 2 s repeats it and adds
    // nothing.
    r.Update(silent(h, 0s, false));
    r.Update(silent(h, 1s, true));
    r.Update(silent(h, 2s, true));
    r.Update(silent(Health::Receiving, 3s, false));
    const std::string name(h.String());
    EXPECT_EQ(kinds(w2->events), (std::vector<std::string>{"start " + name + "->" + name,
                                                           "transition " + name + "->" + name,
                                                           "transition " + name + "->RECEIVING"}));
    // The category depends on the outage as well: without the flag the rules below give
    // "source_cut" for NO DATA and an empty category for CONNECTING.
    EXPECT_EQ(w2->events[1].Category, h == Health::NoData ? "no_data" : "no_connect");
    EXPECT_EQ(w2->ops, (std::vector<std::string>{"open " + name + " outage=true", "close +3s"}));
  }
  // Already silent when first seen (a resumed stream): the start opens it.
  rec.Update(silent(Health::NoData, 0s, true));
  EXPECT_EQ(w->ops, std::vector<std::string>{"open NO DATA outage=true"});
}

// The state is judged first, and for DEGRADED the rules apply in order, the first match winning.
// Many cases set two symptoms at once to fix which comes first, so reordering the rules fails here
// even if each still works alone.
TEST(Categorize, Rules) {
  auto degraded = [] { return snap(Health::Degraded, 0s); };
  auto withPCR = [](double jitter, double interval) {
    Snapshot s = snap(Health::Degraded, 0s);
    // The entry just added is the last of the list, so back() fills in its jitter and interval.
    s.TS.PCR.Add(ts::PCRStats{});
    s.TS.PCR.items->back().JitterMs = jitter;
    s.TS.PCR.items->back().IntervalMs = interval;
    return s;
  };
  struct Case {
    const char* name;
    Snapshot s;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"receiving", snap(Health::Receiving, 0s), ""});
  cases.push_back({"connecting", snap(Health::Connecting, 0s), ""});
  cases.push_back({"down", snap(Health::Down, 0s), "no_connect"});
  cases.push_back({"nodata", snap(Health::NoData, 0s), "source_cut"});
  {
    Snapshot s = snap(Health::Stalled, 0s);
    s.Transport.HLS.emplace();
    s.Transport.HLS->TargetDuration = 6s;
    // With a target of 6 s, an age of 18 s is three times the target and counts as stale. The 12 s
    // used next is exactly twice, which is still within bounds.
    s.Transport.HLS->PlaylistAge = 18s;
    // The case takes its own copy of the snapshot. The expectations rely on that, because s is
    // changed and pushed again for the next case.
    cases.push_back({"hls stale", s, "hls_stale"});
    s.Transport.HLS->PlaylistAge = 12s;
    cases.push_back({"hls age at twice the target", s, "source_cut"});
  }
  {
    Snapshot s = degraded();
    s.Transport.SRT.emplace();
    // One undecrypted packet outranks a sync loss, although either would explain the degraded
    // state.
    s.Transport.SRT->PktRecvUndecrypt = 1;
    s.Recent.SyncLosses = 1;
    cases.push_back({"undecrypt first", s, "undecrypt"});
  }
  {
    Snapshot s = degraded();
    s.TS.Encap.Detected = true;
    // The same three CC errors read as "packet_loss" in the next block. Detected encapsulation is
    // what turns them into "encap".
    s.Recent.CCTEI = 3;
    cases.push_back({"encap", s, "encap"});
  }
  {
    Snapshot s = degraded();
    s.Recent.CCTEI = 3;
    cases.push_back({"cc only", s, "packet_loss"});
    s.Recent.SyncLosses = 1;
    cases.push_back({"sync loss wins", s, "sync_loss"});
  }
  {
    Snapshot s = degraded();
    s.Recent.CRCError = 1;
    s.Recent.PATError = 1;
    cases.push_back({"crc", s, "crc"});
    // Clearing the CRC count leaves the PAT error alone, which shows that it was there all along
    // and only ranked lower.
    s.Recent.CRCError = 0;
    cases.push_back({"tables", s, "tables"});
  }
  {
    Snapshot s = degraded();
    s.Recent.PCRDiscontinuity = 2;
    cases.push_back({"pcr disc", s, "pcr_disc"});
    s.Recent.CCTEI = 1;
    cases.push_back({"losses before a pcr discontinuity", s, "packet_loss"});
  }
  {
    // ffmpeg's PCR every ~70 ms reads as a PCR interval fault; recent losses still point to the
    // network, and so does a busy SRT link.
    Snapshot s = withPCR(5, 70);
    s.Recent.CCTEI = 4;
    cases.push_back({"losses before pcr interval", s, "packet_loss"});
    s.Recent.PATError = 1;
    cases.push_back({"losses before tables", s, "packet_loss"});
    // A jitter of 60 ms would give "pcr_timing" by itself. The retransmission rate on the SRT link
    // is looked at first.
    s = withPCR(60, 30);
    s.Transport.SRT.emplace();
    s.Transport.SRT->PktRecvRetransRate = 3;
    cases.push_back({"srt link before pcr jitter", s, "srt_link"});
  }
  // Jitter and interval share a default limit of 40 ms: 41 or 45 in either one is enough, while 39
  // in both is not.
  cases.push_back({"jitter over 40", withPCR(41, 30), "pcr_timing"});
  cases.push_back({"interval over 40", withPCR(1, 45), "pcr_timing"});
  cases.push_back({"pcr fine", withPCR(39, 39), "degraded"});
  {
    Snapshot s = withPCR(41, 30);
    // A limit set on the source replaces the default, so 41 ms of jitter passes under 50.
    s.Thresholds.PCRJitterMaxMs = 50;
    cases.push_back({"own jitter limit", s, "degraded"});
  }
  {
    Snapshot s = degraded();  // no PCR: the rule does not apply, even with repetition errors
    s.Recent.PCRRepetitionError = 500;
    cases.push_back({"no pcr list", s, "degraded"});
    // An entry with default values has no jitter or interval fault, so here the repetition errors
    // alone decide, now that there is a PCR to blame.
    s.TS.PCR.Add(ts::PCRStats{});
    cases.push_back({"pcr repetition", s, "pcr_timing"});
  }
  {
    Snapshot s = degraded();
    s.Transport.SRT.emplace();
    s.Transport.SRT->PktRecvRetransRate = 0.6;
    cases.push_back({"srt link", s, "srt_link"});
    // With this flag set, the same rate of 0.6 no longer points to the link, and the result falls
    // back to "degraded". The next case does the same by raising the source's own limit to 1.
    s.SRTUnrecovered = true;
    cases.push_back({"srt unrecovered", s, "degraded"});
    s.SRTUnrecovered = false;
    s.Thresholds.SRTRetransMaxPct = 1;
    cases.push_back({"srt under own limit", s, "degraded"});
  }
  {
    Snapshot s = degraded();
    s.Transport.HLS.emplace();
    s.Transport.HLS->DownloadRatio = 1.2;
    cases.push_back({"hls slow", s, "hls_slow"});
  }
  cases.push_back({"nothing known", degraded(), "degraded"});
  for (const Case& c : cases) EXPECT_EQ(Categorize(c.s), c.want) << c.name;
}

// A stall is noticed some time after packets stop, so both the event and its incident are dated
// back to the last packet where its time is known.
TEST_F(RecorderTest, AStallIsDatedFromTheLastPacket) {
  rec.Update(snap(Health::Receiving, 0s));
  struct Case {
    const char* name;
    Duration lastPacket;  // 0: none known
    Duration want;
  };
  // Each case: RECEIVING until 10 s, then STALLED seen at 12 s.
  const Case cases[] = {
      {"the last packet", 9800ms, 9800ms},
      {"no packet time", 0s, 12s},
      {"never before the previous change", 4s, 5s},
  };
  // The cases share one recorder, so each is moved 100 s on to keep time running forward.
  Duration base = 0s;
  for (const Case& c : cases) {
    // Emptied so that the indexes below start at this case: events 0 and 1 are the two changes at
    // +5 s and event 2 is the stall, while opened[0] is the DEGRADED incident and opened[1] the
    // stall's.
    w->events.clear();
    w->opened.clear();
    rec.Update(snap(Health::Degraded, base + 5s));
    rec.Update(snap(Health::Receiving, base + 5s));  // the previous change, at +5 s
    Snapshot st = snap(Health::Stalled, base + 12s);
    // The third case has its last packet at 4 s, before the change at 5 s. Dating the stall there
    // would put it ahead of an event already written, so 5 s is the lower bound.
    if (c.lastPacket > 0s) st.Transport.LastPacketAt = t0 + base + c.lastPacket;
    rec.Update(st);
    ASSERT_EQ(w->events.size(), 3u) << c.name;
    EXPECT_EQ(w->events[2].At, t0 + base + c.want) << c.name;
    ASSERT_EQ(w->opened.size(), 2u) << c.name;
    EXPECT_EQ(w->opened[1].OpenedAt, t0 + base + c.want) << c.name;
    // Closes the incident and leaves the stream in RECEIVING, the state the next case starts from.
    rec.Update(snap(Health::Receiving, base + 14s));
    base += 100s;
  }
}

TEST_F(RecorderTest, LostWritesLeaveAGapThatEndsTheOpenIncident) {
  rec.Update(snap(Health::Receiving, 0s));
  rec.Update(snap(Health::Stalled, 10s));  // incident opened at +10 s
  // Writes nothing, but moves the last instant on record from +10 s to +11 s, where the gap is
  // later placed.
  rec.Update(snap(Health::Stalled, 11s));
  w->full = true;
  rec.Update(snap(Health::Receiving, 14s));  // lost: the incident should end here
  rec.Update(snap(Health::Degraded, 20s));   // lost
  w->full = false;
  // The first write accepted again brings out the gap, which holds the last recorded state,
  // STALLED. A start follows instead of a transition, since what came before is unknown, and like
  // any start in RECEIVING it asks for a close, here at +1m10s.
  rec.Update(snap(Health::Receiving, 70s));
  EXPECT_EQ(kinds(w->events),
            (std::vector<std::string>{"start RECEIVING->RECEIVING", "transition RECEIVING->STALLED",
                                      "gap STALLED->STALLED", "start RECEIVING->RECEIVING"}));
  // The gap sits at the last instant on record, and the incident ends there, not at +70 s.
  EXPECT_EQ(w->events[2].At, t0 + 11s);
  // Counts the refused events at +14 s and +20 s. Incident operations are not part of the number.
  EXPECT_EQ(w->events[2].Detail,
            "historial interrumpido: 2 evento(s) perdidos (la base no aceptaba escrituras)");
  EXPECT_EQ(w->ops, (std::vector<std::string>{"close +0s", "open STALLED outage=true", "close +11s",
                                              "close +1m10s"}));

  // The stream goes on as usual after the gap.
  rec.Update(snap(Health::Degraded, 80s));
  EXPECT_EQ(w->events.back().Kind, Kind::Transition);
  EXPECT_EQ(w->ops.back(), "open DEGRADED outage=false");

  // A gap still pending at exit is written before the stop.
  w->full = true;
  rec.Update(snap(Health::Stalled, 90s));
  w->full = false;
  // No later snapshot comes to bring out the gap, so Stop writes it first, dated +80 s. The stop
  // itself carries STALLED, the state whose transition was refused.
  rec.Stop();
  EXPECT_EQ(kinds(w->events).back(), "stop STALLED->STALLED");
  EXPECT_EQ(w->events[w->events.size() - 2].Kind, Kind::Gap);
  EXPECT_EQ(w->events[w->events.size() - 2].At, t0 + 80s);
}

// Samples fall at 0, 30, 60 and 90 s. The one at 30 s is taken in RECEIVING yet reports STALLED,
// otherwise an outage shorter than the interval would not show.
TEST(Sampler, EachSampleCarriesTheWorstStateSinceThePreviousOne) {
  auto w = std::make_shared<fakeWriter>();
  Sampler smp(w, 30s, 720h);
  auto at = [&](Health h, Duration d) { smp.Update(snap(h, d)); };
  at(Health::Receiving, 0s);
  at(Health::Degraded, 5s);
  at(Health::Stalled, 10s);  // an 8 s outage between two samples
  at(Health::Receiving, 18s);
  at(Health::Receiving, 30s);
  // The worst state starts afresh after each sample: nothing bad happened since 30 s, so this one
  // is RECEIVING again.
  at(Health::Receiving, 60s);
  at(Health::Degraded, 70s);
  at(Health::Receiving, 90s);
  ASSERT_EQ(w->samples.size(), 4u);
  EXPECT_EQ(w->samples[1].Health, Health::Stalled);
  EXPECT_EQ(w->samples[2].Health, Health::Receiving);
  EXPECT_EQ(w->samples[3].Health, Health::Degraded);
}

TEST(Sampler, OneSamplePerIntervalAndAuxPerTransport) {
  auto w = std::make_shared<fakeWriter>();
  Sampler smp(w, 30s, 720h);
  // 123 snapshots half a second apart leave three samples, at 0, 30 and 60 s.
  for (int i = 0; i <= 122; i++) smp.Update(snap(Health::Receiving, i * 500ms));  // 0 .. 61 s
  ASSERT_EQ(w->samples.size(), 3u);
  EXPECT_EQ(w->samples[1].At, t0 + 30s);
  EXPECT_EQ(w->samples[2].At, t0 + 60s);

  smp.RemoveSource("udp://:5000");
  // Only 1.5 s after the last sample, but the removed stream has been forgotten, so its next
  // snapshot is sampled at once.
  smp.Update(snap(Health::Receiving, 61500ms));
  EXPECT_EQ(w->samples.size(), 4u);

  // Three new sources, so their first snapshots are sampled at once, at indexes 4 to 6. Aux holds
  // the round-trip time for SRT, the download ratio for HLS and 0 for plain UDP.
  Snapshot srt = snap(Health::Degraded, 0s, "srt://x:1");
  srt.Transport.SRT.emplace();
  srt.Transport.SRT->MsRTT = 12.5;
  srt.TS.MbpsTotal = 8;
  srt.TS.CCErrors = 3;
  Snapshot hls = snap(Health::Receiving, 0s, "http://x/p.m3u8");
  hls.Transport.HLS.emplace();
  hls.Transport.HLS->DownloadRatio = 0.4;
  Snapshot udp = snap(Health::Receiving, 0s, "udp://:6000");
  udp.Transport.MbpsRecvRate = 9;  // the received rate is not the TS bitrate
  smp.Update(srt);
  smp.Update(hls);
  smp.Update(udp);
  ASSERT_EQ(w->samples.size(), 7u);
  EXPECT_EQ(w->samples[4].Aux, 12.5);
  EXPECT_EQ(w->samples[4].Mbps, 8);
  EXPECT_EQ(w->samples[4].CCErrors, 3u);
  EXPECT_EQ(w->samples[4].Health, Health::Degraded);
  // 0.4 has no exact binary form, so this comparison allows for float rounding. 12.5 and 8 are
  // exact.
  EXPECT_FLOAT_EQ(w->samples[5].Aux, 0.4);
  EXPECT_EQ(w->samples[6].Aux, 0);
  EXPECT_EQ(w->samples[6].Mbps, 0);
}

// A health event sets the state until the next one, and the last state lasts to the end of the
// window. Figures are in seconds, and the ratio is available time over monitored time.
TEST(Uptime, Windows) {
  const Time ten = Time::FromUnix(1'800'000'000);
  auto at = [&](int minutes) { return ten.Add(minutes * kMinute); };
  auto ev = [&](Kind k, Health to, int minutes) {
    Event e;
    e.Kind = k;
    e.To = to;
    e.At = at(minutes);
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    Time from, to;
    double monitored, available, receiving, degraded, ratio;
    std::map<std::string, double> byState;
  };
  // In the first case the event at -10 min gives the state at the window's start, and the degraded
  // 600 s still count as available, so the ratio is 1. In the second, minutes 30 to 45 are not
  // monitored: 3600 - 900 = 2700 s, of which 900 are STALLED, leaving 1800 available.
  const Case cases[] = {
      {"receiving with a degraded spell",
       {ev(Kind::Transition, Health::Receiving, -10), ev(Kind::Transition, Health::Degraded, 30),
        ev(Kind::Transition, Health::Receiving, 40)},
       at(0),
       at(60),
       3600,
       3600,
       3000,
       600,
       1,
       {{"RECEIVING", 3000}, {"DEGRADED", 600}}},
      {"stopped for a while",
       {ev(Kind::Transition, Health::Receiving, -10), ev(Kind::Stop, Health::Receiving, 30),
        ev(Kind::Start, Health::Stalled, 45)},
       at(0),
       at(60),
       2700,
       1800,
       1800,
       0,
       1800.0 / 2700,
       {{"RECEIVING", 1800}, {"STALLED", 900}}},
      {"a silence does not cut the state",
       {ev(Kind::Start, Health::Receiving, 0), ev(Kind::AudioSilence, Health::Receiving, 20),
        ev(Kind::SCTE35, Health::Receiving, 25), ev(Kind::Transition, Health::Down, 40)},
       at(0),
       at(60),
       3600,
       2400,
       2400,
       0,
       2400.0 / 3600,
       {{"RECEIVING", 2400}, {"DOWN", 1200}}},
      {"empty window", {ev(Kind::Start, Health::Receiving, -5)}, at(0), at(0), 0, 0, 0, 0, 0, {}},
      {"no events", {}, at(0), at(60), 0, 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    UptimeStat u = ComputeUptime("s", c.events, c.from, c.to);
    EXPECT_DOUBLE_EQ(u.Monitored, c.monitored) << c.name;
    EXPECT_DOUBLE_EQ(u.Available, c.available) << c.name;
    EXPECT_DOUBLE_EQ(u.Receiving, c.receiving) << c.name;
    EXPECT_DOUBLE_EQ(u.Degraded, c.degraded) << c.name;
    // With no monitored time the ratio must be 0, not the result of dividing by zero.
    EXPECT_DOUBLE_EQ(u.Ratio, c.ratio) << c.name;
    // States without any time must be missing from the map, not present with 0.
    EXPECT_EQ(u.ByState, c.byState) << c.name;
    EXPECT_EQ(u.Since, c.from);
  }
}

TEST(EventJSON, KeysAndOmissions) {
  Event e;
  e.Kind = Kind::Transition;
  e.SourceID = "udp://:5000";
  e.From = Health::Receiving;
  e.To = Health::Stalled;
  e.At = Time::FromUnix(0);
  Json j = e;
  // Compares the text, so the order of the keys is fixed too. The unset ID, name, detail and
  // category are left out, while metrics appear even when zero. The time goes through its own
  // conversion, so its format is not pinned here.
  EXPECT_EQ(j.dump(),
            fmt::format(R"({{"kind":"transition","source":"udp://:5000","from":"RECEIVING",)"
                        R"("to":"STALLED","at":{},"metrics":{{"mbps":0.0,"cc_errors":0,)"
                        R"("lost_estimate":0}}}})",
                        Json(e.At).dump()));
  Incident i;
  i.Cause = Health::Down;
  i.ClosedAt = Time::FromUnix(5);
  Json ji = i;
  EXPECT_EQ(ji["cause"], "DOWN");
  EXPECT_TRUE(ji.contains("closed_at"));
  EXPECT_FALSE(ji.contains("name"));
  // An incident still open has no closing time, and its key must then be absent rather than null.
  i.ClosedAt.reset();
  EXPECT_FALSE(Json(i).contains("closed_at"));
}

}  // namespace
}  // namespace sw::event
