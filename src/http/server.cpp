#include "http/server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <future>
#include <limits>
#include <list>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace sw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::mutex gVersionMu;
std::string gVersion;

std::string version() {
  std::lock_guard lk(gVersionMu);
  return gVersion;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plusAsSpace for query values. Malformed escapes are kept as written.
std::string unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

asio::steady_timer::duration steady(Duration d) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(d);
}

class Session;

// What the server, its connections and their streams share; outlives the Server while a stream
// handed to a handler's task still refers to it.
struct Core {
  asio::io_context ioc;
  Limits limits;
  Handler handler;
  std::string name;
  Context ctx = Context::Background();  // cancelled at shutdown; parent of every request's Done

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool halted = false;  // the I/O threads stopped: nothing more may be posted
  size_t active = 0;    // connections with a request in progress
  std::list<std::weak_ptr<Session>> sessions;
  std::map<std::string, size_t> perAddr;  // open connections by client address
  uint64_t refused = 0;                   // connections refused by the caps
  MonoTime lastRefusalWarning{};
  uint64_t warnedRefused = 0;
};

// The address part of an endpoint, as the per-address cap counts it.
std::string ipOf(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

// Framing the parser refuses: answered 400 rather than dropped without a word.
bool badFraming(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  int v = ec.value();
  return v >= static_cast<int>(bhttp::error::bad_line_ending) &&
         v <= static_cast<int>(bhttp::error::multiple_content_length);
}

class StreamImpl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, std::shared_ptr<Core> core)
      : stream_(std::move(sock)), core_(std::move(core)) {
    beast::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
  }

  void Start(std::list<std::weak_ptr<Session>>::iterator self, std::string ip) {
    self_ = self;
    ip_ = std::move(ip);
    waitRequest(true);
  }

  // Called at shutdown from any thread.
  void Stop() {
    std::lock_guard lk(core_->mu);
    if (core_->halted) return;
    asio::post(stream_.get_executor(), [s = shared_from_this()] {
      if (!s->active_) s->close();
    });
  }

  // Past a connection cap: a short 503 on the fresh socket (its send buffer is empty, so a
  // non-blocking write takes it whole), then the socket goes.
  void Refuse() {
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

  // After the I/O threads stopped: release the socket.
  void ForceClose() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  void QueueReady();  // a stream has data or was closed (any thread)
  // Runs fn on this connection's strand unless the I/O threads are gone (any thread).
  void Post(std::function<void(Session&)> fn);
  std::shared_ptr<StreamImpl> NewStream();
  void SetStream(std::shared_ptr<StreamImpl> out) { out_ = std::move(out); }
  void Answer(Response& resp, bool head, bool keepAlive, unsigned version) {
    if (closed_) return;
    if (resp.stream_) return startStream(resp, head, keepAlive, version);
    writeBuffered(resp, head, keepAlive, version);
  }
  auto Executor() { return stream_.get_executor(); }

 private:
  friend class StreamImpl;

  void waitRequest(bool first) {
    if (stopping()) return close();
    setActive(false);
    if (buffer_.size() > 0) return readHeader(MonoNow());
    // A new connection's first request must be complete within the header time from the
    // accept; a kept-alive connection waits the idle time for the first byte of the next one.
    // Until a request on it has been authenticated, a connection gets the short idle time.
    MonoTime start = MonoNow();
    Duration wait = first ? core_->limits.ReadHeader : core_->limits.Idle;
    if (!authed_ && core_->limits.AnonIdle > Duration::zero()) {
      wait = std::min(wait, core_->limits.AnonIdle);
    }
    stream_.expires_after(steady(wait));
    stream_.async_read_some(buffer_.prepare(4096),
                            [s = shared_from_this(), first, start](beast::error_code ec, size_t n) {
                              if (ec) return s->close();
                              s->buffer_.commit(n);
                              s->readHeader(first ? start : MonoNow());
                            });
  }

  void readHeader(MonoTime start) {
    setActive(true);
    requestStart_ = start;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(core_->limits.MaxHeaderBytes));
    // The body's limit is set once the headers are known (and the request admitted).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Duration limit = std::min(core_->limits.ReadHeader, core_->limits.ReadRequest);
    Duration left = limit - (MonoNow() - start);
    if (left <= Duration::zero()) return close();
    stream_.expires_after(steady(left));
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [s = shared_from_this()](beast::error_code ec, size_t) { s->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return replyError(bhttp::status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
    }
    // A declared length past the limit is refused with the headers, before any of the body.
    if (ec == bhttp::error::body_limit) {
      return replyError(bhttp::status::payload_too_large, "413 Request Entity Too Large");
    }
    if (badFraming(ec)) return replyError(bhttp::status::bad_request, "400 Bad Request");
    if (ec) return close();
    // A body is read only once the request has been admitted, and never beyond what it may be.
    const auto& head = parser_->get();
    bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    size_t maxBody = core_->limits.MaxBodyBytes;
    if (hasBody && core_->limits.Admit) {
      Request req = makeRequest(head);
      Response refusal;
      if (!core_->limits.Admit(req, refusal, maxBody)) {
        refusal.Header.Set("Connection", "close");
        return writeBuffered(refusal, head.method() == bhttp::verb::head, false, head.version());
      }
    }
    if (parser_->content_length().value_or(0) > maxBody) return bodyTooLarge();
    parser_->body_limit(maxBody);
    Duration left = core_->limits.ReadRequest - (MonoNow() - requestStart_);
    if (left <= Duration::zero()) return close();
    stream_.expires_after(steady(left));
    bhttp::async_read(stream_, buffer_, *parser_,
                      [s = shared_from_this()](beast::error_code ec, size_t) { s->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return bodyTooLarge();
    if (badFraming(ec)) return replyError(bhttp::status::bad_request, "400 Bad Request");
    if (ec) return close();
    stream_.expires_never();
    handle(parser_->release());
  }

  // A body past the limit, refused without reading the rest. The API answers it as it answers
  // any body it cannot take (400 with its JSON error; the login's own text); elsewhere 413.
  void bodyTooLarge() {
    std::string_view target = parser_->get().target();
    if (!target.starts_with("/api/")) {
      return replyError(bhttp::status::payload_too_large, "413 Request Entity Too Large");
    }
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

  void replyError(bhttp::status st, std::string body) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(st, 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(steady(core_->limits.ReadHeader));
    bhttp::async_write(stream_, *res,
                       [s = shared_from_this(), res](beast::error_code, size_t) { s->close(); });
  }

  Request makeRequest(const bhttp::request_header<>& head);
  void handle(bhttp::request<bhttp::string_body> msg);
  void writeBuffered(Response& resp, bool head, bool keepAlive, unsigned version);
  void startStream(Response& resp, bool head, bool keepAlive, unsigned version);
  void pump();
  void watchClient();

  void markOutGone();
  bool stopping() {
    std::lock_guard lk(core_->mu);
    return core_->stopping;
  }

  void setActive(bool on) {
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

  void close() {
    if (closed_) return;
    closed_ = true;
    setActive(false);
    markOutGone();
    if (done_) done_->Cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    std::lock_guard lk(core_->mu);
    core_->sessions.erase(self_);
    if (auto it = core_->perAddr.find(ip_); it != core_->perAddr.end() && --it->second == 0) {
      core_->perAddr.erase(it);
    }
    core_->cv.notify_all();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Core> core_;
  std::list<std::weak_ptr<Session>>::iterator self_;
  std::string remote_;
  std::string ip_;               // as counted in Core::perAddr
  bool authed_ = false;          // a request on this connection was authenticated
  Context::CallbackHandle cut_;  // ends a streamed answer when its request is cancelled
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  MonoTime requestStart_;
  bool active_ = false;
  bool closed_ = false;
  std::optional<Context> done_;  // the current request's

  // Streamed response.
  std::shared_ptr<StreamImpl> out_;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> streamHeader_;
  std::shared_ptr<bhttp::response_serializer<bhttp::empty_body>> streamSerializer_;
  bool writing_ = false;
  std::string sending_;
  std::array<char, 512> watchBuf_{};
};

class StreamImpl : public Stream {
 public:
  StreamImpl(std::weak_ptr<Session> s, std::shared_ptr<Core> core, Context done)
      : session_(std::move(s)), core_(std::move(core)), done_(std::move(done)) {}
  ~StreamImpl() override { Close(); }

  bool TryWrite(std::string_view data) override {
    {
      std::lock_guard lk(mu_);
      if (gone_ || closed_) return false;
      if (queued_ > 0 && queued_ + data.size() > core_->limits.StreamQueueBytes) return false;
      queue_.append(data);
      queued_ += data.size();
    }
    kick();
    return true;
  }

  bool Write(const Context& ctx, std::string_view data) override {
    {
      std::unique_lock lk(mu_);
      auto room = [&] {
        return gone_ || closed_ || queued_ == 0 ||
               queued_ + data.size() <= core_->limits.StreamQueueBytes;
      };
      std::stop_callback cb1(ctx.Token(), [&] { cv_.notify_all(); });
      std::stop_callback cb2(done_.Token(), [&] { cv_.notify_all(); });
      cv_.wait(lk, [&] { return room() || ctx.Cancelled() || done_.Cancelled(); });
      if (gone_ || closed_ || ctx.Cancelled() || done_.Cancelled()) return false;
      queue_.append(data);
      queued_ += data.size();
    }
    kick();
    return true;
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    kick();
  }

  bool Gone() const override {
    std::lock_guard lk(mu_);
    return gone_;
  }
  const Context& Done() const override { return done_; }
  size_t Queued() const override {
    std::lock_guard lk(mu_);
    return queued_;
  }

  // Session side (on its strand).
  // Takes everything queued; false when nothing is. `ended` tells whether Close was called.
  bool Take(std::string& out, bool& ended) {
    std::lock_guard lk(mu_);
    ended = closed_;
    if (queue_.empty()) return false;
    out.swap(queue_);
    queue_.clear();
    return true;
  }
  void Sent(size_t n) {
    std::lock_guard lk(mu_);
    queued_ -= std::min(queued_, n);
    cv_.notify_all();
  }
  void MarkGone() {
    std::lock_guard lk(mu_);
    gone_ = true;
    cv_.notify_all();
  }

 private:
  void kick() {
    if (auto s = session_.lock()) s->QueueReady();
  }

  std::weak_ptr<Session> session_;
  std::shared_ptr<Core> core_;
  Context done_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string queue_;
  size_t queued_ = 0;
  bool closed_ = false;
  bool gone_ = false;
};

void Session::markOutGone() {
  if (out_) out_->MarkGone();
}

void Session::QueueReady() {
  // Once the I/O threads are gone nothing would run the handler, which would keep this
  // connection (and the server's core through it) alive for ever.
  std::lock_guard lk(core_->mu);
  if (core_->halted) return;
  asio::post(stream_.get_executor(), [s = shared_from_this()] { s->pump(); });
}

void Session::Post(std::function<void(Session&)> fn) {
  std::lock_guard lk(core_->mu);
  if (core_->halted) return;
  asio::post(stream_.get_executor(), [s = shared_from_this(), fn = std::move(fn)] { fn(*s); });
}

std::shared_ptr<StreamImpl> Session::NewStream() {
  return std::make_shared<StreamImpl>(weak_from_this(), core_, done_ ? *done_ : core_->ctx);
}

class DeferredImpl : public Deferred {
 public:
  // Holds the connection: nothing else does while the handler's task prepares the answer.
  DeferredImpl(std::shared_ptr<Session> s, bool head, bool keepAlive, unsigned version)
      : s_(std::move(s)), head_(head), keepAlive_(keepAlive), version_(version) {}
  ~DeferredImpl() override {
    Response r;
    r.Status = 500;
    Reply(std::move(r));
  }

  void Reply(Response resp) override {
    if (answered_.exchange(true)) return;
    std::shared_ptr<Session> s = std::move(s_);
    resp.stream_.reset();
    s->Post([r = std::make_shared<Response>(std::move(resp)), head = head_, ka = keepAlive_,
             v = version_](Session& ss) { ss.Answer(*r, head, ka, v); });
  }

  std::shared_ptr<sw::http::Stream> StartStream(const Response& resp) override {
    if (answered_.exchange(true)) return nullptr;
    std::shared_ptr<Session> s = std::move(s_);
    auto r = std::make_shared<Response>();
    r->Status = resp.Status;
    r->Header = resp.Header;
    std::shared_ptr<StreamImpl> out = s->NewStream();
    s->Post([r, out, head = head_, ka = keepAlive_, v = version_](Session& ss) {
      r->stream_ = out;
      ss.SetStream(out);
      ss.Answer(*r, head, ka, v);
    });
    return out;
  }

 private:
  std::shared_ptr<Session> s_;
  const bool head_, keepAlive_;
  const unsigned version_;
  std::atomic<bool> answered_{false};
};

Request Session::makeRequest(const bhttp::request_header<>& msg) {
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  std::string_view target = req.Target;
  size_t q = target.find('?');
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
    return std::make_shared<DeferredImpl>(shared_from_this(), head, ka, v);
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
  resp.start_ = nullptr;
  resp.defer_ = nullptr;
  if (resp.Authenticated) authed_ = true;
  if (resp.deferred_) return;  // answered later, from the handler's task
  if (resp.stream_) return startStream(resp, head, keepAlive, msg.version());
  writeBuffered(resp, head, keepAlive, msg.version());
}

void Session::writeBuffered(Response& resp, bool head, bool keepAlive, unsigned version) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
      static_cast<bhttp::status>(resp.Status), version);
  for (const auto& [k, v] : resp.Header.All()) res->insert(k, v);
  if (!resp.Header.Has("Content-Type") && !resp.Body.empty()) {
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  size_t len = resp.Body.size();
  if (!head) res->body() = std::move(resp.Body);
  res->content_length(len);
  res->keep_alive(keepAlive);
  bhttp::async_write(stream_, *res,
                     [s = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
                       if (s->done_) s->done_->Cancel();
                       s->done_.reset();
                       if (ec || !keepAlive) return s->close();
                       s->waitRequest(false);
                     });
}

void Session::startStream(Response& resp, bool head, bool keepAlive, unsigned version) {
  streamHeader_ = std::make_shared<bhttp::response<bhttp::empty_body>>(
      static_cast<bhttp::status>(resp.Status), version);
  for (const auto& [k, v] : resp.Header.All()) streamHeader_->insert(k, v);
  if (!resp.Header.Has("Content-Type")) {
    streamHeader_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  // A chunked answer leaves the connection as the client asked (the event stream is kept
  // alive); the connection still ends with the stream.
  bool chunked = version >= 11;
  bool alive = chunked && keepAlive && !head;
  streamHeader_->keep_alive(alive);
  // HTTP/1.1 drops the implicit token; a handler that names it (the event stream) keeps it.
  if (alive && resp.Header.Has("Connection")) {
    streamHeader_->set(bhttp::field::connection, resp.Header.Get("Connection"));
  }
  if (chunked) streamHeader_->chunked(true);
  streamSerializer_ =
      std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*streamHeader_);
  writing_ = true;
  if (head) {
    // The headers of the stream, without a byte of it: the producer sees a gone client.
    out_->MarkGone();
    bhttp::async_write_header(stream_, *streamSerializer_,
                              [s = shared_from_this()](beast::error_code, size_t) { s->close(); });
    return;
  }
  // Whoever cancels the request (a credential cut-off, a write deadline) ends it at once.
  if (done_) {
    cut_ = done_->OnCancel([w = weak_from_this()] {
      if (auto s = w.lock()) s->Post([](Session& ss) { ss.close(); });
    });
  }
  bhttp::async_write_header(stream_, *streamSerializer_,
                            [s = shared_from_this()](beast::error_code ec, size_t) {
                              s->writing_ = false;
                              if (ec) {
                                s->out_->MarkGone();
                                return s->close();
                              }
                              s->watchClient();
                              s->pump();
                            });
}

// A read pending while the response streams: it ends when the client closes the connection.
void Session::watchClient() {
  stream_.socket().async_read_some(asio::buffer(watchBuf_),
                                   [s = shared_from_this()](beast::error_code ec, size_t) {
                                     if (ec) {
                                       if (s->out_) s->out_->MarkGone();
                                       return s->close();
                                     }
                                     if (!s->closed_) s->watchClient();
                                   });
}

void Session::pump() {
  if (!out_ || writing_ || closed_ || !streamSerializer_) return;
  if (out_->Gone()) return close();
  sending_.clear();
  bool ended = false;
  if (!out_->Take(sending_, ended)) {
    if (!ended) return;
    writing_ = true;
    auto finish = [s = shared_from_this()](beast::error_code, size_t) {
      s->writing_ = false;
      s->close();
    };
    if (streamHeader_->chunked()) {
      asio::async_write(stream_, bhttp::make_chunk_last(), std::move(finish));
    } else {
      finish({}, 0);
    }
    return;
  }
  writing_ = true;
  auto done = [s = shared_from_this()](beast::error_code ec, size_t) {
    s->writing_ = false;
    s->out_->Sent(s->sending_.size());
    if (ec) {
      s->out_->MarkGone();
      return s->close();
    }
    s->pump();
  };
  if (streamHeader_->chunked()) {
    asio::async_write(stream_, bhttp::make_chunk(asio::buffer(sending_)), std::move(done));
  } else {
    asio::async_write(stream_, asio::buffer(sending_), std::move(done));
  }
}

class ServerImpl : public Server {
 public:
  ServerImpl(std::shared_ptr<Core> core, tcp::acceptor acceptor, const Context& run)
      : core_(std::move(core)), acceptor_(std::move(acceptor)) {
    tcp::endpoint ep = acceptor_.local_endpoint();
    port_ = ep.port();
    addr_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), port_)
                                 : fmt::format("{}:{}", ep.address().to_string(), port_);
    core_->ctx = run.Child();
    accept();
    for (int i = 0; i < std::max(1, core_->limits.Threads); ++i) {
      threads_.emplace_back([c = core_] { c->ioc.run(); });
    }
    stopper_ = std::jthread([this] {
      core_->ctx.Wait();
      stop();
    });
  }
  ~ServerImpl() override { Shutdown(); }

  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }
  size_t Connections() const override {
    std::lock_guard lk(core_->mu);
    return core_->sessions.size();
  }
  std::string Name() const override { return core_->name; }
  uint64_t Refused() const override {
    std::lock_guard lk(core_->mu);
    return core_->refused;
  }

  void Shutdown() override {
    core_->ctx.Cancel();
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept(
        asio::make_strand(core_->ioc), [this](beast::error_code ec, tcp::socket sock) {
          if (ec == asio::error::operation_aborted) return;
          if (!ec) start(std::move(sock));
          if (!acceptor_.is_open()) return;
          if (ec) {
            // Out of descriptors and the like: retry shortly.
            retry_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor());
            retry_->expires_after(std::chrono::milliseconds(50));
            retry_->async_wait([this](beast::error_code e) {
              if (!e && acceptor_.is_open()) accept();
            });
            return;
          }
          accept();
        });
  }

  void start(tcp::socket sock) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    tcp::endpoint peer = sock.remote_endpoint(ec);
    std::string ip = ec ? "" : ipOf(peer);
    const Limits& l = core_->limits;
    bool capped = l.MaxConnsPerAddr > 0 && !(l.Unlimited && l.Unlimited(ip));
    auto s = std::make_shared<Session>(std::move(sock), core_);
    std::list<std::weak_ptr<Session>>::iterator it;
    std::optional<uint64_t> warn;
    bool refuse = false;
    {
      std::lock_guard lk(core_->mu);
      if (core_->stopping) return;
      auto addr = core_->perAddr.find(ip);
      size_t fromAddr = addr == core_->perAddr.end() ? 0 : addr->second;
      refuse = (l.MaxConns > 0 && core_->sessions.size() >= l.MaxConns) ||
               (capped && fromAddr >= l.MaxConnsPerAddr);
      if (refuse) {
        ++core_->refused;
        MonoTime now = MonoNow();
        if (core_->warnedRefused == 0 || now - core_->lastRefusalWarning >= kMinute) {
          core_->lastRefusalWarning = now;
          core_->warnedRefused = core_->refused;
          warn = core_->refused;
        }
      } else {
        it = core_->sessions.insert(core_->sessions.end(), s);
        ++core_->perAddr[ip];
      }
    }
    if (warn) {
      Warnf(
          "{}: {} conexiones rechazadas en total por el límite de conexiones (por listener o "
          "por dirección)",
          core_->name, *warn);
    }
    if (refuse) return s->Refuse();
    asio::dispatch(s->Executor(), [s, it, ip] { s->Start(it, ip); });
  }

  void stop() {
    // Stop accepting. Runs on an I/O thread (the acceptor is not thread-safe); when every I/O
    // thread is busy it runs at the latest in the final poll below, while this object lives.
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(acceptor_.get_executor(), [this, closed] {
      beast::error_code ec;
      acceptor_.close(ec);
      if (retry_) retry_->cancel();
      closed->set_value();
    });
    closed->get_future().wait_for(std::chrono::seconds(1));
    std::vector<std::shared_ptr<Session>> live;
    {
      std::unique_lock lk(core_->mu);
      core_->stopping = true;
      for (auto& w : core_->sessions) {
        if (auto s = w.lock()) live.push_back(s);
      }
    }
    for (auto& s : live) s->Stop();
    live.clear();
    {
      std::unique_lock lk(core_->mu);
      core_->cv.wait_for(lk, core_->limits.ShutdownGrace, [&] { return core_->active == 0; });
    }
    core_->ioc.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    {
      std::lock_guard lk(core_->mu);
      for (auto& w : core_->sessions) {
        if (auto s = w.lock()) live.push_back(s);
      }
    }
    {
      std::lock_guard lk(core_->mu);
      core_->halted = true;
    }
    // Closing the sockets completes every pending operation as aborted; running those
    // completions once releases the connections they hold.
    for (auto& s : live) s->ForceClose();
    live.clear();
    core_->ioc.restart();
    core_->ioc.poll();
  }

  std::shared_ptr<Core> core_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::steady_timer> retry_;
  std::string addr_;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::jthread stopper_;
};

}  // namespace

