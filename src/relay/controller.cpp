#include "relay/controller.h"

namespace sw::relay {

Controller::Controller(const Context& ctx, Duration retry) : ctx_(ctx), retry_(retry) {}

Controller::~Controller() {
  std::map<std::string, std::shared_ptr<Supervisor>> outs;
  std::vector<std::shared_ptr<Supervisor>> retired;
  {
    std::lock_guard lock(mu_);
    outs.swap(outs_);
    retired.swap(retired_);
  }
  // Cancel all first so that their senders end together, then wait.
  for (auto& [id, s] : outs) s->Cancel();
  for (auto& [id, s] : outs) s->Stop();
  // These were cancelled when they were retired, so only the wait is left.
  for (auto& s : retired) s->Stop();
}

void Controller::SetSource(TapSource src) {
  std::lock_guard lock(mu_);
  src_ = std::move(src);
}

void Controller::SetDirect(DirectSource d) {
  std::lock_guard lock(mu_);
  direct_ = std::move(d);
}

void Controller::SetConfig(RelayLookup cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
}

void Controller::SetPassphrase(PassphraseLookup sec) {
  std::lock_guard lock(mu_);
  sec_ = std::move(sec);
}

void Controller::retireLocked(const std::string& id) {
  auto it = outs_.find(id);
  if (it == outs_.end()) return;
  it->second->Cancel();
  retired_.push_back(std::move(it->second));
  outs_.erase(it);
}

void Controller::reapLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<Supervisor>& s) {
    if (!s->Done()) return false;
    s->Stop();  // the task has ended: this only joins it
    return true;
  });
}

void Controller::Update(const monitor::Snapshot& snap) {
  TapSource src;
  DirectSource direct;
  RelayLookup cfg;
  PassphraseLookup sec;
  {
    std::lock_guard lock(mu_);
    src = src_;
    direct = direct_;
    cfg = cfg_;
    sec = sec_;
  }
  if (!src || !cfg) return;
  const std::string& id = snap.SourceID;
  auto [url, enabled] = cfg(id);
  if (!enabled || url.empty()) {
    std::lock_guard lock(mu_);
    reapLocked();
    retireLocked(id);
    errs_.erase(id);
    secs_.erase(id);
    return;
  }
  // Only a stream that relays needs its passphrase.
  std::string pass = sec ? sec(id) : std::string();

  std::lock_guard lock(mu_);
  reapLocked();
  if (auto it = outs_.find(id); it != outs_.end() && it->second->Dest() == url) {
    if (auto p = secs_.find(id); p != secs_.end() && p->second == pass) return;
  }
  retireLocked(id);
  TapFunc tap = [src, id] { return src(id); };
  DirectFunc df;
  if (direct)
    df = [direct, id](std::shared_ptr<monitor::DirectTap> d) { return direct(id, std::move(d)); };
  Result<std::shared_ptr<Supervisor>> s = StartSupervisorAuth(ctx_, url, tap, pass, retry_, df);
  if (!s) {
    errs_[id] = s.error().Message();
    secs_.erase(id);
    return;
  }
  errs_.erase(id);
  outs_[id] = *s;
  secs_[id] = pass;
}

void Controller::RemoveSource(const std::string& id) {
  std::shared_ptr<Supervisor> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = outs_.find(id); it != outs_.end()) {
      s = std::move(it->second);
      outs_.erase(it);
    }
    errs_.erase(id);
    secs_.erase(id);
  }
  // Cancelled without the lock; parking it lets a later Update join it, so removal does not wait
  // for the task.
  if (s) {
    s->Cancel();
    std::lock_guard lock(mu_);
    retired_.push_back(std::move(s));
  }
}

// The flag tells whether the stream is known here: a failed start gives true with just the error
// text set.
std::pair<relay::Status, bool> Controller::Status(const std::string& id) {
  std::shared_ptr<Supervisor> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = outs_.find(id); it != outs_.end()) {
      s = it->second;
    } else if (auto e = errs_.find(id); e != errs_.end()) {
      relay::Status st;
      st.Error = e->second;
      return {st, true};
    } else {
      return {relay::Status{}, false};
    }
  }
  return {s->Status(), true};
}

std::map<std::string, relay::Status> Controller::All() {
  std::map<std::string, std::shared_ptr<Supervisor>> outs;
  {
    std::lock_guard lock(mu_);
    outs = outs_;
  }
  std::map<std::string, relay::Status> out;
  // Streams whose start failed are not in outs_ and so are left out. The copied pointers keep the
  // supervisors alive without the lock.
  for (const auto& [id, s] : outs) out[id] = s->Status();
  return out;
}

}  // namespace sw::relay
