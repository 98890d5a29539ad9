// The hub reporter against a small hub on loopback: the request, the batch, back-off, batching,
// outages and bad replies.
#include "report/reporter.h"

#include <gtest/gtest.h>

#include <mutex>

#include "report/hub_server.h"
#include "report/memory_outbox.h"
#include "support/log_capture.h"
#include "support/net.h"

namespace sw::report {
namespace {

using testing::HubReply;
using testing::HubRequest;
using testing::MemoryOutbox;
using testing::TestHub;

// Runs the reporter against a local HTTP hub and an in-memory outbox, then compares what went over
// the wire, what Status() says and which events are still pending. Six cases call Attempt by hand
// with a chosen time, so no background task runs and the timestamps are predictable. The other two
// start the real task and poll until a condition holds. The hub's handler can be swapped between
// attempts, which is how a case turns success into failure and back. An event leaves the pending
// count only once the outbox has marked it.
const Time kNow = Time::FromUnix(1'800'000'000, 250'000'000);

// The ID is left for MemoryOutbox::Add to assign. Name, Category and Metrics keep their defaults,
// which the batch test uses to see what the JSON leaves out.
Event event(const std::string& source, const std::string& detail) {
  Event e;
  e.KindName = "transition";
  e.SourceID = source;
  e.FromName = "RECEIVING";
  e.ToName = "DEGRADED";
  e.Detail = detail;
  e.At = kNow;
  return e;
}

Json bodyOf(const HubRequest& r) {
  Result<Json> j = ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  // A body that does not parse fails the test but still yields a null Json, so callers can go on
  // indexing it instead of dereferencing a failed result.
  return j ? *j : Json();
}

// The details of every event the hub received, in order.
std::vector<std::string> detailsReceived(const TestHub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.Requests()) {
    Json b = bodyOf(r);
    // An attempt with nothing to deliver sends null here, so it adds nothing to the list.
    if (!b["events"].is_array()) continue;
    for (const auto& e : b["events"]) out.push_back(e.value("detail", ""));
  }
  return out;
}

TEST(Reporter, RequestMethodPathAndHeaders) {
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  // No slash, one slash and two slashes after the base URL must all lead to the same path. The
  // empty token must drop the Authorization header altogether.
  struct Case {
    std::string suffix, token;
  } cases[] = {{"", "T0k3n"}, {"/", ""}, {"//", "x"}};
  Context ctx = Context::Background();
  for (const auto& c : cases) {
    auto box = std::make_shared<MemoryOutbox>();
    Reporter rep(hub.Base() + c.suffix, c.token, "sonda-1", box);
    EXPECT_EQ(rep.Attempt(ctx, kNow), 10 * kSecond);
    HubRequest r = hub.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/ingest") << c.suffix;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    if (c.token.empty()) {
      EXPECT_EQ(r.headers.count("authorization"), 0u);
    } else {
      EXPECT_EQ(r.headers["authorization"], "Bearer " + c.token);
    }
    // No streams, no events: an empty heartbeat list and null events; no version given.
    Json b = bodyOf(r);
    // The expected text is parsed and dumped like the body, so spacing cannot cause a mismatch,
    // while a stray "version" key would.
    EXPECT_EQ(b.dump(), Json::parse(R"({"probe":"sonda-1","sent_at":")" + FormatRFC3339(kNow) +
                                    R"(","heartbeat":[],"events":null})")
                            .dump());
  }
}