// Headers ------------------------------------------------------------------------------------

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return "";
}
bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return iequals(f.first, name); });
}
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = Query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = piece.find('=');
    if (unescape(piece.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? "" : unescape(piece.substr(eq + 1), true);
  }
  return "";
}

std::shared_ptr<Deferred> Response::Defer() {
  if (deferred_) return deferred_;
  if (!defer_ || stream_) return nullptr;
  deferred_ = defer_();
  return deferred_;
}

std::shared_ptr<Stream> Response::StartStream() {
  if (stream_) return stream_;
  if (!start_) return nullptr;
  return start_(*this);
}

void SetVersion(std::string_view v) {
  std::lock_guard lk(gVersionMu);
  gVersion = std::string(v);
}

// Serve ----------------------------------------------------------------------------------------

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return false;
    }
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

Result<std::unique_ptr<Server>> Serve(const Context& run, const std::string& addr, Handler h,
                                      const std::string& name, Limits limits) {
  auto fail = [&](const std::string& cause) -> Result<std::unique_ptr<Server>> {
    return Error(fmt::format("{}: listen tcp {}: {}", name, addr, cause));
  };
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return fail("falta el puerto en la dirección");
  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->handler = std::move(h);
  core->name = name;

  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    std::optional<int64_t> p = ParseInt(port);
    if (!p || *p < 0 || *p > 65535) return fail("puerto inválido " + Quote(port));
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(*p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(*p));
  } else {
    tcp::resolver resolver(core->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  // On a strand: accepting and the shutdown's close never run at once.
  tcp::acceptor acceptor(asio::make_strand(core->ioc));
  std::string lastErr = "sin direcciones";
  for (const tcp::endpoint& ep : endpoints) {
    beast::error_code e;
    acceptor.open(ep.protocol(), e);
    if (e) {
      lastErr = e.message();
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), e);
    acceptor.bind(ep, e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) break;
    lastErr = "bind: " + e.message();
    acceptor.close();
  }
  if (!acceptor.is_open()) return fail(lastErr);
  return std::unique_ptr<Server>(std::make_unique<ServerImpl>(core, std::move(acceptor), run));
}

