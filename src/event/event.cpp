/*
 * Turns event records into their wire names and JSON, ranks and groups health states, and adds up
 * how long a stream spent in each state. The kind predicates feed the uptime sum: informational
 * events are dropped first, and a kind that ends monitoring leaves its span uncounted. The JSON
 * writers leave out empty optional texts, and the closing instant of an incident still open.
 */
#include "event/event.h"

namespace sw::event {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Start:
      return "start";
    case Kind::Stop:
      return "stop";
    case Kind::Remove:
      return "remove";
    case Kind::AudioSilence:
      return "audio_silence";
    case Kind::AudioSilenceEnd:
      return "audio_silence_end";
    case Kind::SCTE35:
      return "scte35";
    case Kind::Gap:
      return "gap";
    case Kind::VideoFrozen:
      return "video_frozen";
    case Kind::VideoFrozenEnd:
      return "video_frozen_end";
    case Kind::VideoBlack:
      return "video_black";
    case Kind::VideoBlackEnd:
      return "video_black_end";
    default:
      return "transition";
  }
}

bool Informational(Kind k) {
  return k == Kind::AudioSilence || k == Kind::AudioSilenceEnd || k == Kind::SCTE35 ||
         k == Kind::VideoFrozen || k == Kind::VideoFrozenEnd || k == Kind::VideoBlack ||
         k == Kind::VideoBlackEnd;
}

bool EndsMonitoring(Kind k) { return k == Kind::Stop || k == Kind::Remove || k == Kind::Gap; }

Health Worse(Health a, Health b) {
  // From best to worst: on air, on air with defects below the outages, then the outages.
  auto rank = [](Health h) {
    switch (h.value()) {
      case Health::Receiving:
        return 0;
      case Health::Connecting:
        return 1;
      case Health::NoData:
        return 2;
      case Health::Degraded:
        return 3;
      case Health::Stalled:
        return 4;
      case Health::Down:
        return 5;
      default:
        return -1;
    }
  };
  // On a tie the first argument wins. A value outside the enumeration ranks -1, so a known state
  // replaces it.
  return rank(b) > rank(a) ? b : a;
}

bool Bad(Health h) { return h == Health::Stalled || h == Health::Degraded || h == Health::Down; }

void to_json(Json& j, const Metrics& m) {
  j = Json{{"mbps", m.Mbps}, {"cc_errors", m.CCErrors}, {"lost_estimate", m.LostEstimate}};
}

void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["kind"] = e.KindName();
  j["source"] = e.SourceID;
  if (!e.Name.empty()) j["name"] = e.Name;
  j["from"] = e.FromName();
  j["to"] = e.ToName();
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  if (!e.Category.empty()) j["category"] = e.Category;
  j["at"] = e.At;
  j["metrics"] = e.Metrics;
}

void to_json(Json& j, const Incident& i) {
  j = Json::object();
  j["id"] = i.ID;
  j["source"] = i.SourceID;
  if (!i.Name.empty()) j["name"] = i.Name;
  j["cause"] = i.CauseName();
  if (!i.Detail.empty()) j["detail"] = i.Detail;
  if (!i.Category.empty()) j["category"] = i.Category;
  j["opened_at"] = i.OpenedAt;
  if (i.ClosedAt) j["closed_at"] = *i.ClosedAt;
  j["outage"] = i.Outage;
}

void to_json(Json& j, const History& h) {
  j = Json{{"t", h.T}, {"mbps", h.Mbps}, {"cc", h.CC}, {"aux", h.Aux}, {"h", h.H}};
}

void to_json(Json& j, const UptimeStat& u) {
  Json by = Json::object();
  for (const auto& [state, secs] : u.ByState) by[state] = secs;
  j = Json{{"source", u.SourceID},
           {"since", u.Since},
           {"until", u.Until},
           {"monitored_seconds", u.Monitored},
           {"available_seconds", u.Available},
           {"receiving_seconds", u.Receiving},
           {"degraded_seconds", u.Degraded},
           {"ratio", u.Ratio},
           {"by_state_seconds", std::move(by)}};
}

UptimeStat ComputeUptime(const std::string& sourceID, const std::vector<Event>& events, Time from,
                         Time to) {
  UptimeStat u;
  u.SourceID = sourceID;
  u.Since = from;
  u.Until = to;
  // An empty or reversed range returns zero totals, with Ratio left at 0.
  if (!to.After(from)) return u;

  std::vector<const Event*> health;
  health.reserve(events.size());
  for (const Event& e : events) {
    // Filtering comes before measuring, so that a cue or a silence neither ends the span of the
    // state around it nor starts one of its own.
    if (!Informational(e.Kind)) health.push_back(&e);
  }
  for (size_t i = 0; i < health.size(); i++) {
    const Event& e = *health[i];
    // Until the next event the stream was not monitored, or its state is not known.
    if (EndsMonitoring(e.Kind)) continue;
    // Each event's state lasts until the next event, clipped to the range. With a range of 100 to
    // 200 s and RECEIVING at 90, DEGRADED at 150 and STALLED at 180, the spans are 50, 30 and 20
    // s: Monitored is 100, Available 80 and Ratio 0.8.
    Time start = std::max(e.At, from);
    Time end = i + 1 < health.size() ? std::min(health[i + 1]->At, to) : to;
    // Spans wholly outside the range, or between two events at the same instant, add nothing.
    if (!end.After(start)) continue;
    double d = Seconds(end - start);
    u.Monitored += d;
    u.ByState[std::string(e.To.String())] += d;
    // DEGRADED counts as available because the stream is still on air; the other states only
    // enlarge Monitored and so lower the ratio.
    if (e.To == Health::Receiving) {
      u.Available += d;
      u.Receiving += d;
    } else if (e.To == Health::Degraded) {
      u.Available += d;
      u.Degraded += d;
    }
  }
  // The guard avoids dividing by zero when the whole range was unmonitored.
  if (u.Monitored > 0) u.Ratio = u.Available / u.Monitored;
  return u;
}

}  // namespace sw::event