TEST(Reporter, BatchCarriesHeartbeatAndEventsThenMarksThem) {
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  auto box = std::make_shared<MemoryOutbox>();
  Reporter rep(hub.Base(), "T", "sonda-1", box);
  rep.SetVersion("1.4.2");

  // The passphrase sits in the source ID as well as the URI, so it has to be removed from the
  // heartbeat's source and uri and from the event's source. The whole raw body is searched for it
  // below.
  const std::string secret = "srt://feed.example:9000?passphrase=topsecret99";
  monitor::Snapshot a;
  a.SourceID = a.URI = secret;
  a.Name = "Canal 7";
  a.Health = monitor::Health::Degraded;
  a.Transport.MbpsRecvRate = 4.5;
  a.At = kNow;
  monitor::Snapshot b;
  b.SourceID = b.URI = "udp://:5000";
  b.Health = monitor::Health::Receiving;
  b.At = kNow;
  monitor::Snapshot gone = b;
  gone.SourceID = gone.URI = "udp://:5001";
  rep.Update(a);
  rep.Update(b);
  rep.Update(gone);
  // Three streams were updated and one is taken out again before the attempt, so the heartbeat
  // must hold two.
  rep.RemoveSource("udp://:5001");

  Event e1 = event(secret, "CC errors");
  e1.Name = "Canal 7";
  e1.Category = "packet_loss";
  e1.Metrics = {4.5, 12, 30};
  box->Add(e1);
  Event e2 = event("udp://:5000", "");
  e2.KindName = "start";
  box->Add(e2);

  Context ctx = Context::Background();
  EXPECT_EQ(rep.Attempt(ctx, kNow), 10 * kSecond);
  ASSERT_EQ(hub.Requests().size(), 1u);
  EXPECT_EQ(hub.Requests()[0].body.find("topsecret99"), std::string::npos);
  Json body = bodyOf(hub.Requests()[0]);
  EXPECT_EQ(body["version"], "1.4.2");
  ASSERT_EQ(body["heartbeat"].size(), 2u) << body.dump();
  Json hbA, hbB;
  // No order is assumed in the heartbeat: the entry with the udp source goes to hbB, the other to
  // hbA.
  for (const auto& h : body["heartbeat"]) (h["source"] == "udp://:5000" ? hbB : hbA) = h;
  EXPECT_EQ(hbA["name"], "Canal 7");
  EXPECT_EQ(hbA["health"], "DEGRADED");
  EXPECT_EQ(hbA["mbps"], 4.5);
  EXPECT_EQ(hbA["at"], FormatRFC3339(kNow));
  // rfind with position 0 can match only at the start, which makes this a prefix test; what the
  // public form has after the port is left open.
  EXPECT_EQ(hbA["source"].get<std::string>().rfind("srt://feed.example:9000", 0), 0u);
  EXPECT_EQ(hbA["uri"].get<std::string>().rfind("srt://feed.example:9000", 0), 0u);
  EXPECT_FALSE(hbB.contains("name"));  // empty: left out
  EXPECT_EQ(hbB["uri"], "udp://:5000");

  ASSERT_EQ(body["events"].size(), 2u);
  Json ev1 = body["events"][0];
  EXPECT_EQ(ev1["source"], hbA["source"]);  // the public identifier, like the heartbeat
  EXPECT_EQ(
      ev1.dump(),
      Json::parse(R"({"kind":"transition","source":)" + hbA["source"].dump() +
                  R"(,"name":"Canal 7","from":"RECEIVING","to":"DEGRADED",)"
                  R"("detail":"CC errors","category":"packet_loss","at":")" +
                  FormatRFC3339(kNow) +
                  R"(","metrics":{"mbps":4.5,"cc_errors":12,"lost_estimate":30},"id":"sonda-1/1"})")
          .dump());
  // Name, detail and category are empty here and left out, but metrics are written even when all
  // are zero. The id joins the agent name and the outbox ID, which is 2 for the second Add.
  EXPECT_EQ(
      body["events"][1].dump(),
      Json::parse(R"({"kind":"start","source":"udp://:5000","from":"RECEIVING",)"
                  R"("to":"DEGRADED","at":")" +
                  FormatRFC3339(kNow) +
                  R"(","metrics":{"mbps":0.0,"cc_errors":0,"lost_estimate":0},"id":"sonda-1/2"})")
          .dump());

  EXPECT_EQ(box->Pending(), 0u);
  Status st = rep.Status();
  // Counts batches, not events: two events went out in one request.
  EXPECT_EQ(st.sent_ok, 1u);
  EXPECT_EQ(st.last_ok, kNow);
  EXPECT_EQ(st.pending, 0);
  Json sj = st;
  EXPECT_EQ(sj.dump(), Json::parse(R"({"enabled":true,"hub":")" + hub.Base() +
                                   R"(/api/v1/ingest","agent":"sonda-1","last_ok":")" +
                                   FormatRFC3339(kNow) + R"(","last_try":")" + FormatRFC3339(kNow) +
                                   R"(","pending":0,"sent_ok":1,"failures":0})")
                           .dump());

  // Delivered events are not sent again.
  rep.Attempt(ctx, kNow + kSecond);
  EXPECT_TRUE(bodyOf(hub.Requests()[1])["events"].is_null());
}