// Router ---------------------------------------------------------------------------------------

void Router::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

void Router::operator()(const Request& req, Response& resp) const {
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    bool match = pattern.back() == '/' ? req.Path.starts_with(pattern) : req.Path == pattern;
    if (match && pattern.size() >= bestLen) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (!best) {
    resp.Status = 404;
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Body = "404 page not found\n";
    return;
  }
  (*best)(req, resp);
}

Handler Router::AsHandler() const {
  return [r = *this](const Request& req, Response& resp) { r(req, resp); };
}

// Guards ---------------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& req) {
  std::string h = req.Header.Get("Authorization");
  constexpr std::string_view kPrefix = "basic ";
  if (h.size() < kPrefix.size() || !iequals(std::string_view(h).substr(0, 6), kPrefix)) {
    return std::nullopt;
  }
  std::string_view enc = TrimSpace(std::string_view(h).substr(kPrefix.size()));
  if (enc.empty() || enc.size() % 4 != 0 || enc.size() > 8192) return std::nullopt;
  std::string dec(enc.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(dec.data()),
                          reinterpret_cast<const unsigned char*>(enc.data()),
                          static_cast<int>(enc.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (enc.back() == '=') ++pad;
  if (enc.size() >= 2 && enc[enc.size() - 2] == '=') ++pad;
  dec.resize(static_cast<size_t>(n) - pad);
  size_t colon = dec.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(dec.substr(0, colon), dec.substr(colon + 1));
}

CredentialCheck FixedCredentials(std::string user, std::string password) {
  // Compare digests, so the time taken says nothing about where the texts differ.
  auto digest = [](std::string_view s) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
  };
  return [u = digest(user), p = digest(password), digest](std::string_view user,
                                                          std::string_view password) {
    auto du = digest(user), dp = digest(password);
    bool okU = CRYPTO_memcmp(du.data(), u.data(), u.size()) == 0;
    bool okP = CRYPTO_memcmp(dp.data(), p.data(), p.size()) == 0;
    return okU && okP;
  };
}

