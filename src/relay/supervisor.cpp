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
                                                        Duration retry) {
  Result<Dest> d = ParseURL(url);
  if (!d) return d.error();
  if (d->Scheme == "srt") {
    if (Result<void> r = ValidatePassphrase(passphrase); !r) return r.error();
  }
  auto s = std::shared_ptr<Supervisor>(
      new Supervisor(ctx, url, std::move(*d), passphrase, std::move(tap), retry));
  s->task_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

Supervisor::Supervisor(const Context& ctx, std::string raw, relay::Dest dest,
                       std::string passphrase, TapFunc tap, Duration retry)
    : destRaw_(std::move(raw)),
      dest_(std::move(dest)),
      // A UDP destination carries no passphrase.
      passphrase_(dest_.Scheme == "srt" ? std::move(passphrase) : std::string()),
      tap_(std::move(tap)),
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

void Supervisor::run() {
  while (!ctx_.Cancelled()) {
    std::optional<monitor::TapSubscription> tap = tap_();
    if (!tap) {
      if (!ctx_.SleepFor(retry_)) break;
      continue;
    }
    Result<std::shared_ptr<Sender>> s = Sender::Start(ctx_, tap->Out, passphrase_, dest_);
    if (!s) {
      bool changed = false;
      {
        std::lock_guard lock(mu_);
        changed = s.error().Message() != connErr_;
        connErr_ = s.error().Message();
        connErrAt_ = Time::Now();
      }
      if (changed) {
        Logf("salida {}: {} (se reintenta cada {})", destRaw_, s.error(), FormatDuration(retry_));
      }
      tap->Cancel();
      if (!ctx_.SleepFor(retry_)) break;
      continue;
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
    SenderStatus fin = sender->Status();
    std::lock_guard lock(mu_);
    baseSent_ += fin.Sent;
    baseRefused_ += fin.Refused;
    baseDropped_ += fin.Dropped;
    cur_.reset();
  }
  std::lock_guard lock(mu_);
  done_ = true;
}

}  // namespace sw::relay
