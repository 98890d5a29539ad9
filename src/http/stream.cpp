// Streamed and deferred answers: the chunked writer that drains a StreamImpl to the socket as
// the client takes it, and the answer a handler's task gives later.
#include "http/internal.h"

namespace sw::http {
namespace detail {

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

std::shared_ptr<Deferred> NewDeferred(std::shared_ptr<Session> s, bool head, bool keepAlive,
                                      unsigned version) {
  return std::make_shared<DeferredImpl>(std::move(s), head, keepAlive, version);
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

}  // namespace detail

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

}  // namespace sw::http
