/*
 * Records a stream to disk around the moment its health drops. Update receives the monitor's
 * snapshots, keeps a short history per source and starts a thread when a source leaves Receiving
 * for a worse state. That thread writes buffered data from before the fault, then live data until
 * the post-roll ends, and publishes the result by renaming it and adding a JSON description. Those
 * descriptions are the only index: List reads them afresh, and retention works from that list. mu_
 * guards the state shared by callers and recording threads, and is not held while recordings are
 * written. Update starts nothing until SetSource has supplied both Tap and Capture.
 */
#include "capture/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "mediatool/process.h"
#include "preview/packets.h"

namespace sw::capture {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A name from outside that can only mean an entry of the directory itself.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Drops three characters unseen, so the name must already be known to end in ".ts".
std::string stem(const std::string& tsName) { return tsName.substr(0, tsName.size() - 3); }

// Creates every missing directory of path with mode.
Result<void> mkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    // EEXIST is also reported when the entry is a plain file, which is why the finished path is
    // checked with stat afterwards.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Error(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error(std::strerror(ENOTDIR));
  return Ok();
}

// Writes text to path through a temporary file, mode 0600.
bool writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = mediatool::WriteAll(fd, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  // close stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  // The rename shows readers either the whole text or none; List passes over the ".tmp" name
  // because it does not end in ".json".
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

void to_json(Json& j, const Meta& m) {
  j = Json::object();
  j["file"] = m.File;
  j["source"] = m.Source;
  if (!m.Name.empty()) j["name"] = m.Name;
  j["health"] = m.Health;
  if (!m.Detail.empty()) j["detail"] = m.Detail;
  j["at"] = m.At;
  j["bytes"] = m.Bytes;
  j["seconds"] = m.Seconds;
}

// Missing keys fall back to empty or zero values. A key of the wrong type throws, and List then
// skips that description.
void from_json(const Json& j, Meta& m) {
  m.File = j.value("file", "");
  m.Source = j.value("source", "");
  m.Name = j.value("name", "");
  m.Health = j.value("health", "");
  m.Detail = j.value("detail", "");
  if (j.contains("at")) j.at("at").get_to(m.At);
  m.Bytes = j.value("bytes", int64_t{0});
  m.Seconds = j.value("seconds", 0.0);
}

uint32_t FNV1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits where char is
    // signed.
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// The stamp is in UTC, to the second. Hashing the ID gives it a fixed length and keeps any slash
// in it out of the file name.
std::string FileName(Time at, const std::string& sourceID) {
  std::time_t secs = static_cast<std::time_t>(at.Unix());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}-{:08x}.ts", stamp, FNV1a(sourceID));
}

uint64_t ErrorCount(const monitor::Snapshot& s) {
  return s.TS.CCErrors + s.TS.TEICount + s.TS.SyncLosses;
}

// Only the step out of Receiving counts, so a source going from Stalled to Down does not trigger
// again.
bool Triggers(monitor::Health prev, monitor::Health next) {
  using H = monitor::Health;
  return prev == H::Receiving && (next == H::Stalled || next == H::Degraded || next == H::Down);
}

std::span<const uint8_t> AlignedPreRoll(std::span<const uint8_t> ring) {
  std::optional<size_t> off = preview::PacketStart(ring);
  if (!off) return {};
  std::span<const uint8_t> rest = ring.subspan(*off);
  // Live data is appended straight after this, so a partial packet at the end would shift
  // everything behind it. Two whole packets after the offset are returned; one byte more and the
  // result is empty.
  if (rest.size() % preview::kPacket != 0) return {};
  return rest;
}

Capturer::Capturer(const Context& ctx, std::string dir, Duration postRoll, int maxFiles,
                   std::function<void()> onNew)
    : ctx_(ctx.Child()),
      dir_(std::move(dir)),
      postRoll_(postRoll > Duration::zero() ? postRoll : kDefaultPostRoll),
      maxFiles_(maxFiles > 0 ? maxFiles : kDefaultMaxFiles),
      onNew_(std::move(onNew)) {}

Result<std::shared_ptr<Capturer>> Capturer::New(const Context& ctx, const std::string& dir,
                                                Duration postRoll, int maxFiles,
                                                std::function<void()> onNew) {
  if (Result<void> r = mkdirAll(dir, 0700); !r) {
    return Errorf("capture: no se pudo crear {}: {}", dir, r.error());
  }
  return std::shared_ptr<Capturer>(new Capturer(ctx, dir, postRoll, maxFiles, std::move(onNew)));
}

Capturer::~Capturer() { Close(); }

// Recordings already running keep the copy of the source they were started with.
void Capturer::SetSource(Source src) {
  std::lock_guard lock(mu_);
  src_ = std::move(src);
}

void Capturer::SetLeadIn(Duration leadIn, Duration degradeAfter) {
  std::lock_guard lock(mu_);
  leadIn_ = leadIn > Duration(0) ? leadIn : kDefaultLeadIn;
  degradeAfter_ = degradeAfter;
}

