/*
 * Runs a thread that makes one sender after another until the context is cancelled. A pass
 * connects a sender, publishes it in cur_, waits for it to end and folds its counters into the
 * base totals. Status adds those totals to the live sender's figures, with mu_ guarding both. The
 * thread uses the object through a raw pointer, so the destructor goes through Stop, which joins
 * it.
 */
#include "relay/supervisor.h"

#include "base/log.h"

namespace sw::relay {

void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["dest"] = s.Dest;
  j["running"] = s.Running;
  j["sent_bytes"] = s.SentBytes;
  j["bps"] = s.Bps;
  j["refused"] = s.Refused;
  if (!s.RefusedSince.IsZero()) j["refused_since"] = s.RefusedSince;
  if (s.Dropped != 0) j["dropped"] = s.Dropped;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.ConnError.empty()) j["conn_error"] = s.ConnError;
  if (!s.ConnErrorAt.IsZero()) j["conn_error_at"] = s.ConnErrorAt;
}

Result<std::shared_ptr<Supervisor>> StartSupervisorAuth(const Context& ctx, const std::string& url,
                                                        TapFunc tap, const std::string& passphrase,
                                                        Duration retry, DirectFunc direct) {
  // A bad URL or SRT passphrase is returned to the caller before a thread exists, so it never
  // enters the retry loop.
  Result<Dest> d = ParseURL(url);
  if (!d) return d.error();
  if (d->Scheme == "srt") {
    if (Result<void> r = ValidatePassphrase(passphrase); !r) return r.error();
  }
  auto s = std::shared_ptr<Supervisor>(new Supervisor(ctx, url, std::move(*d), passphrase,
                                                      std::move(tap), retry, std::move(direct)));
  // The thread takes a raw pointer: a shared_ptr held by its own thread would keep the destructor,
  // and so the join, from running.
  s->task_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

// Initialisers read dest_, not the moved-from dest, which works because dest_ is declared before
// passphrase_ and direct_.
Supervisor::Supervisor(const Context& ctx, std::string raw, relay::Dest dest,
                       std::string passphrase, TapFunc tap, Duration retry, DirectFunc direct)
    : destRaw_(std::move(raw)),
      dest_(std::move(dest)),
      // A UDP destination carries no passphrase.
      passphrase_(dest_.Scheme == "srt" ? std::move(passphrase) : std::string()),
      tap_(std::move(tap)),
      direct_(dest_.Scheme == "udp" ? std::move(direct) : nullptr),
      retry_(retry),
      ctx_(ctx.Child()) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Cancel() { ctx_.Cancel(); }

void Supervisor::Stop() {
  Cancel();
  std::call_once(joinOnce_, [this] {
    if (task_.joinable()) task_.join();
  });
}

bool Supervisor::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

relay::Status Supervisor::Status() const {
  std::lock_guard lock(mu_);
  relay::Status st;
  st.Dest = destRaw_;
  st.SentBytes = baseSent_;
  st.Refused = baseRefused_;
  st.Dropped = baseDropped_;
  st.ConnError = connErr_;
  st.ConnErrorAt = connErrAt_;
  if (cur_) {
    SenderStatus s = cur_->Status();
    st.Running = true;
    st.SentBytes += s.Sent;
    st.Refused += s.Refused;
    st.Dropped += s.Dropped;
    st.Bps = s.Bps;
    st.RefusedSince = s.RefusedSince;
  }
  return st;
}

// Logs only when the message differs from the stored one, though the time is renewed on every
// failure. A successful connection clears connErr_, so the same failure is logged again
// afterwards.
void Supervisor::connFailed(const Error& e) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = e.Message() != connErr_;
    connErr_ = e.Message();
    connErrAt_ = Time::Now();
  }
  if (changed) Logf("salida {}: {} (se reintenta cada {})", destRaw_, e, FormatDuration(retry_));
}

void Supervisor::collect(const std::shared_ptr<Sender>& sender) {
  SenderStatus fin = sender->Status();
  std::lock_guard lock(mu_);
  baseSent_ += fin.Sent;
  baseRefused_ += fin.Refused;
  baseDropped_ += fin.Dropped;
  // Dropping cur_ under the same lock as the additions keeps Status exact: with a base of 1000 and
  // a sender at 500 it reads 1500 before and after, never 2000 or 1000.
  cur_.reset();
}

bool Supervisor::viaTap() {
  std::optional<monitor::TapSubscription> tap = tap_();
  if (!tap) return ctx_.SleepFor(retry_);
  Result<std::shared_ptr<Sender>> s = Sender::Start(ctx_, tap->Out, passphrase_, dest_);
  if (!s) {
    connFailed(s.error());
    tap->Cancel();
    return ctx_.SleepFor(retry_);
  }
  std::shared_ptr<Sender> sender = *s;
  {
    std::lock_guard lock(mu_);
    cur_ = sender;
    connErr_.clear();
    connErrAt_ = Time();
  }
  sender->Wait();
  tap->Cancel();
  sender->Stop();
  collect(sender);
  return true;
}

bool Supervisor::viaDirect() {
  Result<std::shared_ptr<Sender>> s = Sender::StartDirect(ctx_, dest_);
  if (!s) {
    connFailed(s.error());
    return ctx_.SleepFor(retry_);
  }
  std::shared_ptr<Sender> sender = *s;
  std::optional<std::function<void()>> remove = direct_(sender->Direct());
  // The stream is not running, so nothing would feed the connected sender; it is stopped before
  // the pause.
  if (!remove) {
    sender->Stop();
    return ctx_.SleepFor(retry_);
  }
  {
    std::lock_guard lock(mu_);
    cur_ = sender;
    connErr_.clear();
    connErrAt_ = Time();
  }
  sender->Wait();
  // Once removed, the receive thread no longer touches the sender; its socket closes with it.
  (*remove)();
  sender->Stop();
  collect(sender);
  return true;
}

void Supervisor::run() {
  while (!ctx_.Cancelled()) {
    if (!(direct_ ? viaDirect() : viaTap())) break;
  }
  std::lock_guard lock(mu_);
  done_ = true;
}

}  // namespace sw::relay
