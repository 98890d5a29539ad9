// The web sink through a real listener on loopback: the live event stream (framing, order,
// initial burst, removal and notifications, slow clients), viewer redaction, the embedded files
// with their validators, the route table with and without logins, and the sink's own endpoints.
#include "web/sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "app/startup/factory.h"
#include "config/config.h"
#include "http/client.h"
#include "support/net.h"
#include "support/process.h"
#include "web/assets.h"
#include "web/sse_client.h"

namespace sw::web {
namespace {

using testing::EventClient;
using testing::FreeUDPPort;
using testing::RawConn;
using testing::WaitUntil;

// Logins on; the role is whatever the request's X-Role header says (absent: no identity).
class headerAuth : public Authenticator {
 public:
  // The role alone decides access in these tests: routes ask this class who is calling and compare
  // the answer with what the route demands. A request without X-Role yields an empty role, which
  // the route table below answers with 401 on protected paths.
  bool Enabled() const override { return true; }
  std::string Role(const http::Request& req) override { return req.Header.Get("X-Role"); }
  void Login(http::Response& resp, const http::Request&) override { resp.Body = "login"; }
  void Logout(http::Response& resp, const http::Request&) override { resp.Body = "logout"; }
  bool IsAdminUser(std::string_view) override { return false; }
  bool CheckAdminPassword(std::string_view) override { return false; }
};

std::string qesc(const std::string& v) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, and a
  // negative number would also print with a minus sign instead of two hex digits.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Builds a minimal receiving snapshot. The tests use mbps as a sequence number to tell which
// update a frame came from, and ms comes back unchanged in the "t" column of a history.
monitor::Snapshot snap(const std::string& id, int64_t ms, double mbps = 1.5) {
  monitor::Snapshot s;
  s.SourceID = id;
  s.URI = id;
  s.At = Time::FromUnixNano(ms * 1'000'000);
  s.Health = monitor::Health::Receiving;
  s.TS.MbpsTotal = mbps;
  return s;
}

// A web sink with a real stream manager on it and a real listener in front of its routes.
struct Dashboard {
  // Wires the parts in dependency order: sink, manager reporting to the sink, then the listener.
  // Tests without streams in the manager call sink->Update themselves, so the frames they see are
  // exactly the ones they pushed.
  explicit Dashboard(std::shared_ptr<Authenticator> auth = nullptr,
                     Duration writeDeadline = 20 * kSecond, std::function<void(Sink&)> setup = {}) {
    Sink::Options o;
    o.Version = "v-test";
    o.WriteDeadline = writeDeadline;
    sink = std::make_shared<Sink>(o);
    monitor::Options base;
    base.Interval = 50 * kMillisecond;
    mgr = std::make_unique<monitor::Manager>(run, sink, startup::NewSourceFactory(), base,
                                             monitor::Thresholds{}, nullptr);
    // Extra handlers and providers are installed before the routes are built and the listener
    // opens, so no request can arrive ahead of them.
    if (setup) setup(*sink);
    auto srv = http::Serve(run, "127.0.0.1:0", sink->Handler(mgr.get(), auth), "web");
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(srv);
    server = std::move(*srv);
    // Port 0 in the address lets the system pick a free port, so the real number has to be read
    // back from the running server.
    port = server->Port();
  }
  // The routes were given a bare pointer to the manager, so the server must be gone before the
  // manager is destroyed. Cancelling the context first tells both to stop.
  ~Dashboard() {
    run.Cancel();
    server.reset();
    mgr.reset();
  }
  // Sends one bodiless request on a connection of its own and reads the whole reply. The extra
  // headers are pasted in as they are, so each one must end in \r\n or it would run into the
  // Content-Length line.
  std::optional<testing::HTTPReply> req(const std::string& method, const std::string& target,
                                        const std::string& headers = "") {
    RawConn c(port);
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
           "Content-Length: 0\r\n\r\n");
    return c.Read();
  }