TEST(Reporter, BusyHubBacksOffWithJitter) {
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  auto box = std::make_shared<MemoryOutbox>();
  sw::testing::CapturedLog log;
  Reporter rep(hub.Base(), "", "sonda-1", box);
  Context ctx = Context::Background();
  Time t = kNow;
  EXPECT_EQ(rep.Attempt(ctx, t), 10 * kSecond);

  box->Add(event("udp://:5000", "e1"));
  hub.SetHandler([](const HubRequest&) { return HubReply{503, "Service Unavailable", "busy\n"}; });
  t = t + 10 * kSecond;
  Duration w = rep.Attempt(ctx, t);
  // The wait after the success was 10 s. The first failure doubles it to 20 s, and 10 % either way
  // gives 18 to 22 s.
  EXPECT_GE(w, 18 * kSecond);
  EXPECT_LE(w, 22 * kSecond);
  Status st = rep.Status();
  // The newline that ends the hub's body is trimmed before the text joins the status line.
  EXPECT_EQ(st.last_err, "central respondió 503 Service Unavailable: busy");
  EXPECT_EQ(st.failures, 1u);
  EXPECT_EQ(st.sent_ok, 1u);
  EXPECT_EQ(st.last_try, t);
  EXPECT_EQ(st.last_ok, kNow);
  EXPECT_EQ(st.pending, 1);
  EXPECT_EQ(box->Pending(), 1u);
  // One line in all: the earlier success logged nothing, and the warning shows the wait cut to
  // whole seconds.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "aviso: reporte al central falló (reintento en " +
                                FormatDuration(Truncate(w, kSecond)) +
                                "): central respondió 503 Service Unavailable: busy");

  // Each failure doubles the previous wait (at most 300 s), give or take 10 %.
  for (int i = 0; i < 8; i++) {
    Duration prev = w;
    w = rep.Attempt(ctx, t);
    // The base is the previous wait with its jitter included, so the bounds are worked out anew
    // each round: after 21 s the base is 42 s and the range 37.8 to 46.2 s. The cap comes before
    // the jitter, so a capped wait may still reach 330 s. The 1e-6 absorbs floating-point
    // rounding.
    double base = std::min(2 * Seconds(prev), 300.0);
    EXPECT_GE(Seconds(w), 0.9 * base - 1e-6) << i;
    EXPECT_LE(Seconds(w), 1.1 * base + 1e-6) << i;
  }
  // One failure before the loop and eight in it.
  EXPECT_EQ(rep.Status().failures, 9u);

  // An empty body: the status line alone. Then a success resets everything.
  hub.SetHandler([](const HubRequest&) { return HubReply{502, "Bad Gateway", "  "}; });
  rep.Attempt(ctx, t);
  EXPECT_EQ(rep.Status().last_err, "central respondió 502 Bad Gateway");
  hub.SetHandler(nullptr);
  EXPECT_EQ(rep.Attempt(ctx, t), 10 * kSecond);
  st = rep.Status();
  EXPECT_EQ(st.failures, 0u);
  EXPECT_EQ(st.last_err, "");
  EXPECT_EQ(box->Pending(), 0u);
}

TEST(Reporter, LargeBacklogGoesOutInBatchesOf500) {
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  auto box = std::make_shared<MemoryOutbox>();
  for (int i = 0; i < 1200; i++) box->Add(event("udp://:5000", std::to_string(i)));
  Reporter rep(hub.Base(), "", "sonda-1", box);
  Status st = rep.Status();
  // Counting stops at 1000 although 1200 events wait; the capped flag marks the figure as a lower
  // bound.
  EXPECT_EQ(st.pending, 1000);
  EXPECT_TRUE(st.pending_capped);
  EXPECT_TRUE(Json(st).contains("pending_capped"));

  Context ctx = Context::Background();
  for (int i = 0; i < 4; i++) rep.Attempt(ctx, kNow);
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<size_t> sizes;
  for (const auto& r : reqs) sizes.push_back(bodyOf(r)["events"].size());
  // 500 + 500 + 200 makes the 1200 events. The fourth request carries null, whose size() is 0.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200, 0}));
  std::vector<std::string> got = detailsReceived(hub);
  ASSERT_EQ(got.size(), 1200u);
  for (int i = 0; i < 1200; i++) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_FALSE(Json(rep.Status()).contains("pending_capped"));
}

