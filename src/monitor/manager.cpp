#include "monitor/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"

namespace sw::monitor {

// ---- JSON records ----

namespace {

template <class T>
void readIfPresent(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    throw Json::type_error::create(302, std::string(what) + " must be an object", &j);
  }
}

}  // namespace

void to_json(Json& j, const RelayConfig& r) {
  j = Json::object();
  j["url"] = r.URL;
  j["enabled"] = r.Enabled;
  if (!r.Passphrase.empty()) j["passphrase"] = r.Passphrase;
}

void from_json(const Json& j, RelayConfig& r) {
  requireObject(j, "relay");
  r = RelayConfig{};
  readIfPresent(j, "url", r.URL);
  readIfPresent(j, "enabled", r.Enabled);
  readIfPresent(j, "passphrase", r.Passphrase);
}

void to_json(Json& j, const SNMPConfig& c) {
  j = Json::object();
  j["enabled"] = c.Enabled;
  j["target"] = c.Target;
  j["community"] = c.Community;
  j["alarm_on"] = c.AlarmOn;
}

void from_json(const Json& j, SNMPConfig& c) {
  requireObject(j, "snmp");
  c = SNMPConfig{};
  readIfPresent(j, "enabled", c.Enabled);
  readIfPresent(j, "target", c.Target);
  readIfPresent(j, "community", c.Community);
  readIfPresent(j, "alarm_on", c.AlarmOn);
}

void to_json(Json& j, const AccessConfig& c) {
  j = Json::object();
  j["viewer_enabled"] = c.ViewerEnabled;
  j["viewer_user"] = c.ViewerUser;
  j["viewer_hash"] = c.ViewerHash;
  if (!c.AdminHash.empty()) j["admin_hash"] = c.AdminHash;
}

void from_json(const Json& j, AccessConfig& c) {
  requireObject(j, "access");
  c = AccessConfig{};
  readIfPresent(j, "viewer_enabled", c.ViewerEnabled);
  readIfPresent(j, "viewer_user", c.ViewerUser);
  readIfPresent(j, "viewer_hash", c.ViewerHash);
  readIfPresent(j, "admin_hash", c.AdminHash);
}

void to_json(Json& j, const StreamSpec& s) {
  j = Json::object();
  j["url"] = s.URL;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Group.empty()) j["group"] = s.Group;
  if (s.Thresholds) j["thresholds"] = *s.Thresholds;
  if (s.Audio) j["audio"] = *s.Audio;
  if (s.Video) j["video"] = *s.Video;
  if (s.Relay) j["relay"] = *s.Relay;
  if (s.Paused) j["paused"] = true;
}

void from_json(const Json& j, StreamSpec& s) {
  requireObject(j, "stream");
  s = StreamSpec{};
  readIfPresent(j, "url", s.URL);
  readIfPresent(j, "name", s.Name);
  readIfPresent(j, "group", s.Group);
  readIfPresent(j, "thresholds", s.Thresholds);
  readIfPresent(j, "audio", s.Audio);
  readIfPresent(j, "video", s.Video);
  readIfPresent(j, "relay", s.Relay);
  readIfPresent(j, "paused", s.Paused);
}

// ---- state file ----

