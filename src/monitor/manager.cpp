#include "monitor/manager.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace sw::monitor {

// ---- runner tasks ----

struct Manager::runTask {
  Context ctx;
  std::thread thread;
  // A runner without a task of its own is stopped by the cancellation of its context.
  Context::CallbackHandle stop;
  // Separate from the manager's mutex, so a runner can report its end while another thread holds
  // that one.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  explicit runTask(Context c) : ctx(std::move(c)) {}
  // The predicate is checked before sleeping, so a task that ended earlier returns at once.
  void waitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  bool isDone() {
    std::lock_guard lock(mu);
    return done;
  }
  void markDone() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    // Several threads may wait for the same task, for example Wait and Remove, so all of them are
    // woken.
    cv.notify_all();
  }
};

// Cancelling either ends RunOpened on the task's own thread or fires the OnCancel callback, and
// both ways finish in markDone. Callers release mu_ first so that a slow stop does not block the
// other streams. The thread is not joined here.
void Manager::stopAndWait(const std::shared_ptr<runTask>& t) {
  t->ctx.Cancel();
  t->waitDone();
}

// ---- Manager ----

Manager::Manager(const Context& run, std::shared_ptr<Sink> sink, SourceFactory factory,
                 Options base, monitor::Thresholds defaults, URLValidator validate)
    : ctx_(run.Child()),
      sink_(std::move(sink)),
      factory_(std::move(factory)),
      base_(std::move(base)),
      validate_(std::move(validate)),
      defaultTh_(defaults) {
  // Every stream's interval snapshots run on one shared thread.
  if (!base_.Ticker) base_.Ticker = std::make_shared<Ticker>();
}

Manager::~Manager() {
  // Cancelling comes before taking the lock: an addLocked already under way finishes and leaves
  // its task in tasks_, and any later one is refused, so the swapped list is complete.
  ctx_.Cancel();
  std::vector<std::shared_ptr<runTask>> tasks;
  std::thread retry;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    retry.swap(retry_);
  }
  // Joined without mu_, since a thread that needs the lock to finish would otherwise never end.
  if (retry.joinable()) retry.join();
  for (auto& t : tasks) {
    t->waitDone();
    if (t->thread.joinable()) t->thread.join();
  }
}

// Only records the starting values and the callback; nothing is saved or applied until
// SetSNMPConfig is called. The other controller and Init setters work the same way.
void Manager::SetSNMPController(const monitor::SNMPConfig& cfg,
                                std::function<void(const monitor::SNMPConfig&)> apply) {
  std::lock_guard lock(mu_);
  snmp_ = cfg;
  snmpApply_ = std::move(apply);
}

void Manager::SetAccessController(std::function<void(const monitor::AccessConfig&)> apply) {
  std::lock_guard lock(mu_);
  accessApply_ = std::move(apply);
}

void Manager::SetThumbController(Duration def, std::function<void(Duration)> apply) {
  std::lock_guard lock(mu_);
  thumbDefault_ = def;
  thumbApply_ = std::move(apply);
}

void Manager::InitAudioDefault(bool on) {
  std::lock_guard lock(mu_);
  defaultAudio_ = on;
  switchGen_++;
}

void Manager::InitVideoDefault(bool on) {
  std::lock_guard lock(mu_);
  defaultVideo_ = on;
  switchGen_++;
}

// A stream's own choice wins wherever the stream is listed. An unset choice falls through to the
// default, and so does an unknown URL.
bool Manager::VideoEnabled(const std::string& url) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end() && it->second.video) {
    return *it->second.video;
  }
  if (auto p = pending_.find(url); p != pending_.end() && p->second.Video) return *p->second.Video;
  return defaultVideo_;
}

void Manager::SetRelaySwitch(bool on) {
  std::lock_guard lock(mu_);
  relaySwitch_ = on;
}

void Manager::SetProblemsSwitch(bool on) {
  std::lock_guard lock(mu_);
  problemsSwitch_ = on;
}

void Manager::SetRetryPeriod(Duration d) {
  std::lock_guard lock(mu_);
  // Zero or a negative value leaves the current period in place.
  if (d.count() > 0) retryPeriod_ = d;
}