TEST(Reporter, HubDownThenBackDeliversEveryEventOnceInOrder) {
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  auto box = std::make_shared<MemoryOutbox>();
  sw::testing::CapturedLog log;
  ReporterOptions opt;
  opt.Interval = 50 * kMillisecond;  // the real task, at a test's pace
  Reporter rep(hub.Base(), "T", "sonda-1", box, opt);
  Context ctx = Context::Background();
  rep.Start(ctx);

  int next = 0;
  // The counter runs on across calls, so each detail is the event's position overall: 0 to 2, then
  // 3 to 702, then 703 to 707. A lost, repeated or swapped event shows up as a text that differs
  // from its index.
  auto add = [&](int n) {
    for (int i = 0; i < n; i++) box->Add(event("udp://:5000", std::to_string(next++)));
  };
  add(3);
  // The first three must be marked before the hub stops. Otherwise the stop could fall between
  // receipt and marking, and they would rightly be sent twice.
  ASSERT_TRUE(sw::testing::WaitUntil([&] { return box->Pending() == 0; }, 30 * kSecond));

  hub.Stop();
  add(700);
  // Three failures show that the task keeps retrying during the outage, with the 700 events still
  // waiting.
  ASSERT_TRUE(sw::testing::WaitUntil([&] { return rep.Status().failures >= 3; }, 30 * kSecond));
  // With no reply there is no status line to quote, so the error names the request instead.
  EXPECT_NE(rep.Status().last_err.find("POST "), std::string::npos) << rep.Status().last_err;
  add(5);
  ASSERT_TRUE(hub.Start());
  ASSERT_TRUE(sw::testing::WaitUntil([&] { return box->Pending() == 0; }, 60 * kSecond));
  // Ends the task before the hub's list is read, so no later request can change the status or the
  // list.
  rep.Close();

  std::vector<std::string> got = detailsReceived(hub);
  ASSERT_EQ(got.size(), static_cast<size_t>(next));
  for (int i = 0; i < next; i++) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(rep.Status().failures, 0u);
  EXPECT_FALSE(log.Lines().empty());
}

TEST(Reporter, BadRepliesAreFailuresAndTheReporterCarriesOn) {
  // The ok field says whether the exchange counts as delivered. A 200 does even when its body is
  // not valid JSON; a 307 does not.
  struct Case {
    std::string what;
    HubReply reply;
    bool ok;
    std::string errPrefix;
  } cases[] = {
      {"endless 200 body", {200, "OK", "", Duration(0), true}, false, "POST "},
      {"reply after the time-out", {200, "OK", "{}", 5 * kSecond}, false, "POST "},
      {"endless 500 body",
       {500, "Internal Server Error", "", Duration(0), true},
       false,
       "central respondió 500 Internal Server Error: " + std::string(300, 'x')},
      {"200 with invalid JSON", {200, "OK", "{accepted: [1,"}, true, ""},
      {"400 with invalid JSON",
       {400, "Bad Request", "{\"error\n\": "},
       false,
       "central respondió 400 Bad Request: {\"error \":"},
      {"redirect",
       {307, "Temporary Redirect", ""},
       false,
       "central respondió 307 Temporary Redirect"},
  };
  sw::testing::CapturedLog log;
  Context ctx = Context::Background();
  for (const auto& c : cases) {
    TestHub hub;
    ASSERT_TRUE(hub.ok());
    auto box = std::make_shared<MemoryOutbox>();
    box->Add(event("udp://:5000", "e1"));
    ReporterOptions opt;
    // Must stay below the 5 s delay of the slow case, or that reply would arrive in time and count
    // as a success.
    opt.Timeout = 2 * kSecond;
    Reporter rep(hub.Base(), "", "sonda-1", box, opt);
    HubReply bad = c.reply;
    hub.SetHandler([bad](const HubRequest&) { return bad; });
    rep.Attempt(ctx, kNow);
    Status st = rep.Status();
    EXPECT_EQ(st.failures, c.ok ? 0u : 1u) << c.what;
    EXPECT_EQ(st.last_err.rfind(c.errPrefix, 0), 0u) << c.what << ": " << st.last_err;
    // Errors built from the hub's own reply are known in full and compared whole. This shows that
    // the endless 500 body is cut at 300 characters, and that a newline inside a body becomes a
    // space. For errors starting with "POST " only the prefix is checked.
    if (!c.errPrefix.empty() && c.errPrefix.rfind("central", 0) == 0) {
      EXPECT_EQ(st.last_err, c.errPrefix) << c.what;
    }
    EXPECT_EQ(box->Pending(), c.ok ? 0u : 1u) << c.what;

    hub.SetHandler(nullptr);
    // The same reporter and outbox are used again, so a bad reply must leave nothing behind that
    // blocks the next exchange.
    rep.Attempt(ctx, kNow);
    EXPECT_EQ(rep.Status().failures, 0u) << c.what;
    EXPECT_EQ(box->Pending(), 0u) << c.what;
  }
}

