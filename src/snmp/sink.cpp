#include "snmp/sink.h"

#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace sw::snmp {

namespace {

bool activeLocked(const monitor::SNMPConfig& c) { return c.Enabled && !c.Target.empty(); }

// 4.5 becomes 4500. The negated test also turns NaN into 0, and the upper limit, which as a double
// is 2^64, keeps the cast within its defined range.
uint64_t kbps(double mbps) {
  double v = std::round(mbps * 1000);  // half away from zero
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

bool InAlarm(monitor::Health h, const std::string& alarmOn) {
  using H = monitor::Health;
  if (alarmOn == "down") return h == H::Down || h == H::Stalled;
  return h == H::Stalled || h == H::Degraded || h == H::Down;
}

bool InAlarm(const monitor::Snapshot& s, const std::string& alarmOn) {
  return s.NoDataOutage || InAlarm(s.Health, alarmOn);
}

Sink::Sink(std::string probe, monitor::SNMPConfig cfg, size_t queue, Categorizer categorize)
    : probe_(std::move(probe)),
      categorize_(std::move(categorize)),
      ch_(queue),
      cfg_(std::move(cfg)) {}

Sink::~Sink() { Close(); }

monitor::SNMPConfig Sink::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Sink::SetConfig(const monitor::SNMPConfig& cfg) {
  std::lock_guard lock(mu_);
  cfg_ = cfg;
  cfgGen_++;
  // Forgotten while disabled (see Update), at once: the idle repeats that come meanwhile are
  // then skipped without touching their streams.
  if (!activeLocked(cfg_)) {
    for (auto& [id, st] : streams_) st.alarm = false;
  }
}

// The flag has already changed by this point, so a dropped trap is not queued again while the
// stream stays as it is.
void Sink::enqueue(trapJob job) {
  // Never waits on the network: a full queue drops the trap.
  (void)ch_.TrySend(std::move(job));
}

void Sink::Update(const monitor::Snapshot& s) {
  std::optional<trapJob> job;
  {
    std::lock_guard lock(mu_);
    // Disabled: an idle repeat changes nothing (its name cannot have moved, its flag is false).
    if (s.Unchanged && !activeLocked(cfg_)) return;
    auto [rec, fresh] = streams_.Get(s);
    stream& st = *rec;
    // A repeat of an idle stream's snapshot under the same configuration changes nothing.
    if (s.Unchanged && !fresh && st.gen == cfgGen_) return;
    st.gen = cfgGen_;
    st.name = s.Name;
    bool& flag = st.alarm;
    if (!activeLocked(cfg_)) {
      // Forgotten while disabled, so a stream still bad when traps are enabled again alarms anew.
      flag = false;
      return;
    }
    bool now = InAlarm(s, cfg_.AlarmOn);
    bool prev = flag;
    flag = now;
    if (now == prev) return;
    trapJob j;
    j.kind = now ? trapJob::Alarm : trapJob::Clear;
    j.sourceID = config::PublicID(s.SourceID);
    j.name = s.Name;
    j.uri = config::PublicURL(s.URI);
    j.health = s.Health.value();
    j.healthName = std::string(s.Health.String());
    job = std::move(j);
  }
  if (job->kind == trapJob::Alarm) {
    // Outside the lock: categorising reads the whole snapshot.
    if (categorize_) job->cause = categorize_(s);
    job->detail = s.HealthDetail;
    job->bitrateKbps = kbps(s.Transport.MbpsRecvRate);
  }
  enqueue(std::move(*job));
}

void Sink::RemoveSource(const std::string& sourceID) {
  std::optional<trapJob> job;
  {
    std::lock_guard lock(mu_);
    auto f = streams_.find(sourceID);
    if (f == streams_.end()) return;
    const bool wasAlarm = f->second.alarm;
    std::string name = std::move(f->second.name);
    streams_.erase(f);
    if (!wasAlarm || !activeLocked(cfg_)) return;
    trapJob j;
    j.kind = trapJob::Clear;
    j.sourceID = config::PublicID(sourceID);
    j.name = std::move(name);
    monitor::Health rx = monitor::Health::Receiving;
    j.health = rx.value();
    j.healthName = std::string(rx.String());
    job = std::move(j);
  }
  enqueue(std::move(*job));
}

void Sink::Run(const Context& ctx) {
  std::unique_ptr<TrapSession> sess;
  monitor::SNMPConfig opened;
  while (std::optional<trapJob> job = ch_.Recv(ctx)) {
    monitor::SNMPConfig cfg = Config();
    // Jobs queued before traps were disabled are discarded here.
    if (!activeLocked(cfg)) continue;
    // Any difference in the configuration reopens the session, even one that leaves the target
    // unchanged.
    if (!sess || !(cfg == opened)) {
      sess.reset();
      Result<std::unique_ptr<TrapSession>> s = TrapSession::Open(cfg.Target, cfg.Community);
      if (!s) {
        Warnf("SNMP: no pude conectar al NMS {}", Quote(cfg.Target));
        // This job is lost; the next one tries to open the session again.
        continue;
      }
      sess = std::move(*s);
      opened = cfg;
    }
    // The protocol counts time in hundredths of a second: 12345 ms become 1234. The 32-bit cast
    // wraps after about 497 days, as the protocol's own type does.
    auto up = std::chrono::duration_cast<std::chrono::milliseconds>(MonoNow() - born_).count() / 10;
    if (Result<void> r = sess->Send(probe_, *job, static_cast<uint32_t>(up)); !r) {
      Warnf("SNMP: trap falló: {}", r.error());
      sess.reset();  // the next trap opens a fresh session
    }
  }
}

void Sink::Start(const Context& ctx) {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) return;
  taskCtx_ = ctx.Child();
  task_ = std::jthread([this, c = *taskCtx_] { Run(c); });
}

void Sink::Close() {
  std::lock_guard lock(taskMu_);
  if (taskCtx_) taskCtx_->Cancel();
  if (task_.joinable()) task_.join();
}

}  // namespace sw::snmp
