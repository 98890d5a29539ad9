// The HTTP/1.1 server layer shared by the agent's listeners (web dashboard, metrics, profiler).
//
// Serving:
//   auto srv = http::Serve(run, ":8080", handler, "web");   // Result<std::unique_ptr<Server>>
// opens the listening socket (an error "web: <cause>" when that fails, nothing started) and serves
// on a small fixed pool of I/O threads (no thread per connection) until `run` is cancelled; then
// it stops accepting, closes idle connections, cancels every request's Done() context and waits
// at most Limits::ShutdownGrace for active requests before giving up. Destroying the Server does
// the same at once. /healthz and /version are answered before the handler on every listener.
//
// Handlers: `void(const Request&, Response&)`, run on an I/O thread, so they must not block.
//   - Plain response: set Status, headers (Set), append to Body; sent when the handler returns.
//   - Streamed response: `std::shared_ptr<Stream> s = resp.StartStream();` sends the status and
//     headers at once (chunked transfer). The handler returns and keeps `s` (or hands it to its
//     own task): TryWrite queues bytes without blocking and returns false when the client is gone
//     or its queue is full (the caller drops that frame: a slow client loses only its own data);
//     Write waits for room (never call it on an I/O thread); Close ends the response (also done
//     when the last reference goes). Each piece is flushed to the socket as soon as it is queued.
//   - Deferred response: `std::shared_ptr<Deferred> d = resp.Defer();` lets the handler return
//     without answering; its own task later answers once, either buffered (`d->Reply(resp)`) or
//     streamed (`d->StartStream(resp)` sends status and headers and returns the Stream). A Deferred
//     dropped without an answer replies 500. The client's leaving is noticed only once streaming.
//   - Client gone: Request::Done() is cancelled when the client closes the connection (noticed
//     while a stream is open) or the server shuts down; Stream::Gone() says the same.
//
// Routing: Router maps exact paths ("/metrics") and subtrees (a pattern ending in "/", such as
// "/debug/pprof/", serving every path below it); the longest matching pattern wins; an unmatched
// path answers 404.
//
// Connections: each listener holds at most Limits::MaxConns connections and MaxConnsPerAddr
// from one client address; past either a new connection gets a short 503 and is closed, counted
// in Refused() and said in a warning. A connection that has not yet carried an authenticated
// request (a guard sets Response::Authenticated) waits at most Limits::AnonIdle for its next
// request. Requests with a body are first shown, headers only, to Limits::Admit: a refusal is
// answered without reading the body, and the body is held to the size Admit allows. Broken
// framing (duplicate or negative Content-Length, a bad chunk size, a NUL in a header) is answered
// 400 and closes the connection. HEAD of a streamed answer sends its headers only.
//
// Guards: BasicGuard (401 with WWW-Authenticate: Basic realm="sigwarden" and "no autorizado\n"),
// RefusalHandler (the 503 page of a dashboard exposed without credentials). IsLocalAddress tells
// listen addresses that stay on the machine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace sw::http {

// Header fields with case-insensitive names, in insertion order.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // The first value of that name, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;  // "GET", ...
  std::string Target;  // as sent: path and query
  std::string Path;    // the target's path, percent-decoded
  std::string Query;   // the raw query, without "?"
  Headers Header;
  std::string Body;
  std::string RemoteAddr;  // peer "ip:port" ("[v6]:port")
  int Version = 11;        // 10 or 11

  // The value of one query parameter (first occurrence, decoded), empty when absent.
  std::string QueryValue(std::string_view name) const;
  // Cancelled when the client goes away or the server shuts down.
  const Context& Done() const { return done_; }

  Context done_ = Context::Background();
};

class Stream;
class Deferred;

class Response {
 public:
  int Status = 200;
  Headers Header;
  std::string Body;
  // Set by a guard that established the caller's identity: the connection then waits the full
  // idle time between requests.
  bool Authenticated = false;

  // Turns this response into a streamed one; its status and headers leave at once.
  std::shared_ptr<Stream> StartStream();
  bool Streaming() const { return stream_ != nullptr; }
  // The answer comes later, from another task (see Deferred).
  std::shared_ptr<Deferred> Defer();

  // Set by the server around the handler call.
  std::shared_ptr<Stream> stream_;
  std::function<std::shared_ptr<Stream>(Response&)> start_;
  std::function<std::shared_ptr<Deferred>()> defer_;
  std::shared_ptr<Deferred> deferred_;
};

// A response answered after its handler returned; each call may come from any thread, and only
// the first answer counts.
class Deferred {
 public:
  virtual ~Deferred() = default;
  // Sends resp (status, headers, body) as a plain response.
  virtual void Reply(Response resp) = 0;
  // Sends resp's status and headers and streams the body; null when already answered.
  virtual std::shared_ptr<Stream> StartStream(const Response& resp) = 0;
};