Result<void> Manager::addLocked(const StreamSpec& spec) {
  const std::string& url = spec.URL;
  if (ctx_.Cancelled()) return Error("monitor cerrándose");
  if (streams_.count(url)) return Errorf("ya se está monitoreando {}", Quote(url));
  if (paused_.count(url)) {
    return Errorf("{} ya está en la lista, con el monitoreo pausado: reanudalo en vez de agregarlo",
                  Quote(url));
  }
  Result<std::shared_ptr<source::StreamSource>> src = factory_(url);
  if (!src) return src.error();
  Context child = ctx_.Child();
  if (Result<void> r = (*src)->Open(child); !r) {
    child.Cancel();
    (void)(*src)->Close();
    return r.error();
  }
  Options o = base_;
  o.SourceID = url;
  o.URI = url;
  o.Name = spec.Name;
  o.Thresholds = spec.Thresholds ? *spec.Thresholds : defaultTh_;
  std::shared_ptr<Runner> runner = NewRunner(*src, sink_, std::move(o));

  // Reap the tasks of runners that have ended.
  std::erase_if(tasks_, [](const std::shared_ptr<runTask>& t) {
    if (!t->isDone()) return false;
    if (t->thread.joinable()) t->thread.join();
    return true;
  });
  auto task = std::make_shared<runTask>(child);
  if (runner->StartDirect()) {
    // Datagram streams need no thread: the receive pool feeds the runner and the shared ticker
    // takes its snapshots.
    task->stop = child.OnCancel([runner, t = task.get()] {
      runner->Stop();
      t->markDone();
    });
  } else {
    task->thread = std::thread([task, runner] {
      runner->RunOpened(task->ctx);
      task->markDone();
    });
  }
  tasks_.push_back(task);

  streams_[url] = managedStream{task,       spec.Name,  spec.Group, runner, spec.Thresholds,
                                spec.Audio, spec.Relay, spec.Video};
  pending_.erase(url);
  switchGen_++;  // its switches come from the stream's own entry from now on
  return Ok();
}

// Copies the optional settings as they are, so an unset one still follows the default after a
// pause and a resume. Paused is left for the caller to set.
StreamSpec Manager::specOfLocked(const std::string& url, const managedStream& ms) const {
  StreamSpec s;
  s.URL = url;
  s.Name = ms.name;
  s.Group = ms.group;
  s.Thresholds = ms.th;
  s.Audio = ms.audio;
  s.Video = ms.video;
  s.Relay = ms.relay;
  return s;
}

Result<void> Manager::Add(const std::string& url, const std::string& name) {
  std::lock_guard lock(mu_);
  StreamSpec spec;
  spec.URL = url;
  spec.Name = name;
  Result<void> r = addLocked(spec);
  // A stream that could not be opened is neither listed nor saved; the caller just gets the error.
  if (r) persistLocked();
  return r;
}

bool Manager::Remove(const std::string& url) {
  std::shared_ptr<runTask> task;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(url);
    const bool running = it != streams_.end();
    const bool known = running || pending_.count(url) || paused_.count(url);
    if (!known) return false;
    if (running) {
      task = it->second.task;
      // The stream leaves the list under the lock and is stopped after it, so other calls already
      // treat the URL as unknown during the wait.
      streams_.erase(it);
    }
    pending_.erase(url);
    paused_.erase(url);
    persistLocked();
  }
  if (task) stopAndWait(task);
  // Comes after the runner has ended, so a last snapshot cannot bring the source back in the sink.
  // Sinks without removal support are skipped.
  if (auto* r = dynamic_cast<SinkRemover*>(sink_.get())) r->RemoveSource(url);
  return true;
}

bool Manager::Rename(const std::string& url, const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end()) {
    it->second.name = name;
    // A running stream also needs its runner told; a pending one hands over its name when it
    // starts.
    it->second.runner->Rename(name);
  } else if (auto p = pending_.find(url); p != pending_.end()) {
    p->second.Name = name;
  } else {
    return false;
  }
  persistLocked();
  return true;
}

