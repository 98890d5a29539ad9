// Connections: reading a request within the time and size limits, admitting its body, running
// the handler and writing a buffered answer; closing and the per-address count.
#include <limits>

#include "base/log.h"
#include "http/internal.h"

namespace sw::http {
namespace detail {

namespace {

// Guards gVersion, which /version reads on a connection's strand while SetVersion may run on
// another thread.
std::mutex gVersionMu;
std::string gVersion;

// Framing the parser refuses: answered 400 rather than dropped without a word.
bool badFraming(const beast::error_code& ec) {
  // Socket errors and timeouts belong to other categories and leave here. The range test leans on
  // the order of Beast's enum: end_of_stream, header_limit and body_limit come before
  // bad_line_ending, so they are not taken for bad framing.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  int v = ec.value();
  return v >= static_cast<int>(bhttp::error::bad_line_ending) &&
         v <= static_cast<int>(bhttp::error::multiple_content_length);
}

}  // namespace

std::string version() {
  std::lock_guard lk(gVersionMu);
  return gVersion;
}

// self is this session's own place in core_->sessions and ip its key in core_->perAddr; close()
// uses both to undo the registration.
void Session::Start(std::list<std::weak_ptr<Session>>::iterator self, std::string ip) {
  self_ = self;
  ip_ = std::move(ip);
  waitRequest(true);
}

// Only idle connections are closed here. One with a request in progress finishes its answer and
// closes when waitRequest sees stopping. active_ is read inside the posted task because it belongs
// to the strand.
void Session::Stop() {
  std::lock_guard lk(core_->mu);
  if (core_->halted) return;
  asio::post(stream_.get_executor(), [s = shared_from_this()] {
    if (!s->active_) s->close();
  });
}

// Bypasses close(), so the session list and the per-address count stay untouched. The declared
// length of 22 is the text's 21 characters plus the newline and must change with it.
void Session::Refuse() {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 5\r\nConnection: close\r\nContent-Length: 22\r\n\r\n"
      "demasiadas conexiones\n";
  beast::error_code ec;
  stream_.socket().non_blocking(true, ec);
  stream_.socket().write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  closed_ = true;
}

void Session::ForceClose() {
  beast::error_code ec;
  stream_.socket().close(ec);
}

// The client may have left while the handler was still working, hence the check on closed_ before
// anything is written.
void Session::Answer(Response& resp, bool head, bool keepAlive, unsigned version) {
  if (closed_) return;
  if (resp.stream_) return startStream(resp, head, keepAlive, version);
  writeBuffered(resp, head, keepAlive, version);
}

void Session::waitRequest(bool first) {
  if (stopping()) return close();
  setActive(false);
  // Bytes left over from the previous read, such as a pipelined request, are parsed at once;
  // waiting for the socket could stall on data already here.
  if (buffer_.size() > 0) return readHeader(MonoNow());
  // A new connection's first request must be complete within the header time from the
  // accept; a kept-alive connection waits the idle time for the first byte of the next one.
  // Until a request on it has been authenticated, a connection gets the short idle time.
  MonoTime start = MonoNow();
  // With Idle at 60 s and AnonIdle at 10 s, a kept-alive connection waits 10 s until authed_ is
  // set and 60 s afterwards. A zero AnonIdle turns the shorter wait off.
  Duration wait = first ? core_->limits.ReadHeader : core_->limits.Idle;
  if (!authed_ && core_->limits.AnonIdle > Duration::zero()) {
    wait = std::min(wait, core_->limits.AnonIdle);
  }
  stream_.expires_after(steady(wait));
  // This read only detects the first bytes, at most 4096; the header parser continues from the
  // same buffer_.
  stream_.async_read_some(buffer_.prepare(4096),
                          [s = shared_from_this(), first, start](beast::error_code ec, size_t n) {
                            if (ec) return s->close();
                            s->buffer_.commit(n);
                            s->readHeader(first ? start : MonoNow());
                          });
}

// A Beast parser serves one message, so each request gets a new one. start is kept in
// requestStart_ because onHeader measures the body's time from it too.
void Session::readHeader(MonoTime start) {
  setActive(true);
  requestStart_ = start;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(core_->limits.MaxHeaderBytes));
  // The body's limit is set once the headers are known (and the request admitted).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  Duration limit = std::min(core_->limits.ReadHeader, core_->limits.ReadRequest);
  // The time already spent counts: with a limit of 10 s and a first byte 4 s after the accept, the
  // rest of the header has 6 s.
  Duration left = limit - (MonoNow() - start);
  if (left <= Duration::zero()) return close();
  stream_.expires_after(steady(left));
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [s = shared_from_this()](beast::error_code ec, size_t) { s->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return replyError(bhttp::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large");
  }
  // A declared length past the limit is refused with the headers, before any of the body.
  if (ec == bhttp::error::body_limit) {
    return replyError(bhttp::status::payload_too_large, "413 Request Entity Too Large");
  }
  if (badFraming(ec)) return replyError(bhttp::status::bad_request, "400 Bad Request");
  // Timeouts, hang-ups and the remaining errors end the connection without an answer.
  if (ec) return close();
  // A body is read only once the request has been admitted, and never beyond what it may be.
  const auto& head = parser_->get();
  // A chunked body declares no length, so it counts as a body whatever its size turns out to be.
  bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  size_t maxBody = core_->limits.MaxBodyBytes;
  if (hasBody && core_->limits.Admit) {
    // Built from the headers alone, so Admit sees an empty Body.
    Request req = makeRequest(head);
    Response refusal;
    if (!core_->limits.Admit(req, refusal, maxBody)) {
      // The body stays unread, so the connection cannot be reused: its bytes would be parsed as
      // the next request.
      refusal.Header.Set("Connection", "close");
      return writeBuffered(refusal, head.method() == bhttp::verb::head, false, head.version());
    }
  }
  // A chunked body passes here as 0 and is caught while being read, by the limit set below, which
  // onBody then reports as body_limit.
  if (parser_->content_length().value_or(0) > maxBody) return bodyTooLarge();
  parser_->body_limit(maxBody);
  // ReadRequest covers header and body together, counted from requestStart_ and not from the end
  // of the header.
  Duration left = core_->limits.ReadRequest - (MonoNow() - requestStart_);
  if (left <= Duration::zero()) return close();
  stream_.expires_after(steady(left));
  bhttp::async_read(stream_, buffer_, *parser_,
                    [s = shared_from_this()](beast::error_code ec, size_t) { s->onBody(ec); });
}

void Session::onBody(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return bodyTooLarge();
  if (badFraming(ec)) return replyError(bhttp::status::bad_request, "400 Bad Request");
  if (ec) return close();
  // Otherwise the read deadline would still apply to writing the answer, after however long the
  // handler took.
  stream_.expires_never();
  handle(parser_->release());
}

void Session::bodyTooLarge() {
  std::string_view target = parser_->get().target();
  if (!target.starts_with("/api/")) {
    return replyError(bhttp::status::payload_too_large, "413 Request Entity Too Large");
  }
  // The raw target still carries its query: "/api/login?x=1" is cut to "/api/login"; without a '?'
  // the whole target is compared.
  const bool login = target.substr(0, target.find('?')) == "/api/login";
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::bad_request, 11);
  res->set(bhttp::field::content_type, "application/json; charset=utf-8");
  res->set(bhttp::field::cache_control, "no-store");
  res->set(bhttp::field::connection, "close");
  res->body() = login ? "{\"error\":\"solicitud inválida\"}\n" : "{\"error\":\"body inválido\"}\n";
  res->prepare_payload();
  stream_.expires_after(steady(core_->limits.ReadHeader));
  bhttp::async_write(stream_, *res,
                     [s = shared_from_this(), res](beast::error_code, size_t) { s->close(); });
}

// Closes after the write whether or not it succeeded, since the rest of the request is never read.
// The callback holds res because async_write needs the message alive until it completes.
void Session::replyError(bhttp::status st, std::string body) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(st, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->set(bhttp::field::connection, "close");
  res->body() = std::move(body);
  res->prepare_payload();
  // Sending gets a fresh deadline, so a client that does not read the answer cannot hold the
  // connection open.
  stream_.expires_after(steady(core_->limits.ReadHeader));
  bhttp::async_write(stream_, *res,
                     [s = shared_from_this(), res](beast::error_code, size_t) { s->close(); });
}

bool Session::stopping() {
  std::lock_guard lk(core_->mu);
  return core_->stopping;
}

// Repeated calls with the same value change nothing, so each connection counts at most once in
// core_->active.
void Session::setActive(bool on) {
  if (active_ == on) return;
  active_ = on;
  std::lock_guard lk(core_->mu);
  if (on) {
    ++core_->active;
  } else {
    --core_->active;
  }
  core_->cv.notify_all();
}

// Several pending callbacks may end up here; closed_ lets only the first one through. Callers must
// not hold core_->mu: setActive locks it, as does the end of this method, and it is not recursive.
void Session::close() {
  if (closed_) return;
  closed_ = true;
  setActive(false);
  markOutGone();
  // Tells whoever watches the request's context that the client is gone.
  if (done_) done_->Cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  std::lock_guard lk(core_->mu);
  core_->sessions.erase(self_);
  // An address with two connections drops to 1 and keeps its entry; the last one takes it to 0 and
  // removes it, so the map holds only connected addresses.
  if (auto it = core_->perAddr.find(ip_); it != core_->perAddr.end() && --it->second == 0) {
    core_->perAddr.erase(it);
  }
  core_->cv.notify_all();
}

void Session::markOutGone() {
  if (out_) out_->MarkGone();
}

void Session::QueueReady() {
  // Once the I/O threads are gone nothing would run the handler, which would keep this
  // connection (and the server's core through it) alive for ever.
  std::lock_guard lk(core_->mu);
  if (core_->halted) return;
  // Producers call from their own threads; posting keeps the work of pump() on the strand.
  asio::post(stream_.get_executor(), [s = shared_from_this()] { s->pump(); });
}

// Once halted is set, fn is dropped without notice to the caller.
void Session::Post(std::function<void(Session&)> fn) {
  std::lock_guard lk(core_->mu);
  if (core_->halted) return;
  asio::post(stream_.get_executor(), [s = shared_from_this(), fn = std::move(fn)] { fn(*s); });
}

// The stream holds the session weakly and does not keep the connection open. It is not attached
// here: SetStream does that. Between requests it follows the server's context instead of a
// request's.
std::shared_ptr<StreamImpl> Session::NewStream() {
  return std::make_shared<StreamImpl>(weak_from_this(), core_, done_ ? *done_ : core_->ctx);
}

Request Session::makeRequest(const bhttp::request_header<>& msg) {
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  std::string_view target = req.Target;
  size_t q = target.find('?');
  // The target is split before decoding, so an escaped "%3F" stays in the path. "/a%20b?x=1" gives
  // Path "/a b" and Query "x=1", the query still encoded.
  req.Path = unescape(target.substr(0, q), false);
  if (q != std::string_view::npos) req.Query = std::string(target.substr(q + 1));
  for (const auto& f : msg) req.Header.Add(f.name_string(), f.value());
  req.RemoteAddr = remote_;
  req.Version = static_cast<int>(msg.version());
  return req;
}

void Session::handle(bhttp::request<bhttp::string_body> msg) {
  Request req = makeRequest(msg);
  req.Body = std::move(msg.body());
  // A child of the server's context: cancelled at shutdown, by close(), or once a buffered answer
  // has been written.
  done_ = core_->ctx.Child();
  req.done_ = *done_;

  bool keepAlive = msg.keep_alive();
  bool head = msg.method() == bhttp::verb::head;
  Response resp;
  resp.start_ = [this, self = shared_from_this()](Response& r) {
    out_ = std::make_shared<StreamImpl>(weak_from_this(), core_, *done_);
    r.stream_ = out_;
    return std::static_pointer_cast<Stream>(out_);
  };
  resp.defer_ = [this, head = msg.method() == bhttp::verb::head, ka = msg.keep_alive(),
                 v = msg.version()]() -> std::shared_ptr<Deferred> {
    return NewDeferred(shared_from_this(), head, ka, v);
  };

  if (req.Path == "/healthz") {
    resp.Body = "ok\n";
  } else if (req.Path == "/version") {
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Body = "sigwarden " + version() + "\n";
  } else if (core_->handler) {
    core_->handler(req, resp);
  } else {
    resp.Status = 404;
  }
  // The hooks hold a reference to this session and serve only during the handler's call.
  resp.start_ = nullptr;
  resp.defer_ = nullptr;
  // Stays set for the life of the connection, so later waits use the full idle time.
  if (resp.Authenticated) authed_ = true;
  if (resp.deferred_) return;  // answered later, from the handler's task
  if (resp.stream_) return startStream(resp, head, keepAlive, msg.version());
  writeBuffered(resp, head, keepAlive, msg.version());
}

void Session::writeBuffered(Response& resp, bool head, bool keepAlive, unsigned version) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
      static_cast<bhttp::status>(resp.Status), version);
  // insert keeps repeated fields, such as several Set-Cookie, where set would leave only the last.
  for (const auto& [k, v] : resp.Header.All()) res->insert(k, v);
  if (!resp.Header.Has("Content-Type") && !resp.Body.empty()) {
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  // Taken before the body is moved away. A HEAD for /healthz thus announces a length of 3 and
  // sends no body.
  size_t len = resp.Body.size();
  if (!head) res->body() = std::move(resp.Body);
  res->content_length(len);
  res->keep_alive(keepAlive);
  bhttp::async_write(stream_, *res,
                     [s = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
                       // done_ is empty when Admit refused the request, as handle() never ran.
                       if (s->done_) s->done_->Cancel();
                       s->done_.reset();
                       if (ec || !keepAlive) return s->close();
                       s->waitRequest(false);
                     });
}

void setVersion(std::string_view v) {
  std::lock_guard lk(gVersionMu);
  gVersion = std::string(v);
}

}  // namespace detail

void SetVersion(std::string_view v) { detail::setVersion(v); }

}  // namespace sw::http