namespace {

// The state file as read; absent keys stay unset.
struct stateFile {
  std::optional<std::vector<StreamSpec>> streams;
  std::optional<monitor::Thresholds> defaultTh;
  std::optional<monitor::SNMPConfig> snmp;
  std::optional<bool> audioDefault;
  std::optional<monitor::AccessConfig> access;
  std::vector<std::string> groupOrder;
  std::optional<int64_t> thumbSec;
};

// A stored number of seconds, held within int64 whatever the file says (a huge or fractional
// value must not overflow on its way to a duration).
int64_t savedSeconds(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = v.get<double>();  // throws for a non-number, like any other bad value
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Whole seconds in the duration notation, also beyond what a Duration holds.
std::string secondsText(int64_t sec) {
  constexpr int64_t kMaxDurationSec = INT64_MAX / 1'000'000'000;
  if (sec > -kMaxDurationSec && sec < kMaxDurationSec) return FormatDuration(sec * kSecond);
  const uint64_t a = sec < 0 ? 0 - static_cast<uint64_t>(sec) : static_cast<uint64_t>(sec);
  return fmt::format("{}{}h{}m{}s", sec < 0 ? "-" : "", a / 3600, a % 3600 / 60, a % 60);
}

Result<stateFile> decodeState(const std::string& text) {
  // One stray byte must not cost every stream: invalid UTF-8 is read as U+FFFD.
  Result<Json> parsed = ParseJson(ToValidUTF8(text));
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  stateFile st;
  if (j.is_null()) return st;
  try {
    requireObject(j, "state");
    readIfPresent(j, "streams", st.streams);
    readIfPresent(j, "default_thresholds", st.defaultTh);
    readIfPresent(j, "snmp", st.snmp);
    readIfPresent(j, "audio_default", st.audioDefault);
    readIfPresent(j, "access", st.access);
    readIfPresent(j, "group_order", st.groupOrder);
    if (auto it = j.find("thumb_interval_sec"); it != j.end() && !it->is_null()) {
      st.thumbSec = savedSeconds(*it);
    }
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return st;
}

std::string errText(int err) {
  char buf[256];
  std::string msg = strerror_r(err, buf, sizeof buf);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// OS error texts in the usual form: "open /x/streams.json: permission denied".
Error osError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, errText(err));
}

struct readOutcome {
  bool notExist = false;
  bool notRegular = false;  // a directory, FIFO, device...: never read nor renamed
  Result<std::string> data = std::string();
};

// Reads a regular file. Anything else is refused without reading it (a FIFO would block the
// open or the read forever).
readOutcome readFile(const std::string& path) {
  readOutcome out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.notExist = true;
      return out;
    }
    out.data = osError("open", path, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.notRegular = true;
    out.data = Errorf("{} no es un archivo regular", path);
    return out;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.data = osError("read", path, errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.data = std::move(text);
  return out;
}

// Replaces path with bytes: a new temporary file of mode 0600 beside it, created exclusively
// under a unique name (a link planted there is never followed), synced, renamed over path, and
// the directory synced so the rename survives a power cut. The old file stays intact until the
// rename.
Result<void> replaceFile0600(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", path + ".tmp", errno);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(osError("sync", tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return osError("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errorf("rename {} {}: {}", tmp, path, errText(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<void> mkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", cur, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", dir, ENOTDIR);
  return Ok();
}

}  // namespace

Result<void> CheckStatePath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Ok();  // absent: created on the first change
  if (!S_ISREG(st.st_mode)) return Errorf("-state {}: no es un archivo regular", path);
  return Ok();
}

// ---- runner tasks ----

struct Manager::runTask {
  Context ctx;
  std::thread thread;
  // A runner without a task of its own is stopped by the cancellation of its context.
  Context::CallbackHandle stop;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  explicit runTask(Context c) : ctx(std::move(c)) {}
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
    cv.notify_all();
  }
};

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
  ctx_.Cancel();
  std::vector<std::shared_ptr<runTask>> tasks;
  std::thread retry;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    retry.swap(retry_);
  }
  if (retry.joinable()) retry.join();
  for (auto& t : tasks) {
    t->waitDone();
    if (t->thread.joinable()) t->thread.join();
  }
}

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
}

void Manager::InitVideoDefault(bool on) {
  std::lock_guard lock(mu_);
  defaultVideo_ = on;
}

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
  return Ok();
}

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

void Manager::persistLocked() {
  if (statePath_.empty()) return;
  std::map<std::string, StreamSpec> all = pending_;
  for (const auto& [url, ms] : streams_) all[url] = specOfLocked(url, ms);

  Json j = Json::object();
  if (all.empty()) {
    j["streams"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& [url, spec] : all) list.push_back(spec);
    j["streams"] = std::move(list);
  }
  j["default_thresholds"] = defaultTh_;
  j["snmp"] = snmp_;
  j["audio_default"] = defaultAudio_;
  if (access_.IsSet()) j["access"] = access_;
  if (!groupOrder_.empty()) j["group_order"] = groupOrder_;
  if (thumbOverride_) {
    j["thumb_interval_sec"] =
        std::chrono::duration_cast<std::chrono::seconds>(*thumbOverride_).count();
  }

  // Removing every stream must never lose the last non-empty list.
  if (all.empty()) {
    readOutcome cur = readFile(statePath_);
    if (!cur.notExist && cur.data) {
      Result<stateFile> st = decodeState(*cur.data);
      if (st && st->streams && !st->streams->empty()) {
        (void)replaceFile0600(statePath_ + ".bak", *cur.data);
      }
    }
  }

  std::string bytes;
  try {
    bytes = j.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return;
  }

  const std::string dir = std::filesystem::path(statePath_).parent_path().string();
  if (Result<void> r = mkdirAll(dir); !r) {
    Warnf("no se pudo crear el directorio de estado: {}", r.error());
    return;
  }
  if (Result<void> r = replaceFile0600(statePath_, bytes); !r) {
    Warnf("no se pudo guardar el estado: {}", r.error());
  }
}

