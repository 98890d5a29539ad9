// The live event stream (/events): client registration with its initial burst, the latest
// frame of each stream per client, the pump that writes each client's pending frames as one
// batch, and the cut-off of long answers whose identity logged out.
#include <algorithm>
#include <unordered_map>

#include "base/log.h"
#include "config/config.h"
#include "web/sink.h"

namespace sw::web {

namespace {
// Frames of one pump round are gathered for this long after the first one arrives: the ticker
// delivers every stream's snapshot in one burst, and one write per client per burst is cheap.
constexpr Duration kGather = 10 * kMillisecond;
// How soon a client with more to write (its initial burst) is served again.
constexpr Duration kRetry = 20 * kMillisecond;
// How often gone and stuck clients are looked at when nothing else happens.
constexpr Duration kSweep = 1 * kSecond;
// A client is written to only when its HTTP stream holds less than this: what a client that
// stops reading can cost is one batch beyond it.
constexpr size_t kLowWater = 256 * 1024;
// A client gets every frame in order while it has fewer than this pending (one that keeps up
// never has more); beyond that a newer frame of a stream replaces the pending one.
constexpr size_t kInOrder = 32;
// The initial burst goes out in batches of about this size.
constexpr size_t kBurstBatch = 1 << 20;
}  // namespace

// Long answers held until their identity is revoked.
class CutOff {
 public:
  explicit CutOff(std::shared_ptr<Authenticator> auth) : auth_(std::move(auth)) {}

  void Hold(const http::Request& req) {
    std::function<bool()> revoked = auth_->Revocation(req);
    if (!revoked) return;
    std::lock_guard lock(mu_);
    std::erase_if(held_, [](const held& h) { return h.done.Cancelled(); });
    held_.push_back(held{std::move(revoked), req.Done()});
  }

  // After a logout or a credential change: ends every answer whose identity it was.
  void Revoked() {
    std::vector<Context> cut;
    {
      std::lock_guard lock(mu_);
      std::erase_if(held_, [&](const held& h) {
        if (h.done.Cancelled()) return true;
        if (!h.revoked()) return false;
        cut.push_back(h.done);
        return true;
      });
    }
    for (const Context& c : cut) c.Cancel();
  }