TEST(Reporter, ShutdownCutsAnExchangeShortWithoutAFailure) {
  // The delay is longer than the 30 s allowed for the request to show up, so the exchange is still
  // open when the test cancels.
  TestHub hub([](const HubRequest&) { return HubReply{200, "OK", "", 60 * kSecond}; });
  ASSERT_TRUE(hub.ok());
  auto box = std::make_shared<MemoryOutbox>();
  box->Add(event("udp://:5000", "e1"));
  sw::testing::CapturedLog log;
  ReporterOptions opt;
  opt.Interval = 10 * kMillisecond;
  Reporter rep(hub.Base(), "", "sonda-1", box, opt);
  Context ctx = Context::Background();
  rep.Start(ctx);
  // Cancelling before the request has reached the hub would test an idle reporter, not an exchange
  // in progress.
  ASSERT_TRUE(sw::testing::WaitUntil([&] { return !hub.Requests().empty(); }, 30 * kSecond));
  ctx.Cancel();
  rep.Close();  // returns although the hub has not answered
  EXPECT_EQ(rep.Status().failures, 0u);
  EXPECT_TRUE(log.Lines().empty());
  // Without an answer the event is not marked, so it is still there to be sent later.
  EXPECT_EQ(box->Pending(), 1u);
}

TEST(Reporter, OutboxFailures) {
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  auto box = std::make_shared<MemoryOutbox>();
  box->Add(event("udp://:5000", "e1"));
  sw::testing::CapturedLog log;
  Reporter rep(hub.Base(), "", "sonda-1", box);
  Context ctx = Context::Background();

  box->failRead = true;
  rep.Attempt(ctx, kNow);
  EXPECT_EQ(rep.Status().last_err, "leer outbox: disco roto");
  EXPECT_EQ(rep.Status().pending, 0);  // unreadable: left at 0
  // A failed read ends the attempt before anything is sent, not even a heartbeat.
  EXPECT_TRUE(hub.Requests().empty());
  box->failRead = false;

  // The hub took the batch but the marking failed: a failure, and the same events go again.
  box->failMark = true;
  rep.Attempt(ctx, kNow);
  // The unreadable outbox counted as the first failure, the failed marking as the second.
  EXPECT_EQ(rep.Status().failures, 2u);
  EXPECT_NE(rep.Status().last_err.find("base bloqueada"), std::string::npos);
  box->failMark = false;
  rep.Attempt(ctx, kNow);
  // An event can reach the hub more than once. The repeat comes from the same outbox row.
  EXPECT_EQ(detailsReceived(hub), (std::vector<std::string>{"e1", "e1"}));
  EXPECT_EQ(box->Pending(), 0u);
}

}  // namespace
}  // namespace sw::report