Result<void> Manager::Add(const std::string& url, const std::string& name) {
  std::lock_guard lock(mu_);
  StreamSpec spec;
  spec.URL = url;
  spec.Name = name;
  Result<void> r = addLocked(spec);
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
      streams_.erase(it);
    }
    pending_.erase(url);
    paused_.erase(url);
    persistLocked();
  }
  if (task) stopAndWait(task);
  if (auto* r = dynamic_cast<SinkRemover*>(sink_.get())) r->RemoveSource(url);
  return true;
}

bool Manager::Rename(const std::string& url, const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end()) {
    it->second.name = name;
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
  std::map<std::string, StreamSpec> all;
  for (const auto& [url, spec] : pending_) {
    StreamSpec s = spec;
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

std::pair<bool, Result<void>> Manager::SetPaused(const std::string& url, bool paused) {
  if (paused) {
    std::shared_ptr<runTask> task;
    {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(url); it != streams_.end()) {
        StreamSpec spec = specOfLocked(url, it->second);
        spec.Paused = true;
        task = it->second.task;
        streams_.erase(it);
        pending_[url] = std::move(spec);
        paused_.insert(url);
        persistLocked();
      } else if (auto p = pending_.find(url); p != pending_.end()) {
        p->second.Paused = true;
        paused_.insert(url);
        persistLocked();
        return {true, Ok()};
      } else {
        return {false, Ok()};
      }
    }
    stopAndWait(task);
    PauseSink(sink_.get(), url);
    return {true, Ok()};
  }

  std::lock_guard lock(mu_);
  auto p = pending_.find(url);
  if (p == pending_.end()) return {streams_.count(url) > 0, Ok()};
  paused_.erase(url);
  p->second.Paused = false;
  Result<void> r = addLocked(p->second);
  // A failed resume stays pending and is retried.
  if (!r) startRetryLoopLocked();
  persistLocked();
  return {true, r};
}

Result<void> Manager::ChangeURL(const std::string& oldURL, const std::string& newURLRaw) {
  const std::string newURL(TrimSpace(newURLRaw));
  if (newURL.empty()) return Error("dirección vacía");
  if (validate_) {
    if (Result<void> r = validate_(newURL); !r) return r;
  }
  std::lock_guard lock(mu_);
  auto p = pending_.find(oldURL);
  if (p != pending_.end() && paused_.count(oldURL)) {
    if (newURL == oldURL) return Ok();
    if (streams_.count(newURL)) return Errorf("ya se está monitoreando {}", Quote(newURL));
    if (pending_.count(newURL)) return Errorf("{} ya está en la lista", Quote(newURL));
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
    if (!ms.th) ms.runner->UpdateThresholds(th);
  }
  persistLocked();
}

bool Manager::SetStreamThresholds(const std::string& url,
                                  const std::optional<monitor::Thresholds>& th) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(url); it != streams_.end()) {
    it->second.th = th;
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

void Manager::Wait() {
  std::vector<std::shared_ptr<runTask>> tasks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [url, ms] : streams_) tasks.push_back(ms.task);
  }
  for (const auto& t : tasks) t->waitDone();
}

void Manager::startRetryLoopLocked() {
  if (retry_.joinable()) return;
  retry_ = std::thread([this] { retryLoop(); });
}

void Manager::retryLoop() {
  for (;;) {
    Duration period;
    {
      std::lock_guard lock(mu_);
      period = retryPeriod_;
    }
    if (!ctx_.SleepFor(period)) return;
    std::lock_guard lock(mu_);
    std::vector<StreamSpec> due;
    for (const auto& [url, spec] : pending_) {
      if (!paused_.count(url)) due.push_back(spec);
    }
    bool any = false;
    for (const auto& spec : due) {
      if (addLocked(spec)) any = true;
    }
    if (any) persistLocked();
  }
}