Handler BasicGuard(CredentialCheck check, Handler next) {
  return [check = std::move(check), next = std::move(next)](const Request& req, Response& resp) {
    auto creds = BasicAuth(req);
    if (creds && check && check(creds->first, creds->second)) {
      resp.Authenticated = true;
      return next(req, resp);
    }
    resp.Status = 401;
    resp.Header.Set("WWW-Authenticate", "Basic realm=\"sigwarden\"");
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Body = "no autorizado\n";
  };
}

// Cookies ---------------------------------------------------------------------------------------

std::optional<std::string> RequestCookie(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.Header.All()) {
    if (!iequals(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string FormatCookie(const Cookie& c) {
  // RFC 6265 cookie-octets: no controls, blanks, quotes, commas, semicolons or backslashes.
  auto clean = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      auto u = static_cast<unsigned char>(ch);
      if (u > 0x20 && u < 0x7f && ch != '"' && ch != ',' && ch != ';' && ch != '\\') {
        out.push_back(ch);
      }
    }
    return out;
  };
  std::string out = clean(c.Name) + "=" + clean(c.Value);
  if (!c.Path.empty()) out += "; Path=" + clean(c.Path);
  if (c.MaxAge > 0) out += fmt::format("; Max-Age={}", c.MaxAge);
  if (c.MaxAge < 0) out += "; Max-Age=0";
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  if (!c.SameSite.empty()) out += "; SameSite=" + clean(c.SameSite);
  return out;
}

void SetCookie(Response& resp, const Cookie& c) { resp.Header.Add("Set-Cookie", FormatCookie(c)); }

const std::string_view kRefusalText =
    "sigwarden: el dashboard no se sirve sin clave en una dirección que sale del equipo.\n"
    "\n"
    "Cualquiera que alcance este puerto podría agregar y borrar señales, bajar el video crudo\n"
    "y abrir la vista en vivo. El monitoreo sigue corriendo; lo que está cerrado es el tablero.\n"
    "\n"
    "Para abrirlo, en el servicio del agente:\n"
    "  - poner una clave: -auth usuario:clave (o la variable WEB_AUTH), o\n"
    "  - escuchar solo en el equipo: -web 127.0.0.1:8080, y llegar por un túnel SSH, o\n"
    "  - dejarlo abierto a propósito: -web-insecure\n";

Handler RefusalHandler() {
  return [](const Request&, Response& resp) {
    resp.Status = 503;
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Header.Set("Cache-Control", "no-store");
    resp.Body = std::string(kRefusalText);
  };
}

bool IsLocalAddress(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) host = std::string(addr);
  if (host.empty() || host == "0.0.0.0" || host == "::") return false;
  if (host == "localhost") return true;
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  beast::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(h), ec);
  if (ec) return false;
  return ip.is_loopback() ||
         (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
          asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback());
}

}  // namespace sw::http