 private:
  struct held {
    std::function<bool()> revoked;
    Context done;
  };
  std::shared_ptr<Authenticator> auth_;
  std::mutex mu_;
  std::vector<held> held_;
};

struct Sink::client {
  std::shared_ptr<http::Stream> out;
  bool viewer = false;
  // Under mu_: the newest frame of each slot not yet taken, in the order the slots first became
  // pending, and where each slot's frame is.
  std::vector<frame> pending;
  std::vector<std::string> keys;                  // the slot of each pending frame
  std::unordered_map<std::string, size_t> slots;  // the newest pending frame of each slot
  // Pump only.
  std::deque<frame> burst;
  AliasTable table;
  std::optional<MonoTime> stuckSince;  // its stream stopped draining
};

void Sink::offerLocked(const frame& f, Slot slot) {
  if (clients_.empty()) return;
  std::string key;
  key.reserve(f.id.size() + 1);
  key += static_cast<char>(slot);
  key += f.id;
  for (const auto& c : clients_) {
    auto it = c->slots.find(key);
    if (it != c->slots.end() && c->pending.size() >= kInOrder) {
      c->pending[it->second] = f;
      ++dropped_;
      continue;
    }
    c->slots[key] = c->pending.size();
    c->pending.push_back(f);
    c->keys.push_back(key);
  }
  if (!wake_) {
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

uint64_t Sink::CutClients() const {
  std::lock_guard lock(mu_);
  return cut_;
}

void Sink::startCutOff() {
  if (!authOn_ || !auth_) return;
  cutoff_ = std::make_shared<CutOff>(auth_);
  auth_->OnRevoke([w = std::weak_ptr<CutOff>(cutoff_)] {
    if (auto c = w.lock()) c->Revoked();
  });
}

void Sink::HoldUntilRevoked(const http::Request& req) {
  if (cutoff_) cutoff_->Hold(req);
}

std::deque<Sink::frame> Sink::initialBurstLocked(bool onlyOne, const std::string& wanted) const {
  std::deque<frame> burst;
  for (const std::string& id : order_) {
    const ui::Line& json = streams_.at(id).json;
    auto text = std::make_shared<std::string>();
    text->reserve(json.size() + 8);
    *text += "data: ";
    json.AppendTo(*text);
    *text += "\n\n";
    burst.push_back(frame{std::move(text), id});
  }
  for (const std::string& id : order_) {
    if (onlyOne && id != wanted) continue;
    const HistRing& h = streams_.at(id).hist;
    if (h.size() == 0) continue;
    burst.push_back(frame{
        std::make_shared<const std::string>("event: history\ndata: " + h.EventJSON(id) + "\n\n"),
        id});
  }
  return burst;
}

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
  HoldUntilRevoked(req);
  std::lock_guard lock(mu_);
  c->burst = initialBurstLocked(onlyOne, wanted);
  clients_.push_back(c);
  wake_ = true;
  cv_.notify_one();
}

std::string Sink::render(client& c, const frame& f) {
  if (!c.viewer) return *f.text;
  // The viewer's table covers every stream a frame names, also one added or moved since.
  if (!f.id.empty() && !c.table.Knows(f.id)) {
    if (api_) c.table = aliasTable(api_->List());
    if (!c.table.Knows(f.id)) {
      std::string pub = config::PublicID(f.id);
      c.table.toPublic[f.id] = pub;
      c.table.toReal[pub] = f.id;
    }
  }
  return redact(c.table, *f.text);
}

bool Sink::drain(client& c, std::vector<frame>& taken, std::vector<std::string>& keys) {
  std::string batch;
  // The initial burst first, one batch per round; its frames stay until written.
  if (!c.burst.empty()) {
    size_t n = 0;
    while (n < c.burst.size() && (n == 0 || batch.size() < kBurstBatch)) {
      batch += render(c, c.burst[n++]);
    }
    if (c.out->TryWrite(batch)) c.burst.erase(c.burst.begin(), c.burst.begin() + ptrdiff_t(n));
    return true;
  }
  // Then every pending frame, in batches of about kBurstBatch, until the stream is full.
  size_t sent = 0, next = 0;
  for (; next < taken.size(); ++next) {
    std::string text = render(c, taken[next]);
    if (!batch.empty() && batch.size() + text.size() > kBurstBatch) {
      if (!c.out->TryWrite(batch)) break;
      batch.clear();
      sent = next;
    }
    batch += text;
  }
  if (next == taken.size() && (batch.empty() || c.out->TryWrite(batch))) sent = taken.size();
  taken.erase(taken.begin(), taken.begin() + ptrdiff_t(sent));
  keys.erase(keys.begin(), keys.begin() + ptrdiff_t(sent));
  return !taken.empty();
}

void Sink::pump(std::stop_token stop) {
  struct work {
    std::shared_ptr<client> c;
    std::vector<frame> taken;
    std::vector<std::string> keys;
  };
  std::vector<work> round;
  bool backlog = false;
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<client>> cut;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, backlog ? kRetry : kSweep, [&] { return wake_; });
      if (stop.stop_requested()) break;
      if (wake_) cv_.wait_for(lock, stop, kGather, [] { return false; });
      wake_ = false;
      std::erase_if(clients_, [](const std::shared_ptr<client>& c) { return c->out->Gone(); });
      MonoTime now = MonoNow();
      for (const auto& c : clients_) {
        if (c->out->Queued() >= kLowWater) {
          // Not reading: nothing is rendered or written for it; past the deadline it goes.
          if (!c->stuckSince) c->stuckSince = now;
          if (now - *c->stuckSince >= opt_.WriteDeadline) cut.push_back(c);
          continue;
        }
        c->stuckSince.reset();
        if (c->pending.empty() && c->burst.empty()) continue;
        work w{c, {}, {}};
        // Live frames wait while the initial burst is still going out.
        if (c->burst.empty()) {
          w.taken.swap(c->pending);
          w.keys.swap(c->keys);
          c->slots.clear();
        }
        round.push_back(std::move(w));
      }
      for (const auto& c : cut) {
        std::erase(clients_, c);
        ++cut_;
      }
    }
    if (!cut.empty()) {
      Warnf("/events: {} cliente(s) sin leer por más de {}: desconectado(s)", cut.size(),
            FormatDuration(opt_.WriteDeadline));
    }
    for (const auto& c : cut) {
      c->out->Close();
      c->out->Done().Cancel();
    }
    backlog = false;
    for (work& w : round) backlog |= drain(*w.c, w.taken, w.keys);
    {
      // What a full stream did not take goes back in front, unless a newer frame of its slot
      // came meanwhile.
      std::lock_guard lock(mu_);
      for (work& w : round) {
        client& c = *w.c;
        if (w.taken.empty() || c.out->Gone()) continue;
        std::vector<frame> pending;
        std::vector<std::string> keys;
        for (size_t i = 0; i < w.taken.size(); ++i) {
          if (c.slots.contains(w.keys[i])) continue;
          pending.push_back(std::move(w.taken[i]));
          keys.push_back(std::move(w.keys[i]));
        }
        for (size_t i = 0; i < c.pending.size(); ++i) {
          pending.push_back(std::move(c.pending[i]));
          keys.push_back(std::move(c.keys[i]));
        }
        c.pending = std::move(pending);
        c.keys = std::move(keys);
        c.slots.clear();
        for (size_t i = 0; i < c.keys.size(); ++i) c.slots[c.keys[i]] = i;  // the last wins
      }
    }
    round.clear();
  }
}

}  // namespace sw::web
