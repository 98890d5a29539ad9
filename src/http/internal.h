#pragma once

// What the server's parts share inside src/http: the core a listener and its connections hold,
// a connection (Session) and the queue of a streamed answer (StreamImpl). Not for other packages.

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>

#include "http/server.h"

namespace sw::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The text /version answers after "sigwarden ".
std::string version();
bool iequals(std::string_view a, std::string_view b);
// Percent-decoding; plusAsSpace for query values. Malformed escapes are kept as written.
std::string unescape(std::string_view s, bool plusAsSpace);

inline asio::steady_timer::duration steady(Duration d) {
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
  // Connections refused by the caps; shared with readers that may outlive the listener.
  std::shared_ptr<std::atomic<uint64_t>> refused = std::make_shared<std::atomic<uint64_t>>(0);
  MonoTime lastRefusalWarning{};
  uint64_t warnedRefused = 0;
};

class StreamImpl;

// One client connection: reads requests within the limits, hands them to the handler and
// writes the answer, buffered or streamed. Runs on its own strand.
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
  void Start(std::list<std::weak_ptr<Session>>::iterator self, std::string ip);

  // Called at shutdown from any thread.
  void Stop();

  // Past a connection cap: a short 503 on the fresh socket (its send buffer is empty, so a
  // non-blocking write takes it whole), then the socket goes.
  void Refuse();

  // After the I/O threads stopped: release the socket.
  void ForceClose();

  void QueueReady();  // a stream has data or was closed (any thread)
  // Runs fn on this connection's strand unless the I/O threads are gone (any thread).
  void Post(std::function<void(Session&)> fn);
  std::shared_ptr<StreamImpl> NewStream();
  void SetStream(std::shared_ptr<StreamImpl> out) { out_ = std::move(out); }
  void Answer(Response& resp, bool head, bool keepAlive, unsigned version);
  auto Executor() { return stream_.get_executor(); }

 private:
  friend class StreamImpl;
  void waitRequest(bool first);

  void readHeader(MonoTime start);
  void onHeader(beast::error_code ec);

  void onBody(beast::error_code ec);

  // A body past the limit, refused without reading the rest. The API answers it as it answers
  // any body it cannot take (400 with its JSON error; the login's own text); elsewhere 413.
  void bodyTooLarge();
  void replyError(bhttp::status st, std::string body);

  Request makeRequest(const bhttp::request_header<>& head);
  void handle(bhttp::request<bhttp::string_body> msg);
  void writeBuffered(Response& resp, bool head, bool keepAlive, unsigned version);
  void startStream(Response& resp, bool head, bool keepAlive, unsigned version);
  void pump();
  void watchClient();
  void markOutGone();
  bool stopping();
  void setActive(bool on);

  void close();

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

// The bytes of a streamed answer waiting for the socket; producers on any thread, the session
// takes them on its strand.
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

// A handler's later answer, holding the connection until it is given.
std::shared_ptr<Deferred> NewDeferred(std::shared_ptr<Session> s, bool head, bool keepAlive,
                                      unsigned version);

}  // namespace sw::http::detail