// Estimates when the trouble began, starting from the snapshot's time and only ever moving back.
// Needs mu_ held, as Update does. For a source degraded at 100 s with degradeAfter_ at 10 s, the
// result is 90 s, or 85 s if a recent error episode began then.
Time Capturer::faultStart(const monitor::Snapshot& s, const seen& st) const {
  using H = monitor::Health;
  Time start = s.At;
  auto earlier = [&](Time t) {
    // An unset Time sorts before every set one, so without the IsZero test it would always win.
    if (!t.IsZero() && t.Before(start)) start = t;
  };
  if (s.Health == H::Degraded) {
    // The condition held for degradeAfter; the first error seen is earlier still when the errors
    // were counted.
    if (degradeAfter_ > Duration(0)) earlier(s.At + -degradeAfter_);
    if (!st.lastErr.IsZero() && s.At - st.lastErr <= kEpisodeGap) earlier(st.firstErr);
  } else {
    earlier(s.Transport.LastPacketAt);  // the data stopped
  }
  return start;
}

void Capturer::Close() {
  std::vector<task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The tasks are taken out under the lock but joined without it, because each recording needs
    // mu_ to finish. closed_ stops Update from adding more, and a second call finds nothing to
    // join.
    all.swap(tasks_);
  }
  ctx_.Cancel();
  for (task& t : all) t.t.join();
}

// Needs mu_ held. It joins only threads that have set done, which happens after record returns, so
// none of them can still be waiting for mu_. The join must come before the erase: destroying a
// joinable std::thread ends the program.
void Capturer::reapLocked() {
  std::erase_if(tasks_, [](task& t) {
    if (!*t.done) return false;
    t.t.join();
    return true;
  });
}

void Capturer::Update(const monitor::Snapshot& s) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = last_.try_emplace(s.SourceID);
  seen& st = it->second;
  const monitor::Health prev = st.health;
  const uint64_t errs = ErrorCount(s);
  // A source's first snapshot only sets the baseline. Later increases at most kEpisodeGap apart
  // form one episode and keep its firstErr; after a longer gap a new one begins, dated from the
  // previous snapshot.
  if (!fresh && errs > st.errs) {
    // The errors came after the previous snapshot.
    if (st.lastErr.IsZero() || s.At - st.lastErr > kEpisodeGap) st.firstErr = st.at;
    st.lastErr = s.At;
  }
  st.errs = errs;
  st.at = s.At;
  st.health = s.Health;
  reapLocked();
  // The history above is already updated, so a fault that is not recorded still counts as the
  // previous state next time.
  if (closed_ || !Triggers(prev, s.Health) || active_.contains(s.SourceID)) return;
  if (!src_.Tap || !src_.Capture) return;
  if (static_cast<int>(active_.size()) >= maxActive_) {
    skipped_++;
    if (!saturated_) {
      saturated_ = true;
      // Remembers the total before this run of skips, so the later message reports only its own:
      // going from 4 to 7 gives 3.
      skippedBefore_ = skipped_ - 1;
      Warnf(
          "captura: {} grabaciones en curso (máximo de -capture-max); las caídas de otros streams "
          "no se graban hasta que termine alguna",
          maxActive_);
    }
    return;
  }
  // Reached when a recording is about to start, so the message waits for the next fault after a
  // slot is freed.
  if (saturated_) {
    saturated_ = false;
    Warnf("captura: se graba de nuevo; {} caída(s) sin grabar", skipped_ - skippedBefore_);
  }
  // Set under the lock before the thread exists, so another Update cannot start a second recording
  // of this source; record removes it when it ends.
  active_[s.SourceID] = true;
  const Time from = faultStart(s, st) + -leadIn_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The snapshot is copied: the recording outlives this call.
  tasks_.push_back(task{std::thread([this, snap = s, src = src_, done, from] {
                          record(snap, src, from);
                          *done = true;
                        }),
                        done});
}

// Forgets only the history; a recording in progress runs on, and a later snapshot with this ID
// counts as the first.
void Capturer::RemoveSource(const std::string& id) {
  std::lock_guard lock(mu_);
  last_.erase(id);
}