bool Manager::SetGroup(const std::string& url, const std::string& group) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end()) {
    it->second.group = group;
  } else if (auto p = pending_.find(url); p != pending_.end()) {
    p->second.Group = group;
  } else {
    return false;
  }
  persistLocked();
  return true;
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> Manager::Groups() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> groups;
  for (const auto& [url, ms] : streams_) groups[url] = ms.group;
  for (const auto& [url, spec] : pending_) groups[url] = spec.Group;
  return {groupOrder_, groups};
}

void Manager::SetGroupOrder(const std::vector<std::string>& order) {
  std::lock_guard lock(mu_);
  groupOrder_ = order;
  persistLocked();
}

std::vector<StreamSpec> Manager::List() {
  std::lock_guard lock(mu_);
  // The map merges both lists and sorts the result by URL.
  std::map<std::string, StreamSpec> all;
  for (const auto& [url, spec] : pending_) {
    StreamSpec s = spec;
    // Pending alone does not mean paused: a stream whose resume failed is pending without the
    // mark.
    s.Paused = paused_.count(url) > 0;
    all[url] = std::move(s);
  }
  for (const auto& [url, ms] : streams_) {
    StreamSpec s;
    s.URL = url;
    s.Name = ms.name;
    s.Group = ms.group;
    all[url] = std::move(s);
  }
  std::vector<StreamSpec> out;
  out.reserve(all.size());
  for (auto& [url, s] : all) out.push_back(std::move(s));
  return out;
}

// The first value tells whether the URL is in the list, the second how the resume went. Pausing a
// listed stream does not fail.
std::pair<bool, Result<void>> Manager::SetPaused(const std::string& url, bool paused) {
  if (paused) {
    std::shared_ptr<runTask> task;
    {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(url); it != streams_.end()) {
        // The spec is copied before the erase destroys its source, and it keeps the stream's own
        // settings for the resume.
        StreamSpec spec = specOfLocked(url, it->second);
        spec.Paused = true;
        task = it->second.task;
        streams_.erase(it);
        pending_[url] = std::move(spec);
        paused_.insert(url);
        persistLocked();
      } else if (auto p = pending_.find(url); p != pending_.end()) {
        // There is no runner to stop here. The mark is enough to prevent a start, because
        // addLocked refuses paused URLs.
        p->second.Paused = true;
        paused_.insert(url);
        persistLocked();
        return {true, Ok()};
      } else {
        return {false, Ok()};
      }
    }
    // The runner ends before the sink is told, so no late snapshot follows the pause.
    stopAndWait(task);
    PauseSink(sink_.get(), url);
    return {true, Ok()};
  }

  std::lock_guard lock(mu_);
  auto p = pending_.find(url);
  // Resuming a stream that already runs does nothing and succeeds; an unknown URL gives false.
  if (p == pending_.end()) return {streams_.count(url) > 0, Ok()};
  // The mark has to go before addLocked, which would refuse the URL otherwise.
  paused_.erase(url);
  p->second.Paused = false;
  Result<void> r = addLocked(p->second);
  // A failed resume stays pending and is retried.
  if (!r) startRetryLoopLocked();
  // Saved after a failure too, so the stream is remembered as wanted and not as paused.
  persistLocked();
  return {true, r};
}

// The URL is the key of every list, so a change means moving the entry to a new key. Only a paused
// stream allows that, as it has no runner or source tied to the old address.
Result<void> Manager::ChangeURL(const std::string& oldURL, const std::string& newURLRaw) {
  const std::string newURL(TrimSpace(newURLRaw));
  if (newURL.empty()) return Error("dirección vacía");
  if (validate_) {
    if (Result<void> r = validate_(newURL); !r) return r;
  }
  std::lock_guard lock(mu_);
  auto p = pending_.find(oldURL);
  if (p != pending_.end() && paused_.count(oldURL)) {
    // Has to precede the duplicate checks, which would find this same stream in pending_.
    if (newURL == oldURL) return Ok();
    if (streams_.count(newURL)) return Errorf("ya se está monitoreando {}", Quote(newURL));
    if (pending_.count(newURL)) return Errorf("{} ya está en la lista", Quote(newURL));
    // The spec is moved out first because the erase invalidates p.
    StreamSpec spec = std::move(p->second);
    pending_.erase(p);
    spec.URL = newURL;
    spec.Paused = true;
    pending_[newURL] = std::move(spec);
    paused_.erase(oldURL);
    paused_.insert(newURL);
    persistLocked();
    return Ok();
  }
  if (p != pending_.end() || streams_.count(oldURL)) {
    return Error("el stream tiene que estar pausado para cambiarle la dirección");
  }
  return Errorf("no se está monitoreando {}", Quote(oldURL));
}

