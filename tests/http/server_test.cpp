/*
 * Tests the HTTP server over real loopback sockets, and the router, cookie and address helpers by
 * calling them directly. Server tests start a listener through serve, then use Get for single
 * requests or RawConn where timing, partial input or connection reuse matters. Stream tests have
 * the handler store its stream in a variable of the test, guarded by a mutex, and wait for it
 * before going on. Those variables are declared before the Served object, so the server is
 * destroyed before the state its handler refers to.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/client.h"
#include "support/net.h"

namespace sw::http {
namespace {

using sw::testing::Get;
using sw::testing::RawConn;
using sw::testing::WaitUntil;

// Keeps the context beside the server so that a test can cancel it to start a shutdown. Members
// are destroyed in reverse order, so srv goes before run.
struct Served {
  Context run = Context::Background();
  std::unique_ptr<Server> srv;
  int port() const { return srv->Port(); }
};

Served serve(Handler h, Limits limits = {}) {
  Served s;
  // Port 0 lets the system pick a free port, which tests then read through port(). This avoids
  // clashes between tests running at once.
  Result<std::unique_ptr<Server>> r = Serve(s.run, "127.0.0.1:0", std::move(h), "test", limits);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  s.srv = std::move(*r);
  return s;
}

Handler text(std::string body) {
  return [body](const Request&, Response& w) { w.Body = body; };
}

TEST(Server, ProbesAnswerBeforeTheHandlerAndGuards) {
  SetVersion("v2026.09.25.e0ed9cad");
  // The requests below carry no credentials although the handler is guarded, so a 200 shows that
  // the probe paths are answered ahead of the guard.
  Served s = serve(BasicGuard(FixedCredentials("admin", "secret"), text("inside")));
  auto h = Get(s.port(), "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Status, 200);
  EXPECT_EQ(h->Body, "ok\n");
  auto v = Get(s.port(), "/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, 200);
  EXPECT_EQ(v->Header["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(v->Body, "sigwarden v2026.09.25.e0ed9cad\n");
}

TEST(Server, BasicGuard) {
  // The colon inside the password checks that credentials are split at the first colon:
  // "admin:se:cret" must give user "admin" and password "se:cret". The "Admin" case checks that
  // user names are case-sensitive.
  Served s = serve(BasicGuard(FixedCredentials("admin", "se:cret"), text("inside")));
  struct Case {
    std::string auth;
    int status;
  } cases[] = {{"", 401}, {"admin:wrong", 401}, {"Admin:se:cret", 401}, {"admin:se:cret", 200}};
  for (const Case& c : cases) {
    auto r = Get(s.port(), "/metrics", c.auth);
    ASSERT_TRUE(r) << c.auth;
    EXPECT_EQ(r->Status, c.status) << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(r->Header["www-authenticate"], "Basic realm=\"sigwarden\"");
      EXPECT_EQ(r->Body, "no autorizado\n");
    } else {
      EXPECT_EQ(r->Body, "inside");
    }
  }
  // A malformed header is simply no credentials.
  RawConn c(s.port());
  // '!' is outside the base64 alphabet, so decoding has to fail, and the answer must still be a
  // plain 401.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic !!!!\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 401);
}

TEST(Server, RefusalPage) {
  Served s = serve(RefusalHandler());
  for (std::string path : {"/", "/api/streams", "/events"}) {
    auto r = Get(s.port(), path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 503);
    EXPECT_EQ(r->Header["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header["cache-control"], "no-store");
    EXPECT_EQ(r->Body, kRefusalText);
  }
  // The probe still answers 200 while the handler refuses everything else with 503.
  EXPECT_EQ(Get(s.port(), "/healthz")->Status, 200);
  // Checking the first 20 bytes and the last line pins both ends of the text without repeating all
  // of it here.
  EXPECT_EQ(std::string(kRefusalText).substr(0, 20), "sigwarden: el dashbo");
  EXPECT_TRUE(
      std::string(kRefusalText).ends_with("  - dejarlo abierto a propósito: -web-insecure\n"));
}

// Calls the router directly, without a server. A pattern ending in a slash covers its subtree, so
// "/debug/pprof/heap" reaches the index, while the more specific "/debug/pprof/profile" wins over
// it. A pattern without the slash matches exactly, and "/debug/pprof" does not match the subtree.
TEST(Router, ExactPathsAndSubtrees) {
  Router r;
  r.Handle("/metrics", text("metrics"));
  r.Handle("/debug/pprof/", text("index"));
  r.Handle("/debug/pprof/profile", text("profile"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/metrics", 200, "metrics"},
      {"/metrics/x", 404, ""},
      {"/debug/pprof/", 200, "index"},
      {"/debug/pprof/heap", 200, "index"},
      {"/debug/pprof/profile", 200, "profile"},
      {"/debug/pprof", 404, ""},
      {"/", 404, ""},
  };
  for (const Case& c : cases) {
    Request req;
    req.Path = c.path;
    Response resp;
    r(req, resp);
    EXPECT_EQ(resp.Status, c.status) << c.path;
    // Bodies are compared for matched paths only, so the text of a 404 is left open.
    if (c.status == 200) {
      EXPECT_EQ(resp.Body, c.body) << c.path;
    }
  }
}

TEST(Request, QueryValues) {
  Served s = serve([](const Request& req, Response& w) {
    w.Body = req.Path + "|" + req.QueryValue("seconds") + "|" + req.QueryValue("n") + "|" +
             req.QueryValue("missing");
  });
  // Covers decoding in both parts: %20 in the path becomes a space, and in the query '+' becomes a
  // space and %21 becomes '!'. A missing key reads as an empty string, which is why the expected
  // body ends in a bar.
  auto r = Get(s.port(), "/a%20b?seconds=5&n=x+y%21");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "/a b|5|x y!|");
}

TEST(Cookies, ReadFirstOfItsNameAcrossHeaders) {
  Request req;
  // The quotes and the space before the semicolon must be stripped, giving "tok". The second
  // header repeats the name with another value, which must lose to the first.
  req.Header.Add("Cookie", "a=1; sw_session=\"tok\" ; b=2");
  req.Header.Add("Cookie", "sw_session=later");
  EXPECT_EQ(RequestCookie(req, "sw_session"), "tok");
  EXPECT_EQ(RequestCookie(req, "b"), "2");
  // "sw" is a prefix of "sw_session" and must not match it.
  EXPECT_EQ(RequestCookie(req, "sw"), std::nullopt);
  EXPECT_EQ(RequestCookie(Request{}, "a"), std::nullopt);
}

TEST(Cookies, Format) {
  // The semicolon and the space would break the header's syntax, so they are dropped from the
  // value: "ab;c d" is written as "abcd".
  Cookie c{"sw_session", "ab;c d", "/", 43200, true, true, "Lax"};
  EXPECT_EQ(FormatCookie(c),
            "sw_session=abcd; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax");
  c.Value.clear();
  // A negative age is written as Max-Age=0, which tells a browser to delete the cookie.
  c.MaxAge = -1;
  c.Secure = false;
  EXPECT_EQ(FormatCookie(c), "sw_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(LocalAddress, Table) {
  struct Case {
    std::string addr;
    bool local;
  } cases[] = {
      {":8080", false},
      {"0.0.0.0:8080", false},
      {"[::]:8080", false},
      {"127.0.0.1:8080", true},
      {"127.3.2.1:1", true},
      {"localhost:8080", true},
      {"[::1]:8080", true},
      {"myhost:8080", false},
      {"10.0.0.1:8080", false},
      {"127.0.0.1", true},
      {"", false},
      {"::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalAddress(c.addr), c.local) << c.addr;
}

TEST(Server, ListenFailureNamesTheListener) {
  Served first = serve(text("x"));
  Context run = Context::Background();
  // The first server still holds this port, so binding it again must fail. The message has to
  // start with the name passed as the last argument, "web".
  auto r = Serve(run, "127.0.0.1:" + std::to_string(first.port()), text("y"), "web");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("web: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("in use"), std::string::npos) << r.error().Message();
  // An address without a port is refused too.
  EXPECT_FALSE(Serve(run, "127.0.0.1", text("y"), "metrics").ok());
}

TEST(Server, KeepAliveReusesTheConnection) {
  Served s = serve(text("hello"));
  RawConn c(s.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Read takes exactly one reply off the connection, so the next round starts at a clean
    // boundary.
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Body, "hello");
  }
  EXPECT_EQ(s.srv->Connections(), 1u);
}

// Past the cap a connection gets the 503 and is counted; the count stays readable once the
// listener is gone (the metrics page may still be rendering it during shutdown).
TEST(Server, CapRefusesAndTheCountOutlivesTheListener) {
  Limits l;
  l.MaxConns = 1;
  Served s = serve(text("x"), l);
  RawConn held(s.port());
  ASSERT_TRUE(held.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the reply proves that the server has taken in this connection before the next one
  // arrives. It then stays open and uses up the single slot.
  ASSERT_TRUE(held.Read());
  auto refused = Get(s.port(), "/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 503);
  EXPECT_EQ(refused->Body, "demasiadas conexiones\n");
  EXPECT_EQ(s.srv->Refused(), 1u);
  // The shared pointer keeps the counter alive after the server is destroyed two lines down.
  std::shared_ptr<const std::atomic<uint64_t>> count = s.srv->RefusedCounter();
  s.srv.reset();
  EXPECT_EQ(count->load(), 1u);
}

// The three clients stall at different stages: inside the header, inside the body, and between
// requests. WaitClosed discards any bytes that arrive first, so the test pins the closing and not
// what is sent before it. The 20 second waits are upper bounds and return as soon as the
// connection closes.
TEST(Server, TimeoutsCloseSlowAndIdleClients) {
  Limits l;
  l.ReadHeader = 300 * kMillisecond;
  l.ReadRequest = 600 * kMillisecond;
  l.Idle = 400 * kMillisecond;
  Served s = serve(text("x"), l);

  RawConn half(s.port());  // never finishes its header
  half.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  RawConn slowBody(s.port());  // header in time, body never
  // Announces 10 body bytes and sends 3, so the request can never complete.
  slowBody.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  RawConn idle(s.port());  // one request, then silence
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());

  EXPECT_TRUE(half.WaitClosed(20 * kSecond));
  EXPECT_TRUE(slowBody.WaitClosed(20 * kSecond));
  EXPECT_TRUE(idle.WaitClosed(20 * kSecond));
  // The client may see the close before the server has updated its count, so this polls.
  EXPECT_TRUE(WaitUntil([&] { return s.srv->Connections() == 0; }));
}

TEST(Server, OversizedHeaderIs431) {
  Limits l;
  l.MaxHeaderBytes = 65536;
  Served s = serve(text("x"), l);
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 431);
  // Just under the limit is served.
  RawConn ok(s.port());
  // This request is 60036 bytes in all, below the limit of 65536; the 70000 byte value above
  // exceeds it by itself.
  ok.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n");
  auto r2 = ok.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Status, 200);
}

TEST(Server, StreamFlushesEachWriteAndEnds) {
  std::shared_ptr<Stream> st;
  std::mutex mu;
  Served s = serve([&](const Request&, Response& w) {
    w.Header.Set("Content-Type", "text/event-stream");
    std::lock_guard lk(mu);
    // The handler returns with the stream still open, and the test writes to it from its own
    // thread.
    st = w.StartStream();
  });
  RawConn c(s.port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return st != nullptr;
  }));
  std::string head = c.ReadSome(4096, 10 * kSecond);
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("chunked"), std::string::npos);
  ASSERT_TRUE(st->TryWrite("data: one\n\n"));
  // The frame arrives while the stream is still open.
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    // Appends across attempts because the frame may arrive in pieces.
    got += c.ReadSome(4096, 100 * kMillisecond);
    return got.find("data: one") != std::string::npos;
  }));
  st->Close();
  EXPECT_TRUE(c.WaitClosed(20 * kSecond));
}

TEST(Server, ClientGoneMidStreamIsNoticed) {
  std::shared_ptr<Stream> st;
  std::atomic<bool> done{false};
  Context::CallbackHandle onGone;
  std::mutex mu;
  Served s = serve([&](const Request& req, Response& w) {
    std::lock_guard lk(mu);
    st = w.StartStream();
    onGone = req.Done().OnCancel([&] { done = true; });
  });
  {
    // Leaving this block runs the destructor, which closes the socket; that is how the client
    // walks away.
    RawConn c(s.port());
    c.Send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return st != nullptr;
    }));
    c.ReadSome(100, 5 * kSecond);
  }
  ASSERT_TRUE(WaitUntil([&] { return st->Gone() && st->Done().Cancelled(); }));
  EXPECT_FALSE(st->TryWrite("late"));
  // Set by the callback on the request's own context, so the handler's side learns of the
  // disconnect as well as the stream.
  EXPECT_TRUE(done);
  EXPECT_TRUE(WaitUntil([&] { return s.srv->Connections() == 0; }));
}

TEST(Server, SlowClientLosesOnlyItsOwnFrames) {
  Limits l;
  // Room for four of the 16 KiB frames used below, so refusals start soon after the socket buffers
  // are full.
  l.StreamQueueBytes = 64 * 1024;
  std::shared_ptr<Stream> st;
  std::mutex mu;
  Served s = serve(
      [&](const Request& req, Response& w) {
        if (req.Path == "/fast") return void(w.Body = "fast");
        std::lock_guard lk(mu);
        st = w.StartStream();
      },
      l);
  RawConn slow(s.port());  // never reads
  slow.Send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return st != nullptr;
  }));
  std::string frame(16 * 1024, 'x');
  // The socket buffers fill, then the queue: TryWrite refuses instead of blocking.
  bool refused = false;
  // The bound of 10000 frames, about 156 MiB, makes the test fail rather than run forever if
  // nothing is refused. The short sleeps give the server time to move queued frames into the
  // socket.
  for (int i = 0; i < 10000 && !refused; ++i) {
    if (!st->TryWrite(frame)) refused = true;
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
  // A full queue must not be mistaken for a client that has left.
  EXPECT_FALSE(st->Gone());
  // Another client is served meanwhile.
  auto r = Get(s.port(), "/fast");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "fast");
  // A blocking writer waits for room and gives up when its context ends.
  Context ctx = Context::Background();
  std::thread writer([&] {
    while (st->Write(ctx, frame)) {
    }
  });
  // Gives the writer time to fill the queue again and block inside Write. If cancelling did not
  // wake it, the join would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx.Cancel();
  writer.join();
}

// Puts three connections in different states before cancelling: one streaming, one idle after a
// reply, one inside its handler.
TEST(Server, ShutdownFinishesInFlightRequestAndEndsStreams) {
  std::shared_ptr<Stream> st;
  std::mutex mu;
  std::atomic<bool> inHandler{false};
  Served s = serve([&](const Request& req, Response& w) {
    if (req.Path == "/slow") {
      inHandler = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      w.Body = "finished";
      return;
    }
    if (req.Path != "/events") return;
    std::lock_guard lk(mu);
    st = w.StartStream();
  });
  RawConn streaming(s.port());
  streaming.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return st != nullptr;
  }));
  RawConn idle(s.port());
  idle.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  RawConn slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Cancelling before the handler has started would not test a request in flight.
  ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));

  s.run.Cancel();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "finished");
  EXPECT_TRUE(st->Done().Cancelled());
  s.srv->Shutdown();  // returns although the stream's owner never closed it
  EXPECT_TRUE(idle.WaitClosed(10 * kSecond));
  EXPECT_TRUE(streaming.WaitClosed(10 * kSecond));
  // Passes if either step fails. When the connection is refused, fd_ is -1 and Send returns false,
  // so Get is not tried.
  EXPECT_FALSE(RawConn(s.port()).Send("GET / HTTP/1.1\r\n\r\n") &&
               Get(s.port(), "/healthz").has_value());
}

}  // namespace
}  // namespace sw::http