  // Declared first and therefore destroyed last, after the manager and the server that were
  // started with it.
  Context run = Context::Background();
  std::shared_ptr<Sink> sink;
  std::unique_ptr<monitor::Manager> mgr;
  std::unique_ptr<http::Server> server;
  int port = 0;
};

TEST(HistRing, TrimsInBulkAndKeepsEqualTimes) {
  HistRing h;
  for (int i = 0; i < 2250; ++i) h.Append(snap("s", 1000 + i / 2));
  EXPECT_EQ(h.size(), 2250u);             // at the limit: nothing dropped yet
  EXPECT_EQ(h.Times()[0], h.Times()[1]);  // two samples in the same millisecond are both kept
  h.Append(snap("s", 5000));
  ASSERT_EQ(h.size(), 1800u);
  EXPECT_EQ(h.Times().back(), 5000);
  EXPECT_EQ(h.Times().front(), 1000 + 451 / 2);  // the newest 1800 of 2251

  Json j = Json::parse(h.EventJSON("udp://:1"));
  EXPECT_EQ(j["source"], "udp://:1");
  for (const char* k : {"t", "mbps", "cc", "aux"}) EXPECT_EQ(j[k].size(), 1800u) << k;
  EXPECT_EQ(j["h"].get<std::string>().size(), 2400u);  // 1800 bytes in Base64
}

// Repeated figures are kept as runs: an idle stream's long history takes a few bytes, and every
// history reads back exactly as one record per sample would, across changes, irregular steps
// and trims in the middle of a run.
TEST(HistRing, RunsReadBackAsEverySample) {
  HistRing idle;
  for (int i = 0; i < 5000; ++i) idle.Append(snap("s", 1'000'000 + 500 * int64_t(i), 0));
  EXPECT_EQ(idle.size(), 1843u);  // trimmed to 1800 at 2251, then 43 more
  EXPECT_LE(idle.Capacity(), 4 * 64u);
  std::vector<int64_t> want;
  for (int i = 5000 - 1843; i < 5000; ++i) want.push_back(1'000'000 + 500 * int64_t(i));
  EXPECT_EQ(idle.Times(), want);

  // A mixed history against the plain model: one record per sample, the same trim rule.
  HistRing h;
  std::vector<Json> t, mbps, cc;
  auto trimModel = [](std::vector<Json>& a) {
    if (a.size() > HistRing::kTrimAbove) a.erase(a.begin(), a.end() - HistRing::kKeep);
  };
  int64_t at = 1'700'000'000'000;
  for (int i = 0; i < 3000; ++i) {
    monitor::Snapshot s = snap("x", at, (i / 37) % 3 == 0 ? 1.5 : 0);
    s.TS.CCErrors = i / 400;
    h.Append(s);
    t.push_back(at);
    mbps.push_back(float(s.TS.MbpsTotal));
    cc.push_back(s.TS.CCErrors);
    for (auto* a : {&t, &mbps, &cc}) trimModel(*a);
    at += i % 97 == 0 ? 0 : (i % 53 == 0 ? 499 : 500);  // same-millisecond and late samples
  }
  ASSERT_EQ(h.size(), t.size());
  Json j = Json::parse(h.EventJSON("x"));
  EXPECT_EQ(j["t"], Json(t));
  EXPECT_EQ(j["mbps"], Json(mbps));
  EXPECT_EQ(j["cc"], Json(cc));
  EXPECT_EQ(j["aux"].size(), t.size());
  EXPECT_EQ(j["h"].get<std::string>().size(), (t.size() + 2) / 3 * 4);
}

TEST(HistRing, EventRecord) {
  HistRing h;
  monitor::Snapshot a = snap("x", 1700000000123, 2.5);
  a.TS.CCErrors = 7;
  // The aux column takes its value from whichever transport the snapshot carries: MsRTT for this
  // SRT sample, DownloadRatio for the HLS sample below.
  a.Transport.SRT.emplace();
  a.Transport.SRT->MsRTT = 12.25;
  h.Append(a);
  monitor::Snapshot b = snap("x", 1700000000623, 0.1);
  b.Health = monitor::Health::Degraded;
  b.Transport.HLS.emplace();
  b.Transport.HLS->DownloadRatio = 0.5;
  h.Append(b);
  // Compared as text rather than as parsed JSON, which also pins the key order and the number
  // format: 0.1 must not grow extra digits. The two health bytes come out as four characters, the
  // last one padding.
  EXPECT_EQ(h.EventJSON("x"),
            R"({"source":"x","t":[1700000000123,1700000000623],"mbps":[2.5,0.1],"cc":[7,0],)"
            R"("aux":[12.25,0.5],"h":"AgQ="})");
}

TEST(Events, FramesInOrderWithBurstRemovalAndNotifications) {
  Dashboard d;
  EventClient early(d.port);
  ASSERT_TRUE(early.ReadHeaders());
  EXPECT_EQ(early.Status, 200);
  EXPECT_EQ(early.Header["content-type"], "text/event-stream");
  EXPECT_EQ(early.Header["cache-control"], "no-cache");
  // Connected before any snapshot: nothing but headers.
  EXPECT_FALSE(early.Next(200 * kMillisecond));
  // Updates wait until the sink counts this client. If it joined halfway, the missed updates would
  // reach it merged into an initial burst and the ten-frame check below would fail.
  ASSERT_TRUE(WaitUntil([&] { return d.sink->Clients() == 1; }));

  for (int i = 0; i < 5; ++i) {
    d.sink->Update(snap("udp://:1", 1000 + i, i));
    d.sink->Update(snap("udp://:2", 1000 + i, i));
  }
  // Frames must arrive in the order of the Update calls, the two streams interleaved, with no
  // update merged into a later one.
  for (int i = 0; i < 5; ++i) {
    for (const char* id : {"udp://:1", "udp://:2"}) {
      auto f = early.Next();
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->starts_with("data: {")) << *f;
      // Skips the six characters of "data: " to reach the JSON.
      Json j = Json::parse(f->substr(6));
      EXPECT_EQ(j["SourceID"], id);
      EXPECT_EQ(j["TS"]["MbpsTotal"], i);
      EXPECT_EQ(j["health"], "RECEIVING");
    }
  }