std::vector<std::string> Manager::EnablePersistence(const std::string& path) {
  std::vector<std::string> warnings;
  std::vector<std::shared_ptr<runTask>> toStop;
  std::vector<std::string> stoppedURLs;
  std::function<void()> applies;
  {
    std::lock_guard lock(mu_);
    statePath_ = path;
    readOutcome rd = readFile(path);
    Result<stateFile> st = stateFile{};
    bool unusable = false;
    if (rd.notRegular) {
      // Never read, renamed or written over: a mistyped -state must not move a directory.
      warnings.push_back(fmt::format("estado {} ilegible: {}", path, rd.data.error()));
      warnings.push_back("el estado no se guarda en esta ejecución");
      statePath_.clear();
      startRetryLoopLocked();
      return warnings;
    }
    if (!rd.notExist) {
      if (!rd.data) {
        warnings.push_back(fmt::format("estado {} ilegible: {}", path, rd.data.error()));
        unusable = true;
      } else {
        st = decodeState(*rd.data);
        if (!st) {
          warnings.push_back(fmt::format("estado {} corrupto: {}", path, st.error()));
          unusable = true;
        } else if (ToValidUTF8(*rd.data) != *rd.data) {
          warnings.push_back(
              fmt::format("estado {}: bytes UTF-8 inválidos reemplazados por U+FFFD", path));
        }
      }
    }
    if (unusable) {
      if (::rename(path.c_str(), (path + ".corrupt").c_str()) == 0) {
        warnings.push_back(fmt::format(
            "estado ilegible preservado en {}.corrupt; la sonda arranca sin streams (recuperación "
            "manual)",
            path));
      }
      startRetryLoopLocked();
      return warnings;
    }

    std::vector<std::function<void()>> calls;
    if (st->defaultTh) {
      defaultTh_ = *st->defaultTh;
      for (auto& [url, ms] : streams_) {
        if (!ms.th) ms.runner->UpdateThresholds(defaultTh_);
      }
    }
    if (st->audioDefault) defaultAudio_ = *st->audioDefault;
    if (st->snmp) {
      snmp_ = *st->snmp;
      if (snmpApply_) calls.push_back([f = snmpApply_, c = snmp_] { f(c); });
    }
    if (st->thumbSec) {
      const int64_t sec = *st->thumbSec;
      if (sec < kThumbMin / kSecond || sec > kThumbMax / kSecond) {
        warnings.push_back(
            fmt::format("cadencia del mosaico guardada fuera de rango ({}); se usa la del flag",
                        secondsText(sec)));
      } else {
        const Duration d = sec * kSecond;
        thumbOverride_ = d;
        if (thumbApply_) calls.push_back([f = thumbApply_, d] { f(d); });
      }
    }
    if (st->access) {
      access_ = *st->access;
      if (accessApply_) calls.push_back([f = accessApply_, c = access_] { f(c); });
    }
    groupOrder_ = st->groupOrder;

    std::set<std::string> seen;
    for (const StreamSpec& spec : st->streams.value_or(std::vector<StreamSpec>{})) {
      if (spec.URL.empty()) continue;
      // A stream listed twice keeps its first entry (with its paused flag).
      if (!seen.insert(spec.URL).second) {
        warnings.push_back(fmt::format("stream {} repetido en el estado: se usa la primera entrada",
                                       Quote(spec.URL)));
        continue;
      }
      if (auto it = streams_.find(spec.URL); it != streams_.end()) {
        managedStream& ms = it->second;
        if (ms.name.empty() && !spec.Name.empty()) {
          ms.name = spec.Name;
          ms.runner->Rename(spec.Name);
        }
        ms.group = spec.Group;
        ms.th = spec.Thresholds;
        ms.audio = spec.Audio;
        ms.video = spec.Video;
        ms.relay = spec.Relay;
        if (spec.Thresholds) ms.runner->UpdateThresholds(*spec.Thresholds);
        if (spec.Paused) {
          StreamSpec p = specOfLocked(spec.URL, ms);
          p.Paused = true;
          toStop.push_back(ms.task);
          stoppedURLs.push_back(spec.URL);
          streams_.erase(it);
          pending_[spec.URL] = std::move(p);
          paused_.insert(spec.URL);
        }
      } else if (spec.Paused) {
        pending_[spec.URL] = spec;
        paused_.insert(spec.URL);
      } else if (Result<void> r = addLocked(spec); !r) {
        warnings.push_back(
            fmt::format("stream {} del estado no pudo abrirse (se reintenta cada {}): {}",
                        Quote(spec.URL), FormatDuration(retryPeriod_), r.error()));
        pending_[spec.URL] = spec;
      }
    }
    persistLocked();
    startRetryLoopLocked();
    applies = [calls = std::move(calls)] {
      for (const auto& c : calls) c();
    };
  }
  for (size_t i = 0; i < toStop.size(); i++) {
    stopAndWait(toStop[i]);
    PauseSink(sink_.get(), stoppedURLs[i]);
  }
  if (applies) applies();
  return warnings;
}

}  // namespace sw::monitor
