// The live event stream (/events): client registration with its initial burst, and the pump
// that moves queued frames into the clients' HTTP streams.
#include <algorithm>

#include "config/config.h"
#include "web/sink.h"

namespace sw::web {

namespace {
// How soon a client whose HTTP stream was full is tried again.
constexpr Duration kRetry = 20 * kMillisecond;
// How often gone clients are swept when nothing else happens.
constexpr Duration kSweep = 1 * kSecond;
}  // namespace

struct Sink::client {
  std::shared_ptr<http::Stream> out;
  bool viewer = false;
  // Under mu_: frames offered and not yet taken by the pump; frames the pump holds.
  std::deque<frame> q;
  size_t inPump = 0;
  // Pump only.
  std::deque<frame> burst;
  std::deque<frame> pending;
  AliasTable table;
};

void Sink::offerLocked(const frame& f) {
  bool any = false;
  for (const auto& c : clients_) {
    if (c->q.size() + c->inPump >= opt_.ClientQueue) {
      ++dropped_;
      continue;
    }
    c->q.push_back(f);
    any = true;
  }
  if (any) {
    wake_ = true;
    cv_.notify_one();
  }
}

size_t Sink::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

uint64_t Sink::DroppedFrames() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

namespace {

// Whether the raw query has the parameter at all (with or without a value).
bool hasParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.substr(0, piece.find('=')) == name) return true;
  }
  return false;
}

}  // namespace

void Sink::serveEvents(const http::Request& req, http::Response& resp) {
  if (!resp.start_ && !resp.Streaming()) {
    api::PlainError(resp, 500, "streaming no soportado");
    return;
  }
  resp.Header.Set("Content-Type", "text/event-stream");
  resp.Header.Set("Cache-Control", "no-cache");
  resp.Header.Set("Connection", "keep-alive");
  auto c = std::make_shared<client>();
  c->viewer = Role(req) == "viewer";
  if (c->viewer && api_) c->table = aliasTable(api_->List());
  c->out = resp.StartStream();
  if (!c->out) {
    api::PlainError(resp, 500, "streaming no soportado");
    return;
  }
  // What the first screen needs comes first: every snapshot, then the history frames. With
  // ?history=ID only that stream's history is sent (none for an unknown or empty ID), so a page
  // with a thousand streams paints without first reading a thousand rings; it asks
  // /api/recent for the others when it shows them. Without the parameter every ring is sent.
  const bool onlyOne = hasParam(req.Query, "history");
  std::string wanted = onlyOne ? req.QueryValue("history") : std::string();
  if (c->viewer) {  // a viewer names streams by their public identifiers
    auto real = c->table.toReal.find(wanted);
    if (real != c->table.toReal.end()) wanted = real->second;
  }
  std::lock_guard lock(mu_);
  for (const std::string& id : order_) {
    c->burst.push_back(
        frame{std::make_shared<const std::string>("data: " + *streams_.at(id).json + "\n\n"), id});
  }
  for (const std::string& id : order_) {
    if (onlyOne && id != wanted) continue;
    const HistRing& h = streams_.at(id).hist;
    if (h.size() == 0) continue;
    c->burst.push_back(frame{
        std::make_shared<const std::string>("event: history\ndata: " + h.EventJSON(id) + "\n\n"),
        id});
  }
  clients_.push_back(c);
  wake_ = true;
  cv_.notify_one();
}

bool Sink::drain(client& c) {
  auto write = [&](const frame& f) {
    if (!c.viewer) return c.out->TryWrite(*f.text);
    // The viewer's table covers every stream a frame names, also one added or moved since.
    if (!f.id.empty() && !c.table.Knows(f.id)) {
      if (api_) c.table = aliasTable(api_->List());
      if (!c.table.Knows(f.id)) {
        std::string pub = config::PublicID(f.id);
        c.table.toPublic[f.id] = pub;
        c.table.toReal[pub] = f.id;
      }
    }
    return c.out->TryWrite(redact(c.table, *f.text));
  };
  for (std::deque<frame>* q : {&c.burst, &c.pending}) {
    while (!q->empty()) {
      if (!write(q->front())) return !c.out->Gone();
      q->pop_front();
    }
  }
  return false;
}

void Sink::pump(std::stop_token stop) {
  std::vector<std::shared_ptr<client>> cs;
  bool backlog = false;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, backlog ? kRetry : kSweep, [&] { return wake_; });
      wake_ = false;
      if (stop.stop_requested()) break;
      std::erase_if(clients_, [](const std::shared_ptr<client>& c) { return c->out->Gone(); });
      cs = clients_;
      for (const auto& c : cs) {
        for (frame& f : c->q) c->pending.push_back(std::move(f));
        c->q.clear();
        c->inPump = c->pending.size();
      }
    }
    backlog = false;
    for (const auto& c : cs) backlog |= drain(*c);
    {
      std::lock_guard lock(mu_);
      for (const auto& c : cs) c->inPump = c->pending.size();
    }
    cs.clear();
  }
}

}  // namespace sw::web