// The body of a streamed response, writable from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues data without blocking; false when the client is gone, the stream is closed or more
  // than the queue limit is waiting.
  virtual bool TryWrite(std::string_view data) = 0;
  // Waits for room (until the client goes away or ctx ends); false when the data was not queued.
  virtual bool Write(const Context& ctx, std::string_view data) = 0;
  // Ends the response once everything queued is sent.
  virtual void Close() = 0;
  virtual bool Gone() const = 0;
  // The request's context: cancelling it ends the response at once and closes the connection.
  virtual const Context& Done() const = 0;
  // Bytes queued and not yet handed to the socket.
  virtual size_t Queued() const { return 0; }
};

using Handler = std::function<void(const Request&, Response&)>;

// Decides, on the headers of a request that carries a body, whether the body is read at all:
// false sends `refusal` (the connection is then closed); true may lower maxBody for this request.
using Admission = std::function<bool(const Request& head, Response& refusal, size_t& maxBody)>;

struct Limits {
  Duration ReadHeader = 15 * kSecond;    // from the first byte of a request to its last header line
  Duration ReadRequest = 60 * kSecond;   // from the first byte of a request to the end of its body
  Duration Idle = 120 * kSecond;         // a kept-alive connection with no new request
  Duration AnonIdle{0};                  // the same before any authenticated request (0: Idle)
  size_t MaxHeaderBytes = 65536;         // larger request headers are answered 431
  size_t MaxBodyBytes = 1 << 20;         // larger bodies are answered 413
  Duration ShutdownGrace = 1 * kSecond;  // active requests allowed to finish at shutdown
  size_t StreamQueueBytes = 4 << 20;     // bytes a streamed response may have waiting
  int Threads = 2;                       // I/O threads of one listener
  size_t MaxConns = 0;                   // open connections of the listener (0: no cap)
  size_t MaxConnsPerAddr = 0;            // open connections from one client address (0: no cap)
  // Client addresses the per-address cap does not apply to (trusted reverse proxies).
  std::function<bool(const std::string& ip)> Unlimited;
  Admission Admit;  // absent: every body up to MaxBodyBytes is read
};

class Server {
 public:
  virtual ~Server() = default;
  // The bound address ("127.0.0.1:8080"; with port 0 the port chosen).
  virtual std::string Addr() const = 0;
  virtual int Port() const = 0;
  // Stops now (as when the run context ends) and waits for the I/O threads.
  virtual void Shutdown() = 0;
  // Connections open now (idle ones included).
  virtual size_t Connections() const = 0;
  // Connections refused by the connection caps since the start.
  virtual uint64_t Refused() const = 0;
  // The same count, shared: a reader (the metrics page) may keep it after the listener is gone.
  virtual std::shared_ptr<const std::atomic<uint64_t>> RefusedCounter() const = 0;
  // The listener's name ("web", "metrics", "pprof").
  virtual std::string Name() const = 0;
};

// The build's version text answered by /version.
void SetVersion(std::string_view v);

// Opens `addr` ("host:port", ":port", "[v6]:port") and serves `h` under the listener `name`
// until `run` is cancelled.
Result<std::unique_ptr<Server>> Serve(const Context& run, const std::string& addr, Handler h,
                                      const std::string& name, Limits limits = {});

// Exact paths and "/"-terminated subtrees.
class Router {
 public:
  void Handle(std::string pattern, Handler h);
  void operator()(const Request& req, Response& resp) const;
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler> routes_;
};

// Passes the request on when its Basic credentials satisfy `check`; otherwise 401.
using CredentialCheck = std::function<bool(std::string_view user, std::string_view password)>;
Handler BasicGuard(CredentialCheck check, Handler next);
// The Basic credentials of a request, when it carries well-formed ones.
std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& req);
// A constant-time check against one user and password.
CredentialCheck FixedCredentials(std::string user, std::string password);

// Cookies. RequestCookie is the value of the first cookie of that name in the request's Cookie
// headers (surrounding double quotes removed), nullopt when there is none.
std::optional<std::string> RequestCookie(const Request& req, std::string_view name);
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  int64_t MaxAge = 0;  // seconds; 0 leaves it out, below 0 expires the cookie at once
  bool HttpOnly = false;
  bool Secure = false;
  std::string SameSite;  // "Lax", "Strict", "None" or empty
};
// The Set-Cookie value ("name=value; Path=/; Max-Age=N; HttpOnly; Secure; SameSite=Lax"); bytes
// a cookie value may not hold are dropped.
std::string FormatCookie(const Cookie& c);
// Adds one Set-Cookie header.
void SetCookie(Response& resp, const Cookie& c);

// The refusal page of a dashboard exposed without credentials: 503 for every request.
Handler RefusalHandler();
extern const std::string_view kRefusalText;

// A listen address that stays on this machine (loopback or "localhost").
bool IsLocalAddress(std::string_view addr);

// Splits "host:port" / "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace sw::http