  // A late client first gets the latest snapshot of each stream, then their histories.
  EventClient late(d.port);
  ASSERT_TRUE(late.ReadHeaders());
  // The burst follows the order in which the streams first appeared. Of the five updates each
  // stream had, just the last one, with value 4, is sent as a snapshot.
  for (const char* id : {"udp://:1", "udp://:2"}) {
    auto f = late.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(Json::parse(f->substr(6))["TS"]["MbpsTotal"], 4) << id;
  }
  for (const char* id : {"udp://:1", "udp://:2"}) {
    auto f = late.Next();
    ASSERT_TRUE(f && f->starts_with("event: history\ndata: ")) << f.value_or("");
    // The prefix is 21 characters long: 15 for "event: history" with its line break and 6 for
    // "data: ".
    Json h = Json::parse(f->substr(21));
    EXPECT_EQ(h["source"], id);
    EXPECT_EQ(h["t"].size(), 5u);
  }

  d.sink->RemoveSource("udp://:1");
  d.sink->NotifyThumb("udp://:2");
  d.sink->NotifyCapture();
  // Both clients get the three events in the order of the calls. Next gives nullopt on a timeout,
  // which compares unequal to any string, so a missing frame fails here too.
  for (EventClient* c : {&early, &late}) {
    EXPECT_EQ(c->Next(), "event: removed\ndata: udp://:1");
    EXPECT_EQ(c->Next(), "event: thumb\ndata: udp://:2");
    EXPECT_EQ(c->Next(), "event: capture\ndata: new");
  }
  // Removal clears all three views of the stream: its place in the order, its latest snapshot and
  // its history.
  EXPECT_EQ(d.sink->Order(), std::vector<std::string>{"udp://:2"});
  EXPECT_EQ(d.sink->Latest("udp://:1"), nullptr);
  EXPECT_FALSE(d.sink->HistoryJSON("udp://:1"));

  // A removed stream that comes back is last in order, with a fresh history.
  d.sink->Update(snap("udp://:1", 2000));
  EXPECT_EQ(d.sink->Order(), (std::vector<std::string>{"udp://:2", "udp://:1"}));
  EXPECT_EQ(Json::parse(*d.sink->HistoryJSON("udp://:1"))["t"].size(), 1u);
}

