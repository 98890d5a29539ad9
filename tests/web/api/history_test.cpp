/*
 * Checks the readers that turn a query string into a time window, then the history, incidents and
 * uptime routes over a real store in a temporary directory. The fixture opens the store, starts
 * from an Agent whose clock is pinned to now, and leaves the routes unconnected until wire() is
 * called. Tests that need data call wire(), then Listen(), write rows straight into the store and
 * read them back as JSON. The pinned clock lets window edges be compared exactly.
 */
#include <gtest/gtest.h>

#include "event/sqlitestore/store.h"
#include "web/api/harness.h"

namespace sw::web::api::testing {
namespace {

// Sets the query in both forms, so the readers can be called with no server behind them.
http::Request withQuery(const std::string& q) {
  http::Request r;
  r.Method = "GET";
  r.Query = q;
  r.Target = "/x?" + q;
  return r;
}

TEST(QueryReaders, WindowSinceAndMsParam) {
  Time now = Time::FromUnix(1'800'000'000);
  struct Case {
    std::string query;
    Duration want;
  };
  // Missing, zero, negative and unreadable values fall back to 24 hours. Long ones are cut to 2160
  // hours (90 days), so 9999h gives the same window as 2160h.
  for (const Case& c : std::vector<Case>{{"", 24 * kHour},
                                         {"since=0s", 24 * kHour},
                                         {"since=-1h", 24 * kHour},
                                         {"since=abc", 24 * kHour},
                                         {"since=90m", 90 * kMinute},
                                         {"since=2160h", 2160 * kHour},
                                         {"since=9999h", 2160 * kHour}}) {
    auto [since, until] = WindowSince(withQuery(c.query), now);
    EXPECT_EQ(until, now) << c.query;
    EXPECT_EQ(until - since, c.want) << c.query;
  }
  // Five seconds matches no value parsed here, so getting it back proves the fallback was taken. A
  // negative number is valid: -1500 ms is 1.5 s before the epoch.
  Time def = Time::FromUnix(5);
  EXPECT_EQ(MsParam(withQuery("from=-1500"), "from", def), Time::FromUnixNano(-1'500'000'000));
  EXPECT_EQ(MsParam(withQuery("from=1700000000123"), "from", def).UnixMilli(), 1700000000123);
  for (const char* q : {"", "from=", "from=1.5", "from=x", "to=7"}) {
    EXPECT_EQ(MsParam(withQuery(q), "from", def), def) << q;
  }
}

class HistoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<event::sqlitestore::Store>> s =
        event::sqlitestore::Store::Open((tmp.path / "events.db").string());
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
    a = std::make_unique<Agent>(tmp.path, false);
    // Reads the fixture's now at each call, so since and until can be predicted to the
    // millisecond.
    a->hist.now = [this] { return now; };
  }
  void TearDown() override {
    // The agent goes first because its callbacks use the store.
    a.reset();
    (void)store->Close();
  }
  // Puts the store behind the routes.
  void wire() {
    // The callbacks capture this and look the store up when a request comes in.
    a->hist.history = [this](const std::string& id, Time from, Time to, int max) {
      return store->History(id, from, to, max);
    };
    a->hist.incidents = [this](const std::string& id, Time since, int limit) {
      return store->Incidents(id, since, limit);
    };
    a->hist.uptime = [this](const std::string& id, Time since, Time until) {
      return store->Uptime(id, since, until);
    };
  }
  void transition(const std::string& id, Time at, monitor::Health from, monitor::Health to) {
    event::Event e;
    e.SourceID = id;
    e.From = from;
    e.To = to;
    e.At = at;
    ASSERT_TRUE(store->RecordEvent(e));
  }

  // Declared first so that it is destroyed last, after the agent and the store that work inside
  // it.
  TempDir tmp;
  Time now = Time::FromUnix(1'800'000'000);
  std::shared_ptr<event::sqlitestore::Store> store;
  std::unique_ptr<Agent> a;
};

TEST_F(HistoryRoutes, WithoutAStoreTheRoutesDoNotExist) {
  a->Listen();
  for (const char* p : {"/api/history?id=x", "/api/incidents", "/api/uptime"}) {
    Reply r = a->Call("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(HistoryRoutes, HistoryWindowsAndDownSampling) {
  wire();
  a->Listen();
  // 1000 samples, one a minute, ending one minute before now.
  for (int i = 0; i < 1000; i++) {
    // Sample 0 lies 1000 minutes back (16 h 40 min) and sample 999 one minute back. Mbps equals
    // the index, so a returned point tells which sample it came from.
    event::Sample s;
    s.SourceID = "udp://:5000";
    s.At = now.Add(-(1000 - i) * kMinute);
    s.Health = i % 2 ? monitor::Health::Receiving : monitor::Health::Degraded;
    s.Mbps = i;
    s.CCErrors = i;
    ASSERT_TRUE(store->RecordSample(s));
  }
  Reply r = a->Call("GET", "/api/history");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "falta id\n");

  auto points = [&](const std::string& q) {
    Reply r = a->Call("GET", "/api/history?id=udp://:5000" + q);
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    EXPECT_EQ(r.type, "application/json; charset=utf-8");
    return r.json();
  };
  // The default window is the last 24 hours: every sample is in it.
  Json h = points("");
  EXPECT_EQ(h["t"].size(), 800u) << "at most 800 points by default";
  // Zero and unreadable limits mean the default of 800. A limit of 2000 exceeds the 1000 samples,
  // so none are merged or dropped.
  EXPECT_EQ(points("&max=0")["t"].size(), 800u);
  EXPECT_EQ(points("&max=x")["t"].size(), 800u);
  EXPECT_EQ(points("&max=2000")["t"].size(), 1000u);
  h = points("&max=10");
  EXPECT_EQ(h["t"].size(), 10u);
  EXPECT_TRUE(h["h"].is_string()) << "health codes travel as Base64";

  // An explicit window in milliseconds: the 10 samples of the last 10 minutes.
  std::string from = std::to_string((now.Add(-10 * kMinute)).UnixMilli());
  h = points("&from=" + from + "&max=100");
  // These are samples 990 to 999. The first one sits exactly on from, so the lower edge is
  // inclusive.
  ASSERT_EQ(h["t"].size(), 10u);
  EXPECT_EQ(h["t"][0], (now.Add(-10 * kMinute)).UnixMilli());
  EXPECT_EQ(h["mbps"][9], 999);
  // from later than to goes to the store as it is.
  h = points("&from=" + std::to_string(now.UnixMilli()) + "&to=" + from);
  EXPECT_TRUE(h["t"].empty());
}

TEST_F(HistoryRoutes, IncidentsAndUptime) {
  wire();
  a->Listen();
  // Nothing delivered snapshots yet: an empty uptime object.
  Reply r = a->Call("GET", "/api/uptime");
  ASSERT_EQ(r.status, 200);
  Json up = r.json();
  EXPECT_EQ(up["uptime"], Json::object());
  EXPECT_EQ(up["until"], Json(now));
  EXPECT_EQ(up["since"], Json(now.Add(-24 * kHour)));
  EXPECT_EQ(a->Call("GET", "/api/incidents").json(), Json::parse(R"j({"incidents":[]})j"));

  const std::string s1 = "udp://:5001", s2 = "udp://:5002";
  // The first transition falls exactly on the start of the 10-hour window queried at the end.
  transition(s1, now.Add(-10 * kHour), monitor::Health::Connecting, monitor::Health::Receiving);
  transition(s1, now.Add(-2 * kHour), monitor::Health::Receiving, monitor::Health::Down);
  transition(s1, now.Add(-1 * kHour), monitor::Health::Down, monitor::Health::Receiving);
  // Each incident lasts one hour: s1 from 2 to 1 hours ago, s2 from 30 to 29 hours ago.
  for (const auto& [id, at] : {std::pair{s1, now.Add(-2 * kHour)}, {s2, now.Add(-30 * kHour)}}) {
    event::Incident i;
    i.SourceID = id;
    i.Cause = monitor::Health::Down;
    i.OpenedAt = at;
    ASSERT_TRUE(store->OpenIncident(i));
    ASSERT_TRUE(store->CloseIncident(id, at + kHour));
  }

  Json list = a->Call("GET", "/api/incidents").json()["incidents"];
  ASSERT_EQ(list.size(), 1u) << "the 30-hour-old incident is outside the default window";
  EXPECT_EQ(list[0]["source"], s1);
  EXPECT_EQ(a->Call("GET", "/api/incidents?since=48h").json()["incidents"].size(), 2u);
  EXPECT_EQ(a->Call("GET", "/api/incidents?since=48h&id=" + s2).json()["incidents"].size(), 1u);

  up = a->Call("GET", "/api/uptime?since=10h&id=" + s1).json();
  Json u = up["uptime"][s1];
  EXPECT_EQ(u["source"], s1);
  // Ten hours are 36000 s. The hour spent Down takes off 3600 s, which leaves 32400 s and a ratio
  // of 0.9.
  EXPECT_DOUBLE_EQ(u["monitored_seconds"].get<double>(), 36000);
  EXPECT_DOUBLE_EQ(u["available_seconds"].get<double>(), 32400);
  EXPECT_DOUBLE_EQ(u["ratio"].get<double>(), 0.9);
  EXPECT_EQ(up["since"], Json(now.Add(-10 * kHour)));
}

}  // namespace
}  // namespace sw::web::api::testing
