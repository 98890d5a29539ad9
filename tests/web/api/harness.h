// A real web listener serving the administration, history and comparison routes over a real
// Manager (real source factory, UDP sources on loopback, a state file in a temporary directory).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "http/client.h"
#include "http/server.h"
#include "monitor/manager.h"
#include "source/udp/udp.h"
#include "support/net.h"
#include "support/process.h"
#include "ui/sinks.h"
#include "web/api/admin.h"
#include "web/api/compare.h"
#include "web/api/history.h"
#include "web/api/reply.h"

namespace sw::web::api::testing {

namespace fs = std::filesystem;

// An HTTP answer reduced to what the tests compare. A status of 0 means that no answer was read.
struct Reply {
  int status = 0;
  std::string type;  // Content-Type
  std::string body;
  std::map<std::string, std::string> header;
  // A body that is not JSON marks the test as failed but gives back a null value, so the checks
  // that follow can still run and report.
  Json json() const {
    Result<Json> j = ParseJson(body);
    EXPECT_TRUE(j) << body;
    return j ? *j : Json();
  }
};

// One request on a fresh connection.
inline Reply Do(int port, const std::string& method, const std::string& target,
                const std::string& body = "", bool withBody = false) {
  // Asks the server to close after one answer, so no state of a connection carries over from one
  // call to the next.
  sw::testing::RawConn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  // withBody forces the headers out even for an empty body, giving "Content-Length: 0"; without
  // it, an empty body sends neither header.
  if (withBody || !body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // A body the server refuses from its headers may be cut off while it is sent: what counts is
  // the answer.
  bool sent = c.Send(req);
  // Reads the answer even if sending broke off, and mentions the cut in the failure message. With
  // no answer the caller gets a default Reply rather than a crash.
  std::optional<sw::testing::HTTPReply> r = c.Read(60 * kSecond);
  EXPECT_TRUE(r.has_value()) << method << " " << target << (sent ? "" : " (send cut off)");
  if (!r) return {};
  // Header names are looked up in lower case. A missing content type reads as an empty string.
  Reply out{r->Status, r->Header["content-type"], r->Body, r->Header};
  return out;
}

// The snapshot consumer the web sink stands for in these tests: latest JSON and stream order,
// the tracker fed from every snapshot and forgotten on removal.
class TestSink : public monitor::Sink, public monitor::SinkRemover {
 public:
  // The JSON is made before the lock is taken, so a slow conversion does not block readers. A
  // snapshot that cannot be converted is dropped whole and does not reach the tracker either.
  void Update(const monitor::Snapshot& s) override {
    Result<std::shared_ptr<const std::string>> j = ui::MarshalSnapshot(s);
    if (!j) return;
    std::lock_guard lock(mu_);
    // Has to come before the map is written: afterwards the id would be found there and the stream
    // would never enter order_. Later snapshots keep the stream's first position.
    if (!snaps_.count(s.SourceID)) order_.push_back(s.SourceID);
    snaps_[s.SourceID] = *j;
    tracker.Observe(s);
  }
  // Clears the three records under one lock, the same one Update holds while it writes them, so an
  // update cannot fall in the middle and leave a stream half removed. An Update that came later
  // would list the id again.
  void RemoveSource(const std::string& id) override {
    std::lock_guard lock(mu_);
    snaps_.erase(id);
    std::erase(order_, id);
    tracker.Forget(id);
  }
  // Gives out shared ownership of an immutable string, so a handler can go on reading it after the
  // next Update has replaced it. Null means no snapshot for that id.
  std::shared_ptr<const std::string> Snapshot(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = snaps_.find(id);
    return it == snaps_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  Tracker tracker;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> snaps_;
  std::vector<std::string> order_;
};

// The agent's source factory for the kinds these tests use: UDP on loopback.
inline monitor::SourceFactory UDPFactory() {
  return [](const std::string& url) -> Result<std::shared_ptr<source::StreamSource>> {
    Result<config::StreamConfig> c = config::Parse(url);
    if (!c) return c.error();
    if (c->Kind != config::kKindUDP) return Error("prueba: solo udp");
    return std::shared_ptr<source::StreamSource>(
        std::make_shared<source::udp::Source>(source::udp::Options{c->Address, c->RcvBuf}));
  };
}

// One agent under test: manager, sink, route environments and listener. Lambdas made here hold
// `this` and admin.api points at the manager without owning it, so the object has to stay where it
// was built. The usual order is construct, adjust admin or hist, Listen, then Call.
class Agent {
 public:
  explicit Agent(fs::path dir, bool persist = true) : dir_(std::move(dir)) {
    monitor::Options base;
    // A short interval, so that tests waiting for a snapshot do not wait long.
    base.Interval = 100 * kMillisecond;
    // Runs the same parser as the factory but throws the result away: here only whether the URL is
    // acceptable matters.
    auto validate = [](const std::string& url) -> Result<void> {
      Result<config::StreamConfig> r = config::Parse(url);
      if (!r) return r.error();
      return Ok();
    };
    mgr = std::make_unique<monitor::Manager>(run_, sink, UDPFactory(), base, monitor::Thresholds{},
                                             validate);
    mgr->SetThumbController(5 * kSecond, nullptr);
    // Without persistence no state file is set up. With it, an agent built later on the same
    // directory uses the same path, and whatever the manager reports on enabling it is kept in
    // warnings.
    if (persist) warnings = mgr->EnablePersistence(StatePath());
    admin.api = mgr.get();
    // Reads the role member on each request, so a test can change role between two calls without
    // building a new agent.
    admin.role = [this](const http::Request&) { return role; };
    hist.order = [this] { return sink->Order(); };
  }
  ~Agent() { Stop(); }

  std::string StatePath() const { return (dir_ / "streams.json").string(); }

  // Serves the routes; call after the environments are set.
  void Listen() {
    http::Router r;
    // The wrapper has the concrete signature that the router needs, which lets the routes below be
    // written as short generic lambdas. It keeps its own copy of fn, since the argument is gone
    // when requests arrive.
    auto add = [&r](const char* path, auto fn) {
      r.Handle(path, [fn](const http::Request& q, http::Response& p) { fn(q, p); });
    };
    add("/api/streams", [this](auto& q, auto& p) { HandleStreams(admin, q, p); });
    add("/api/thresholds", [this](auto& q, auto& p) { HandleThresholds(admin, q, p); });
    add("/api/groups", [this](auto& q, auto& p) { HandleGroups(admin, q, p); });
    add("/api/audio", [this](auto& q, auto& p) { HandleAudio(admin, q, p); });
    add("/api/snmp", [this](auto& q, auto& p) { HandleSNMP(admin, q, p); });
    add("/api/access", [this](auto& q, auto& p) { HandleAccess(admin, q, p); });
    add("/api/relay", [this](auto& q, auto& p) { HandleRelay(admin, q, p); });
    add("/api/premium/thumb-interval",
        [this](auto& q, auto& p) { HandleThumbInterval(admin, q, p); });
    add("/api/history", [this](auto& q, auto& p) { HandleHistory(hist, q, p); });
    add("/api/incidents", [this](auto& q, auto& p) { HandleIncidents(hist, q, p); });
    add("/api/uptime", [this](auto& q, auto& p) { HandleUptime(hist, q, p); });
    add("/api/scte35", [this](auto& q, auto& p) { HandleSCTE35(sink->tracker, q, p); });
    add("/api/versus", [this](auto& q, auto& p) {
      HandleVersus(
          sink->tracker, [this](const std::string& id) { return sink->Snapshot(id); }, q, p);
    });
    // Port 0 lets the system choose a free port, which Call then reads from the server; fixed
    // ports could clash between tests run in parallel.
    Result<std::unique_ptr<http::Server>> s =
        http::Serve(run_, "127.0.0.1:0", r.AsHandler(), "web");
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
  }

  // Needs a listener, so Listen must have succeeded first. POST, PUT and PATCH send body headers
  // even with no body; other methods do so when there is one.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Do(srv_->Port(), method, target, body,
              method == "POST" || method == "PUT" || method == "PATCH");
  }

  // The order matters. The listener goes first because its handlers use the manager; then the
  // context is cancelled, which tells the work to end, and Wait lets it finish before the manager
  // is destroyed. A second call is harmless, so a test may stop the agent itself and leave the
  // destructor to run this again.
  void Stop() {
    srv_.reset();
    run_.Cancel();
    if (mgr) mgr->Wait();
    mgr.reset();
  }

  // Initialised, like run_, before the constructor body, which hands both to the manager. It is
  // shared, so it outlives the manager and can still be inspected after Stop.
  std::shared_ptr<TestSink> sink = std::make_shared<TestSink>();
  std::unique_ptr<monitor::Manager> mgr;
  std::vector<std::string> warnings;
  AdminEnv admin;
  HistoryEnv hist;
  std::string role = "admin";

 private:
  fs::path dir_;
  Context run_ = Context::Background().Child();
  std::unique_ptr<http::Server> srv_;
};

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel runs apart and the test name keeps tests apart within one run.
    // current_test_info is null outside a running test, so this has to be built inside one.
    path = fs::temp_directory_path() /
           ("sw_webapi_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, so a test never starts from
    // another's state file.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A loopback UDP stream URL on a port free now.
inline std::string UDPURL(const std::string& query = "") {
  return "udp://127.0.0.1:" + std::to_string(sw::testing::FreeUDPPort()) + query;
}

}  // namespace sw::web::api::testing