// ?history=ID: every snapshot but only that stream's history (none for an empty or unknown ID);
// /api/recent gives any stream's ring on demand.
TEST(Events, BurstWithTheShownStreamsHistoryOnly) {
  Dashboard d;
  for (int i = 0; i < 3; ++i) {
    d.sink->Update(snap("udp://:1", 1000 + i, i));
    d.sink->Update(snap("udp://:2", 1000 + i, i));
  }
  struct Case {
    std::string path;
    std::vector<std::string> histories;
  };
  // The identifiers are percent-encoded as a browser would send them. An empty history parameter
  // differs from an absent one: the first asks for no history, the second for the histories of all
  // streams.
  for (const Case& c : std::vector<Case>{{"/events?history=udp%3A%2F%2F%3A2", {"udp://:2"}},
                                         {"/events?history=", {}},
                                         {"/events?history=udp%3A%2F%2F%3A9", {}},
                                         {"/events", {"udp://:1", "udp://:2"}}}) {
    EventClient cl(d.port, "", c.path);
    ASSERT_TRUE(cl.ReadHeaders()) << c.path;
    // Both snapshots come before any history, whichever history was asked for.
    for (int i = 0; i < 2; ++i) {
      auto f = cl.Next();
      ASSERT_TRUE(f && f->starts_with("data: {")) << c.path << " " << f.value_or("");
    }
    std::vector<std::string> got;
    // Nothing updates the sink during this loop, so 300 ms of silence marks the end of the burst.
    // Reading until then also catches a history that should not have been sent.
    while (auto f = cl.Next(300 * kMillisecond)) {
      ASSERT_TRUE(f->starts_with("event: history\ndata: ")) << *f;
      got.push_back(Json::parse(f->substr(21))["source"]);
    }
    EXPECT_EQ(got, c.histories) << c.path;
  }
  auto r = d.req("GET", "/api/recent?id=udp%3A%2F%2F%3A1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(Json::parse(r->Body)["t"].size(), 3u);
  r = d.req("GET", "/api/recent?id=udp%3A%2F%2F%3A9");
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(Json::parse(r->Body)["t"].size(), 0u) << "an unknown stream has an empty ring";
  // A missing id is a bad request, unlike an unknown one, which is answered normally with empty
  // columns.
  EXPECT_EQ(d.req("GET", "/api/recent")->Status, 400);
}

TEST(Events, ClientThatStopsReadingLosesOnlyItsOwnFrames) {
  Dashboard d;
  RawConn stuck(d.port);
  stuck.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");  // and never reads
  EventClient reader(d.port);
  ASSERT_TRUE(reader.ReadHeaders());
  // Both clients must be registered before the first update, or the reader could miss frame 0.
  ASSERT_TRUE(WaitUntil([&] { return d.sink->Clients() == 2; }));

  // Large snapshots fill the stuck client's socket and stream; then its pending frame is replaced.
  std::string detail(64 * 1024, 'x');
  // 400 frames of at least 64 KiB come to 25 MiB or more, meant to exceed what the socket buffers
  // take in for a client that never reads.
  constexpr int kFrames = 400;
  std::atomic<int> got{0};
  // The thread stops at the first missing or out-of-order frame, which freezes the counter and
  // makes the wait in the update loop fail. It is declared after the client and the counter it
  // uses, so an early return joins it before they are destroyed.
  std::jthread consume([&] {
    for (int i = 0; i < kFrames; ++i) {
      auto f = reader.Next(60 * kSecond);
      if (!f) return;
      if (Json::parse(f->substr(6))["TS"]["MbpsTotal"] != i) return;
      ++got;
    }
  });
  // A pending frame can be replaced when a client lags, so the updates are paced by the reader. At
  // i = 100 the loop waits for 92 frames received, which leaves at most frames 92 to 100, nine in
  // all, on their way.
  for (int i = 0; i < kFrames; ++i) {
    monitor::Snapshot s = snap("udp://:1", i, i);
    s.HealthDetail = detail;
    d.sink->Update(s);
    // The reading client keeps up: never more frames in flight than it gets in order.
    ASSERT_TRUE(WaitUntil([&] { return got.load() >= i - 8; }, 60 * kSecond));
  }
  // Joining first makes the count final before it is compared.
  consume.join();
  EXPECT_EQ(got.load(), kFrames);          // every frame, in order
  EXPECT_GT(d.sink->DroppedFrames(), 0u);  // all of them the stuck client's
}

TEST(Events, StalledClientBesideAReaderThatSeesEveryStreamsNewestFrame) {
  // A short write deadline: the stalled client is cut off once its stream stops draining.
  Dashboard d(nullptr, 2 * kSecond);
  RawConn stuck(d.port);
  stuck.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");  // and never reads
  EventClient reader(d.port);
  ASSERT_TRUE(reader.ReadHeaders());
  ASSERT_TRUE(WaitUntil([&] { return d.sink->Clients() == 2; }));

  // Rounds of large snapshots of many streams, as the ticker delivers them, fill the stuck
  // client's socket and stream; the reader keeps up.
  constexpr int kStreams = 40, kRounds = 60;
  std::string detail(64 * 1024, 'x');
  std::map<std::string, double> newest;
  std::mutex mu;
  std::jthread consume([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto f = reader.Next(200 * kMillisecond);
      if (!f || !f->starts_with("data: ")) continue;
      Json j = Json::parse(f->substr(6));
      std::lock_guard lock(mu);
      newest[j["SourceID"]] = j["TS"]["MbpsTotal"].get<double>();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kStreams; ++i) {
      monitor::Snapshot s = snap("udp://:" + std::to_string(i), round * 1000 + i, round);
      s.HealthDetail = detail;
      d.sink->Update(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The reader ends with every stream's last state.
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        if (newest.size() != size_t(kStreams)) return false;
        return std::all_of(newest.begin(), newest.end(),
                           [](const auto& kv) { return kv.second == kRounds - 1; });
      },
      60 * kSecond));
  // The stalled one is dropped at its deadline; the reader stays.
  EXPECT_TRUE(stuck.WaitClosed(60 * kSecond));
  EXPECT_EQ(d.sink->CutClients(), 1u);
  EXPECT_EQ(d.sink->Clients(), 1u);
}

TEST(Events, GoneClientsAreForgotten) {
  Dashboard d;
  {
    // The inner scope closes the connection when it ends, without any farewell to the server.
    EventClient c(d.port);
    ASSERT_TRUE(c.ReadHeaders());
    ASSERT_TRUE(WaitUntil([&] { return d.sink->Clients() == 1; }));
  }
  // Gives the sink a frame to send to the closed connection; the client count must then fall to
  // zero.
  d.sink->Update(snap("udp://:1", 1));
  EXPECT_TRUE(WaitUntil([&] { return d.sink->Clients() == 0; }));
}

// A stream whose URL carries options (and so differs from its public identifier) and one that
// does not.
struct Streams {
  std::string secret, plain;
  Streams() {
    secret = "udp://127.0.0.1:" + std::to_string(FreeUDPPort()) + "?rcvbuf=65536&x=S3CR3T<&>";
    plain = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  }
};

TEST(Viewer, EventFramesNeverCarryAURL) {
  Dashboard d(std::make_shared<headerAuth>());
  Streams s;
  ASSERT_TRUE(d.mgr->Add(s.secret, ""));
  std::string pub = config::PublicID(s.secret);
  // Guards the test itself: if the public identifier equalled the URL, the redaction checks below
  // would have nothing to tell apart.
  ASSERT_NE(pub, s.secret);

  EventClient viewer(d.port, "X-Role: viewer\r\n");
  ASSERT_TRUE(viewer.ReadHeaders());
  EventClient admin(d.port, "X-Role: admin\r\n");
  ASSERT_TRUE(admin.ReadHeaders());
  // A stream added while the viewer is connected is redacted like the others.
  ASSERT_TRUE(d.mgr->Add(s.plain, ""));
  // A stream enters the order with its first snapshot, so this waits until both have reported and
  // not merely until both were added.
  ASSERT_TRUE(WaitUntil([&] { return d.sink->Order().size() == 2; }));

  // Reads until two different streams have been seen, keeping the text of each frame on the way,
  // so events other than snapshots are searched for leaks as well. A timeout ends the loop and
  // shows up as a short set of identifiers.
  auto seen = [&](EventClient& c) {
    std::set<std::string> ids;
    std::string all;
    while (ids.size() < 2) {
      auto f = c.Next();
      if (!f) break;
      all += *f;
      if (f->starts_with("data: ")) ids.insert(Json::parse(f->substr(6))["SourceID"]);
    }
    return std::make_pair(ids, all);
  };
  auto [vids, vtext] = seen(viewer);
  EXPECT_EQ(vids, (std::set<std::string>{pub, s.plain}));
  EXPECT_EQ(vtext.find(s.secret), std::string::npos);
  EXPECT_EQ(vtext.find(jsonEscape(s.secret)), std::string::npos);
  EXPECT_EQ(vtext.find("S3CR3T"), std::string::npos);
  auto [aids, atext] = seen(admin);
  EXPECT_EQ(aids, (std::set<std::string>{s.secret, s.plain}));

  d.mgr->Remove(s.secret);
  std::optional<std::string> f;
  // The manager keeps producing snapshots, so frames already queued for the viewer are skipped
  // until the removal arrives. That event is plain text and not JSON, yet must carry the public
  // identifier too.
  while ((f = viewer.Next()) && !f->starts_with("event: removed")) {
  }
  EXPECT_EQ(f, "event: removed\ndata: " + pub);
}

TEST(Viewer, QueryIdentifiersReachHandlersAsURLsAndJSONIsRedacted) {
  Streams s;
  // Both handlers echo the id they receive, one as JSON and one as plain text, to make visible
  // what happens to it on the way in and on the way out.
  Dashboard d(std::make_shared<headerAuth>(), 20 * kSecond, [](Sink& sink) {
    sink.Handle("/api/thumb", [](const http::Request& req, http::Response& resp) {
      WriteJSON(resp, 200, Json{{"id", req.QueryValue("id")}});
    });
    sink.Handle("/api/raw", [](const http::Request& req, http::Response& resp) {
      resp.Header.Set("Content-Type", "text/plain");
      resp.Body = req.QueryValue("id");
    });
  });
  ASSERT_TRUE(d.mgr->Add(s.secret, ""));
  std::string pub = config::PublicID(s.secret);
  std::string target = "/api/thumb?id=" + qesc(pub) + "&z=1";

  auto viewer = d.req("GET", target, "X-Role: viewer\r\n");
  ASSERT_TRUE(viewer);
  Json j = Json::parse(viewer->Body);
  // The handler saw the real URL; the viewer reads it back as the public identifier.
  EXPECT_EQ(j["id"], pub);
  EXPECT_EQ(viewer->Body.find("S3CR3T"), std::string::npos);
  auto admin = d.req("GET", target, "X-Role: admin\r\n");
  EXPECT_EQ(Json::parse(admin->Body)["id"], pub);  // admins are not translated

  // Non-JSON answers pass unchanged: the handler's own view shows the translation.
  auto raw = d.req("GET", "/api/raw?id=" + qesc(pub), "X-Role: viewer\r\n");
  // The JSON check alone would also pass if the id were never translated, public form in and
  // public form out. This echo proves that the handler received the full URL.
  EXPECT_EQ(raw->Body, s.secret);
}

TEST(Redact, ReplacesEscapedAndRawFormsOnly) {
  monitor::StreamSpec a, b;
  a.URL = "udp://:1?a=1&b=2";
  b.URL = "udp://:5000";
  AliasTable t = aliasTable({a, b});
  std::string pub = config::PublicID("udp://:1?a=1&b=2");
  EXPECT_EQ(redact(t, R"({"u":"udp://:1?a=1\u0026b=2"} udp://:1?a=1&b=2 udp://:5000)"),
            R"({"u":")" + pub + R"("} )" + pub + " udp://:5000");
  EXPECT_EQ(jsonEscape("a\"\\<>&\n\x01"), R"(a\"\\\u003c\u003e\u0026\n\u0001)");
}

// Streams that are no longer listed, relay destinations and the stream id an SRT publisher
// brought: a viewer gets none of them from any JSON answer.
TEST(Viewer, UnlistedStreamsDestinationsAndPublisherIDsAreMasked) {
  // Neither URL is known to the manager, so a table built from its listed streams cannot cover
  // them; masking has to recognise URLs in the answer itself.
  const std::string gone = "udp://:7001?token=G0neSecret";
  const std::string dest = "srt://10.0.0.9:9000?passphrase=DestSecret123";
  const std::string answer =
      Json{{"incidents", Json::array({Json{{"id", 7}, {"source", gone}}})},
           {"status", Json{{gone, Json{{"dest", dest}}}}},
           {"streams", Json{{gone, Json{{"url", dest}, {"enabled", false}}}}},
           {"Detail", "publisher 10.0.0.5:4000 (streamid=#!::r=ch1,key=IdSecret)"}}
          .dump();
  // The handler reads the answer by reference, so the string is declared before the dashboard and
  // outlives its server.
  Dashboard d(std::make_shared<headerAuth>(), 20 * kSecond, [&](Sink& sink) {
    sink.Handle("/api/incidents", [&](const http::Request&, http::Response& resp) {
      resp.Status = 200;
      resp.Header.Set("Content-Type", "application/json");
      resp.Body = answer + "\n";
    });
  });
  auto viewer = d.req("GET", "/api/incidents", "X-Role: viewer\r\n");
  ASSERT_TRUE(viewer);
  for (const char* secret : {"G0neSecret", "DestSecret123", "IdSecret"}) {
    EXPECT_EQ(viewer->Body.find(secret), std::string::npos) << secret << " in " << viewer->Body;
  }
  // Parsing the body again shows that masking leaves valid JSON behind.
  Json j = Json::parse(viewer->Body);
  // URLs are replaced both as values and as object keys, as the lookups under "streams" and
  // "status" show, while the number 7 passes untouched.
  EXPECT_EQ(j["incidents"][0]["source"], config::PublicID(gone));
  EXPECT_EQ(j["incidents"][0]["id"], 7);
  EXPECT_EQ(j["streams"][config::PublicID(gone)]["url"], config::PublicID(dest));
  EXPECT_EQ(j["status"][config::PublicID(gone)]["dest"], config::PublicID(dest));
  // The whole stream id is masked up to the closing parenthesis, harmless parts such as r=ch1
  // included; the publisher's address stays readable.
  EXPECT_EQ(j["Detail"], "publisher 10.0.0.5:4000 (streamid=***)");
  // Admins read the answer as it was written.
  EXPECT_EQ(d.req("GET", "/api/incidents", "X-Role: admin\r\n")->Body, answer + "\n");
}

TEST(Static, FilesValidatorsAndNames) {
  Dashboard d;
  std::string app(*assets::Find("static/app.js"));
  std::string etag = assets::ETag(app);
  // 18 characters are 16 between two double quotes. The substr(1, 16) calls below rely on this to
  // strip the quotes.
  ASSERT_EQ(etag.size(), 18u);

  auto index = d.req("GET", "/");
  EXPECT_EQ(index->Status, 200);
  EXPECT_EQ(index->Header["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(index->Header["cache-control"], "no-cache");
  EXPECT_EQ(index->Body, *assets::Find("static/index.html"));

  auto js = d.req("GET", "/app.js");
  EXPECT_EQ(js->Status, 200);
  EXPECT_EQ(js->Header["content-type"], "application/javascript; charset=utf-8");
  EXPECT_EQ(js->Header["etag"], etag);
  // The same path is served plain or compressed depending on the request, so caches must keep the
  // two apart.
  EXPECT_EQ(js->Header["vary"], "Accept-Encoding");
  EXPECT_EQ(js->Header.count("last-modified"), 0u);
  EXPECT_EQ(js->Header.count("content-encoding"), 0u);
  EXPECT_EQ(js->Body, app);

  // Just the exact quoted tag counts as a match. The weak form, the bare value and the
  // single-quoted one each get the full file again, which costs a transfer but never leaves a
  // client with a stale copy.
  struct {
    std::string inm;
    int status;
  } validators[] = {
      {etag, 304},
      {"W/" + etag, 200},
      {etag.substr(1, 16), 200},
      {"'" + etag.substr(1, 16) + "'", 200},
  };
  for (const auto& v : validators) {
    auto r = d.req("GET", "/app.js", "If-None-Match: " + v.inm + "\r\n");
    EXPECT_EQ(r->Status, v.status) << v.inm;
    EXPECT_EQ(r->Body.empty(), v.status == 304) << v.inm;
  }

  // Compressed once, served to clients that accept it, with the same validator rules.
  std::string gz(*assets::Find("static/app.js.gz"));
  // The first choice, br, is not what comes back; gzip is picked from second place with its weight
  // of 0.8. A weight of 0, tried below, means the client refuses gzip and gets the plain file.
  auto zipped = d.req("GET", "/app.js", "Accept-Encoding: br, gzip;q=0.8\r\n");
  EXPECT_EQ(zipped->Header["content-encoding"], "gzip");
  EXPECT_EQ(zipped->Body, gz);
  EXPECT_EQ(d.req("GET", "/app.js", "Accept-Encoding: gzip;q=0\r\n")->Body, app);
  // The tag is computed from the uncompressed file, yet also validates a gzip request: one tag
  // stands for both forms.
  EXPECT_EQ(
      d.req("GET", "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + etag + "\r\n")->Status,
      304);

  auto png = d.req("GET", "/img/app.png");
  EXPECT_EQ(png->Status, 200);
  EXPECT_EQ(png->Header["content-type"], "image/png");
  EXPECT_EQ(png->Header["etag"], assets::ETag(*assets::Find("img/app.png")));
  EXPECT_EQ(d.req("GET", "/img/app.png", "If-None-Match: " + png->Header["etag"] + "\r\n")->Status,
            304);

  // Covers empty names, nested paths, wrong extensions, missing files, encoded separators (%5C is
  // a backslash, %2F a slash) and encoded dots that try to climb out of the folder. Even
  // /index.html is refused, although / serves that file. The replies must be identical, so they do
  // not reveal the reason.
  for (std::string bad :
       {"/fonts/", "/fonts/a/b.woff2", "/fonts/a%5Cb.woff2", "/fonts/x.ttf", "/fonts/missing.woff2",
        "/fonts/.woff2", "/img/", "/img/logo.jpg", "/img/..%2Fstatic%2Fapp.js",
        "/img/%2e%2e/static/index.html", "/nowhere", "/index.html"}) {
    auto r = d.req("GET", bad);
    EXPECT_EQ(r->Status, 404) << bad;
    EXPECT_EQ(r->Body, "404 page not found\n") << bad;
    EXPECT_EQ(r->Header["content-type"], "text/plain; charset=utf-8") << bad;
    EXPECT_EQ(r->Header["x-content-type-options"], "nosniff") << bad;
  }
}

TEST(Routes, WhoMayCallWhatWithAndWithoutLogins) {
  // Leaves the status untouched, so a 200 in the table means the request got past the role check
  // to the handler.
  auto marker = [](const http::Request&, http::Response& resp) { resp.Body = "handled"; };
  auto setup = [&](Sink& s) {
    for (const char* p :
         {"/api/streams", "/api/diag", "/api/premium/audit", "/api/access", "/api/captures"}) {
      s.Handle(p, marker);
    }
  };
  // With logins, a missing role gives 401 and an insufficient one 403. Without logins the role is
  // ignored and ordinary routes are open, but the login, logout and premium paths answer 404 as if
  // they did not exist.
  struct Case {
    std::string method, path, role;
    int on;   // status with logins
    int off;  // status without logins (role ignored)
  };
  const Case cases[] = {
      {"GET", "/api/streams", "", 401, 200},
      {"GET", "/api/streams", "viewer", 200, 200},
      {"POST", "/api/streams", "viewer", 403, 200},
      {"DELETE", "/api/streams", "admin", 200, 200},
      {"PATCH", "/api/streams", "super", 200, 200},
      {"GET", "/api/diag", "viewer", 403, 200},
      {"GET", "/api/diag", "admin", 200, 200},
      {"GET", "/api/premium/audit", "admin", 403, 404},
      {"GET", "/api/premium/audit", "super", 200, 404},
      {"PUT", "/api/access", "viewer", 403, 200},
      {"DELETE", "/api/captures", "viewer", 403, 200},
      {"GET", "/img/app.png", "", 200, 200},
      {"GET", "/login", "", 200, 404},
      {"GET", "/api/login", "", 405, 404},
      {"POST", "/api/login", "", 200, 404},
      {"POST", "/api/logout", "viewer", 200, 404},
      {"POST", "/api/logout", "", 401, 404},
      {"GET", "/", "", 401, 200},
      {"GET", "/api/config", "viewer", 200, 200},
      {"GET", "/api/uptime", "admin", 404, 404},  // in the table, no handler yet
  };
  Dashboard on(std::make_shared<headerAuth>(), 20 * kSecond, setup);
  Dashboard off(nullptr, 20 * kSecond, setup);
  for (const Case& c : cases) {
    // An empty role sends no header at all, which is how an anonymous caller looks to headerAuth.
    std::string h = c.role.empty() ? "" : "X-Role: " + c.role + "\r\n";
    auto a = on.req(c.method, c.path, h);
    auto b = off.req(c.method, c.path, h);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Status, c.on) << c.method << " " << c.path << " as " << c.role;
    EXPECT_EQ(b->Status, c.off) << c.method << " " << c.path << " without logins";
  }
  // The gate handed in by start-up sits outside the whole table.
  Sink gated(Sink::Options{});
  std::atomic<int> calls{0};
  http::Handler h = gated.Handler(nullptr, std::make_shared<headerAuth>(), [&](http::Handler next) {
    // The inner handler is captured by value because the returned one is called after this
    // function has ended and its parameter is gone.
    return [&calls, next](const http::Request& q, http::Response& r) {
      ++calls;
      next(q, r);
    };
  });
  http::Request q;
  q.Method = "GET";
  q.Path = "/login";
  http::Response r;
  // Called directly, without a listener. /login needs no role, so the count of 1 shows that the
  // gate also runs for paths open to everyone.
  h(q, r);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(r.Status, 200);
}

TEST(Endpoints, ConfigSelfAndHub) {
  Dashboard d;
  auto cfg = d.req("GET", "/api/config");
  EXPECT_EQ(cfg->Header["content-type"], "application/json");
  // The full text is compared, so adding or renaming a flag must be matched here. With logins off
  // the caller's role is reported as admin, in line with the open routes above.
  EXPECT_EQ(cfg->Body,
            R"({"audio":false,"auth":false,"captures":false,"diag":true,"events":false,)"
            R"("history":false,"history_days":0,"hub":false,"live":false,"premium":false,)"
            R"("problems":false,"relay":false,"relay_srt":false,"relay_udp":false,)"
            R"("role":"admin","self":false,"snmp":true,"thumbs":false,"version":"v-test",)"
            R"("web_open":false})");
  auto self = d.req("GET", "/api/self");
  // The two optional providers differ when absent: self statistics answer 404, while the hub
  // endpoint gives a normal JSON body saying it is disabled.
  EXPECT_EQ(self->Status, 404);
  EXPECT_EQ(self->Body, "no disponible\n");
  auto hub = d.req("GET", "/api/hub");
  EXPECT_EQ(hub->Header["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(hub->Body, R"({"enabled":false})");

  struct fakeSelf : SelfStatProvider {
    selfstat::Sample Sample() override {
      selfstat::Sample s;
      s.cpu_percent = 12.5;
      return s;
    }
  };
  struct fakeHub : HubStatusProvider {
    Json Status() override { return Json{{"enabled", true}, {"hub", "https://hub"}}; }
  };
  // Installing the providers is enough to turn the matching "self" and "hub" flags on; no separate
  // switch is set.
  Dashboard p(std::make_shared<headerAuth>(), 20 * kSecond, [](Sink& s) {
    s.P.Self = std::make_shared<fakeSelf>();
    s.P.Hub = std::make_shared<fakeHub>();
  });
  ASSERT_TRUE(p.mgr->Add("udp://127.0.0.1:" + std::to_string(FreeUDPPort()), ""));
  Json c = Json::parse(p.req("GET", "/api/config", "X-Role: viewer\r\n")->Body);
  EXPECT_EQ(c["role"], "viewer");
  EXPECT_EQ(c["auth"], true);
  EXPECT_EQ(c["premium"], true);
  EXPECT_EQ(c["self"], true);
  EXPECT_EQ(c["hub"], true);
  auto s = p.req("GET", "/api/self", "X-Role: admin\r\n");
  EXPECT_EQ(s->Header["content-type"], "application/json; charset=utf-8");
  Json sj = Json::parse(s->Body);
  EXPECT_EQ(sj["cpu_percent"], 12.5);
  // The fake fills in just cpu_percent; the stream count of 1 agrees with the single stream added
  // to the manager above.
  EXPECT_EQ(sj["streams"], 1);
  EXPECT_EQ(sj.begin().key(), "cpu_percent");
  EXPECT_EQ(Json::parse(p.req("GET", "/api/hub", "X-Role: admin\r\n")->Body)["hub"], "https://hub");
}

}  // namespace
}  // namespace sw::web