// An empty entry in the map means that the stream follows the default.
std::pair<Thresholds, std::map<std::string, std::optional<Thresholds>>> Manager::Thresholds() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::optional<monitor::Thresholds>> own;
  for (const auto& [url, ms] : streams_) own[url] = ms.th;
  for (const auto& [url, spec] : pending_) own[url] = spec.Thresholds;
  return {defaultTh_, own};
}

void Manager::SetDefaultThresholds(const monitor::Thresholds& th) {
  std::lock_guard lock(mu_);
  defaultTh_ = th;
  for (auto& [url, ms] : streams_) {
    // Streams with thresholds of their own are left alone. Pending ones need no update, since
    // addLocked reads the default when they start.
    if (!ms.th) ms.runner->UpdateThresholds(th);
  }
  persistLocked();
}

bool Manager::SetStreamThresholds(const std::string& url,
                                  const std::optional<monitor::Thresholds>& th) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end()) {
    it->second.th = th;
    // Clearing a stream's own thresholds puts its runner back on the current default at once.
    it->second.runner->UpdateThresholds(th ? *th : defaultTh_);
  } else if (auto p = pending_.find(url); p != pending_.end()) {
    p->second.Thresholds = th;
  } else {
    return false;
  }
  persistLocked();
  return true;
}

std::pair<bool, std::map<std::string, std::optional<bool>>> Manager::AudioSettings() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::optional<bool>> own;
  for (const auto& [url, ms] : streams_) own[url] = ms.audio;
  for (const auto& [url, spec] : pending_) own[url] = spec.Audio;
  return {defaultAudio_, own};
}

void Manager::SetAudioDefault(bool on) {
  std::lock_guard lock(mu_);
  defaultAudio_ = on;
  switchGen_++;
  persistLocked();
}

bool Manager::SetStreamAudio(const std::string& url, std::optional<bool> on) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end()) {
    it->second.audio = on;
  } else if (auto p = pending_.find(url); p != pending_.end()) {
    p->second.Audio = on;
  } else {
    return false;
  }
  switchGen_++;
  persistLocked();
  return true;
}

bool Manager::AudioEnabled(const std::string& url) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end() && it->second.audio) {
    return *it->second.audio;
  }
  if (auto p = pending_.find(url); p != pending_.end() && p->second.Audio) return *p->second.Audio;
  return defaultAudio_;
}

std::map<std::string, std::optional<RelayConfig>> Manager::RelaySettings() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::optional<RelayConfig>> out;
  for (const auto& [url, ms] : streams_) out[url] = ms.relay;
  for (const auto& [url, spec] : pending_) out[url] = spec.Relay;
  return out;
}

bool Manager::SetStreamRelay(const std::string& url, const std::optional<RelayConfig>& r) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end()) {
    it->second.relay = r;
  } else if (auto p = pending_.find(url); p != pending_.end()) {
    p->second.Relay = r;
  } else {
    return false;
  }
  persistLocked();
  return true;
}

// Just a running stream gives an address. With the switch off, or for a pending stream, the answer
// is empty and false, although RelaySettings still lists the configuration.
std::pair<std::string, bool> Manager::StreamRelay(const std::string& url) {
  std::lock_guard lock(mu_);
  if (!relaySwitch_) return {"", false};
  auto it = streams_.find(url);
  if (it == streams_.end() || !it->second.relay) return {"", false};
  return {it->second.relay->URL, it->second.relay->Enabled};
}