void Capturer::record(const monitor::Snapshot& s, const Source& src, Time from) {
  // The tap is opened before the buffered data is read. The other way round, data arriving in
  // between would be in neither.
  std::optional<monitor::TapSubscription> tap = src.Tap(s.SourceID);
  // Every way out must pass through here, or the source would stay active, never be recorded again
  // and keep occupying one of the maxActive_ places.
  auto finish = [&] {
    if (tap) tap->Cancel();
    std::lock_guard lock(mu_);
    active_.erase(s.SourceID);
  };
  if (!tap) return finish();
  const std::string name = FileName(s.At, s.SourceID);
  const std::string finalPath = dir_ + "/" + name;
  // List looks for ".json" and Path for ".ts", so an unfinished recording is not offered under
  // this name.
  const std::string part = finalPath + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failed(part, errno);
    return finish();
  }

  int64_t written = 0;
  bool ok = true;
  std::vector<uint8_t> ring =
      src.CaptureSince ? src.CaptureSince(s.SourceID, from) : src.Capture(s.SourceID);
  std::span<const uint8_t> pre = AlignedPreRoll(ring);
  if (!pre.empty()) {
    ok = mediatool::WriteAll(fd, pre);
    if (ok) written += static_cast<int64_t>(pre.size());
  }
  // The clock starts after the pre-roll is written, so both the post-roll limit and seconds cover
  // only the live part.
  MonoTime began = MonoNow();
  MonoTime end = began + postRoll_;
  while (ok) {
    Duration left = end - MonoNow();
    if (left <= Duration::zero()) break;
    std::optional<source::Buffer> b = tap->Out->RecvFor(ctx_, left);
    if (!b) {
      // Time is up, the agent is stopping or the stream's reader ended.
      if (ctx_.Cancelled() || tap->Out->Closed()) break;
      continue;
    }
    ok = mediatool::WriteAll(fd, b->span());
    if (ok) written += static_cast<int64_t>(b->size());
  }
  // Saved at once, because the calls that follow may overwrite errno.
  int err = ok ? 0 : errno;
  double seconds = std::chrono::duration<double>(MonoNow() - began).count();
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // With nothing written the rename is not tried and the partial file is removed. That counts as a
  // failure only if an error occurred; a stream that sent nothing does not.
  if (written == 0 || ::rename(part.c_str(), finalPath.c_str()) != 0) {
    if (written > 0) err = errno;
    ::unlink(part.c_str());
    if (written > 0 || !ok) failed(finalPath, err);
    return finish();
  }
  // What the disk took before refusing is kept, but the recording counts as lost.
  if (ok) {
    stored();
  } else {
    failed(finalPath, err);
  }
  Meta m{name,           s.SourceID, s.Name,  std::string(s.Health.String()),
         s.HealthDetail, s.At,       written, seconds};
  Json j = m;
  // Written after the recording has its final name, so List does not show an entry whose file is
  // still a ".part".
  writeFile(dir_ + "/" + stem(name) + ".json", j.dump(2));
  retain();
  // Releases the source before the callback, which therefore runs without mu_ held.
  finish();
  if (onNew_) onNew_();
}

// Counts each loss but warns only at the first of a run; stored ends the run and reports how many
// were lost in it.
void Capturer::failed(const std::string& path, int err) {
  std::lock_guard lock(mu_);
  lost_++;
  if (failing_) return;
  failing_ = true;
  lostBefore_ = lost_ - 1;
  Warnf(
      "captura: no se pudo grabar {}: {}; las capturas se pierden hasta que el disco acepte "
      "escrituras",
      path, std::strerror(err));
}

void Capturer::stored() {
  std::lock_guard lock(mu_);
  if (!failing_) return;
  failing_ = false;
  Warnf("captura: las capturas vuelven a grabarse; {} perdida(s) mientras no se podía escribir",
        lost_ - lostBefore_);
}

uint64_t Capturer::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

uint64_t Capturer::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

// Takes effect at the next start; recordings beyond a lowered limit are not stopped.
void Capturer::SetMaxActive(int n) {
  std::lock_guard lock(mu_);
  maxActive_ = n > 0 ? n : kDefaultMaxActive;
}

void Capturer::retain() {
  std::vector<Meta> all = List();
  // List puts the newest first, so the entries from maxFiles_ onwards are the oldest: with a limit
  // of 20 and 23 entries, 20 to 22 go.
  for (size_t i = static_cast<size_t>(maxFiles_); i < all.size(); ++i) {
    const std::string& f = all[i].File;
    // The description names its recording; only a plain ".ts" name in this directory is removed.
    if (!plainName(f) || !endsWith(f, ".ts")) continue;
    ::unlink((dir_ + "/" + f).c_str());
    ::unlink((dir_ + "/" + stem(f) + ".json").c_str());
  }
}

std::vector<Meta> Capturer::List() const {
  std::vector<Meta> out;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!endsWith(n, ".json")) continue;
    std::ifstream f(dir_ + "/" + n);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    // With exceptions turned off, malformed text yields a discarded value, so one bad description
    // does not hide the others.
    Json j = Json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    try {
      Meta m = j.get<Meta>();
      if (!m.File.empty()) out.push_back(std::move(m));
    } catch (const std::exception&) {
    }
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const Meta& a, const Meta& b) { return a.At > b.At; });
  return out;
}

std::string Capturer::Path(const std::string& file) const {
  // An empty result means there is no such recording; Delete relies on this for its own check of
  // the name.
  if (!plainName(file) || !endsWith(file, ".ts")) return "";
  std::string p = dir_ + "/" + file;
  // A link planted in the directory would lead outside it: only regular files count.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return p;
}

bool Capturer::Delete(const std::string& file) {
  std::string p = Path(file);
  if (p.empty()) return false;
  ::unlink(p.c_str());
  ::unlink((dir_ + "/" + stem(file) + ".json").c_str());
  return true;
}

}  // namespace sw::capture