std::string Manager::StreamRelayPassphrase(const std::string& url) {
  std::lock_guard lock(mu_);
  if (!relaySwitch_) return "";
  auto it = streams_.find(url);
  if (it == streams_.end() || !it->second.relay) return "";
  return it->second.relay->Passphrase;
}

bool Manager::RelayAllowed() {
  std::lock_guard lock(mu_);
  return relaySwitch_;
}
bool Manager::RelaySRTAllowed() { return RelayAllowed(); }
bool Manager::RelayAnyAllowed() { return RelayAllowed(); }

bool Manager::ProblemsAllowed() {
  std::lock_guard lock(mu_);
  return problemsSwitch_;
}

SNMPConfig Manager::SNMPConfig() {
  std::lock_guard lock(mu_);
  return snmp_;
}

void Manager::SetSNMPConfig(const monitor::SNMPConfig& cfg) {
  std::function<void(const monitor::SNMPConfig&)> apply;
  {
    std::lock_guard lock(mu_);
    snmp_ = cfg;
    persistLocked();
    // The callback is copied under the lock and called after its release, so it may call the
    // manager again without a deadlock.
    apply = snmpApply_;
  }
  if (apply) apply(cfg);
}

AccessConfig Manager::AccessConfig() {
  std::lock_guard lock(mu_);
  return access_;
}

void Manager::SetAccessConfig(const monitor::AccessConfig& cfg) {
  std::function<void(const monitor::AccessConfig&)> apply;
  {
    std::lock_guard lock(mu_);
    access_ = cfg;
    persistLocked();
    apply = accessApply_;
  }
  if (apply) apply(cfg);
}

Manager::ThumbStatus Manager::ThumbIntervalStatus() {
  std::lock_guard lock(mu_);
  if (thumbOverride_) return {*thumbOverride_, thumbDefault_, "override"};
  return {thumbDefault_, thumbDefault_, "flag"};
}

Result<void> Manager::SetThumbInterval(std::optional<Duration> d) {
  // Both limits are themselves accepted, and a refused value changes nothing. An empty d passes,
  // removes the override and brings the default back.
  if (d && (*d < kThumbMin || *d > kThumbMax)) {
    return Errorf("la cadencia del mosaico debe estar entre {} y {} (se pidió {})",
                  FormatDuration(kThumbMin), FormatDuration(kThumbMax), FormatDuration(*d));
  }
  std::function<void(Duration)> apply;
  Duration effective{};
  {
    std::lock_guard lock(mu_);
    thumbOverride_ = d;
    persistLocked();
    apply = thumbApply_;
    // Computed under the lock, so the callback gets the interval that matches what was just saved.
    effective = thumbOverride_ ? *thumbOverride_ : thumbDefault_;
  }
  if (apply) apply(effective);
  return Ok();
}

std::vector<uint8_t> Manager::Capture(const std::string& url) {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(url);
    if (it == streams_.end()) return {};
    // The shared pointer keeps the runner alive if the stream is removed during the copy.
    runner = it->second.runner;
  }
  // The ring's copy is made without holding the manager's lock.
  return runner->Capture();
}

std::vector<uint8_t> Manager::CaptureSince(const std::string& url, Time from) {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(url);
    if (it == streams_.end()) return {};
    runner = it->second.runner;
  }
  return runner->CaptureSince(from);
}

std::optional<TapSubscription> Manager::Tap(const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(url);
  // Not running, whether unknown or pending, gives nullopt, as in Direct.
  if (it == streams_.end()) return std::nullopt;
  return it->second.runner->Tap();
}

std::optional<std::function<void()>> Manager::Direct(const std::string& url,
                                                     std::shared_ptr<DirectTap> d) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(url);
  if (it == streams_.end()) return std::nullopt;
  return it->second.runner->Direct(std::move(d));
}

// Waits for the streams that are running at the time of the call, without stopping them; those
// added later are not waited for.
void Manager::Wait() {
  std::vector<std::shared_ptr<runTask>> tasks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [url, ms] : streams_) tasks.push_back(ms.task);
  }
  for (const auto& t : tasks) t->waitDone();
}

}  // namespace sw::monitor
