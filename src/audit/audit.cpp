/*
 * Stores audit entries as JSON lines in a current file and one rotated file, and reads them back.
 * Record shortens an entry and queues it; the thread running Run takes it out and Append writes
 * it, rotating by size, while Purge rewrites both files by age. mu_ guards the descriptor and its
 * size, and taskMu_ guards starting and stopping the thread. RefusalBudget stands apart with its
 * own lock: it writes nothing, but tells its caller whether to record a refusal and hands back the
 * summary entry.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

namespace sw::audit {

namespace fs = std::filesystem;

void to_json(Json& j, const Entry& e) {
  j = Json::object();
  j["at"] = e.at;
  j["ip"] = e.ip;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("via", e.via);
  text("user", e.user);
  text("role", e.role);
  j["action"] = e.action;
  text("method", e.method);
  text("path", e.path);
  text("target", e.target);
  if (e.items != 0) j["items"] = e.items;
  if (e.bulk) j["bulk"] = true;
  if (e.replace) j["replace"] = true;
  if (e.status != 0) j["status"] = e.status;
  if (e.count != 0) j["count"] = e.count;
  if (e.addresses != 0) j["addresses"] = e.addresses;
}

// An absent or null key leaves the member as it was, and unknown keys are ignored; a value of the
// wrong type throws.
void from_json(const Json& j, Entry& e) {
  if (!j.is_object()) throw Json::type_error::create(302, "entry is not an object", &j);
  auto text = [&](const char* k, std::string& v) {
    auto it = j.find(k);
    if (it != j.end() && !it->is_null()) v = it->get<std::string>();
  };
  if (auto it = j.find("at"); it != j.end() && !it->is_null()) e.at = it->get<Time>();
  text("ip", e.ip);
  text("via", e.via);
  text("user", e.user);
  text("role", e.role);
  text("action", e.action);
  text("method", e.method);
  text("path", e.path);
  text("target", e.target);
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) e.items = it->get<int64_t>();
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) e.status = it->get<int>();
  if (auto it = j.find("bulk"); it != j.end() && !it->is_null()) e.bulk = it->get<bool>();
  if (auto it = j.find("replace"); it != j.end() && !it->is_null()) e.replace = it->get<bool>();
  if (auto it = j.find("count"); it != j.end() && !it->is_null()) e.count = it->get<int64_t>();
  if (auto it = j.find("addresses"); it != j.end() && !it->is_null()) {
    e.addresses = it->get<int64_t>();
  }
}

namespace {

void cap(std::string& s) {
  if (s.size() <= kMaxField) return;
  // s[n] is the first byte cut off. While it is a UTF-8 continuation byte the cut moves back, so
  // no character is split: with a two-byte character at bytes 252 and 253, n goes from 253 to 252
  // and the result has 255 bytes.
  size_t n = kMaxField - 3;  // room for "…"
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  s += "\u2026";
}

}  // namespace

Entry Capped(Entry e) {
  for (std::string* f :
       {&e.ip, &e.via, &e.user, &e.role, &e.action, &e.method, &e.path, &e.target}) {
    cap(*f);
  }
  return e;
}

RefusalBudget::RefusalBudget(int perMinute, int perAddress)
    : perMinute_(perMinute), perAddress_(std::min(perAddress, perMinute)) {}

std::optional<Entry> RefusalBudget::rollLocked(Time now) {
  // A window starts with the call that finds none open, not on the clock's minute. A time before
  // its start also ends it, so a clock set back cannot freeze the budget.
  if (!window_.IsZero() && now - window_ < kMinute && !now.Before(window_)) return std::nullopt;
  std::optional<Entry> out;
  if (leftTotal_ > 0) {
    // On a tie the first address in map order is named.
    auto most = std::max_element(left_.begin(), left_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    Entry e;
    e.at = now;
    e.ip = most == left_.end() ? "" : most->first;
    e.action = "refused";
    e.status = 401;
    e.count = leftTotal_;
    // left_ stops growing at kMaxAddresses, so this figure can be lower than the real number of
    // addresses; count is not limited that way.
    e.addresses = static_cast<int64_t>(left_.size());
    out = std::move(e);
  }
  window_ = now;
  taken_ = 0;
  byAddr_.clear();
  left_.clear();
  leftTotal_ = 0;
  return out;
}

RefusalBudget::Verdict RefusalBudget::Admit(const std::string& ip, Time now) {
  std::lock_guard lk(mu_);
  Verdict v;
  v.summary = rollLocked(now);
  auto it = byAddr_.find(ip);
  int mine = it == byAddr_.end() ? 0 : it->second;
  // With the defaults, an address's eleventh refusal in a window is left out, and six addresses
  // with ten each use up the 60 for everyone else. A new address also needs room in byAddr_, which
  // bounds its memory.
  if (taken_ < perMinute_ && mine < perAddress_ &&
      (it != byAddr_.end() || byAddr_.size() < kMaxAddresses)) {
    ++taken_;
    byAddr_[ip] = mine + 1;
    v.record = true;
    return v;
  }
  ++leftTotal_;
  // Past the address cap the rest are only counted.
  if (auto l = left_.find(ip); l != left_.end()) {
    ++l->second;
  } else if (left_.size() < kMaxAddresses) {
    left_.emplace(ip, 1);
  }
  return v;
}

std::optional<Entry> RefusalBudget::Due(Time now) {
  std::lock_guard lk(mu_);
  // With nothing left out the window is not rolled here; the next Admit does it.
  if (leftTotal_ == 0) return std::nullopt;
  return rollLocked(now);
}

namespace {

std::string encodeLine(const Entry& e) {
  Json j = e;
  // Invalid UTF-8 is replaced instead of throwing, and line breaks inside strings are escaped, so
  // an entry takes exactly one line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take just part of the data; the rest goes out in the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// One line of a file: appended to out when it decodes and is not before since.
void decodeLine(std::string_view l, Time since, std::vector<Entry>& out) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return;
  Result<Json> j = ParseJson(l);
  if (!j) return;
  Entry e;
  try {
    e = j->get<Entry>();
  } catch (const std::exception&) {
    return;
  }
  if (!since.IsZero() && e.at.Before(since)) return;
  out.push_back(std::move(e));
}

}  // namespace

bool ReadFile(const std::string& path, Time since, std::vector<Entry>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Entries are gathered here first, so out is untouched when the file cannot be read completely.
  std::vector<Entry> got;
  std::string pending;
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    // Decodes the complete lines in pending. An unfinished tail stays there and is continued by
    // the next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) {
        ok = false;
        break;
      }
      decodeLine(std::string_view(pending).substr(start, nl - start), since, got);
    }
    if (!ok) break;
    pending.erase(0, start);
    // Stops a file without line breaks from being loaded whole into memory.
    if (pending.size() > kMaxLine) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return false;
  // The last line may lack its line break; if it was cut short it does not parse and is skipped.
  decodeLine(pending, since, got);
  out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  return true;
}

Log::Log(std::string path, Duration retain, int64_t maxBytes, size_t queue,
         std::function<Time()> now)
    : path_(std::move(path)),
      retain_(retain),
      maxBytes_(maxBytes),
      now_(std::move(now)),
      ch_(queue) {}

Log::~Log() {
  Close();
  std::lock_guard lk(mu_);
  closeLocked();
}

void Log::Record(Entry e) {
  e = Capped(std::move(e));
  // The time is taken in the caller's thread, so waiting in the queue does not shift it.
  if (e.at.IsZero()) e.at = now_();
  if (!ch_.TrySend(std::move(e))) dropped_.fetch_add(1);
}

void Log::Start(const Context& ctx) {
  std::lock_guard lk(taskMu_);
  // taskCtx_ stays set after Close, so a log that was started once cannot be started again.
  if (taskCtx_) return;
  taskCtx_ = ctx.Child();
  task_ = std::jthread([this, c = *taskCtx_] { Run(c); });
}

void Log::Close() {
  std::lock_guard lk(taskMu_);
  // Cancelling does not lose queued entries: Run writes them before its thread ends, and the join
  // waits for that.
  if (taskCtx_) taskCtx_->Cancel();
  if (task_.joinable()) task_.join();
}

void Log::Run(const Context& ctx) {
  Purge();
  // The monotonic clock keeps the daily interval steady when the system time is changed.
  MonoTime nextPurge = MonoNow() + kPurgeEvery;
  while (!ctx.Cancelled()) {
    Duration left = std::chrono::duration_cast<Duration>(nextPurge - MonoNow());
    // Checked before each receive, so a steady flow of entries cannot put off the purge.
    if (left <= Duration::zero()) {
      Purge();
      nextPurge = MonoNow() + kPurgeEvery;
      continue;
    }
    std::optional<Entry> e = ch_.RecvFor(ctx, left);
    if (e) Append(*e);
  }
  while (std::optional<Entry> e = ch_.TryRecv()) Append(*e);
  std::lock_guard lk(mu_);
  closeLocked();
}

bool Log::openLocked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return false;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // Starts from the existing size, so what earlier runs wrote counts towards rotation.
  size_ = st.st_size;
  return true;
}

void Log::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Log::Append(const Entry& e) {
  std::string line;
  try {
    line = encodeLine(e);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lk(mu_);
  if (!openLocked()) return;
  if (!writeAll(fd_, line)) {
    // This entry is lost, but the next Append opens the file anew.
    closeLocked();
    return;
  }
  size_ += static_cast<int64_t>(line.size());
  // Tested after the write, so a file can exceed maxBytes_ by part of its last line. The rename
  // replaces the previous ".1"; if it fails, the next Append reopens the same file with its real
  // size and tries again.
  if (size_ >= maxBytes_) {
    closeLocked();
    size_ = 0;
    std::error_code ec;
    fs::rename(path_, path_ + ".1", ec);
  }
}

void Log::Purge() {
  if (retain_ <= Duration::zero()) return;
  Time cutoff = now_().Add(-retain_);
  std::lock_guard lk(mu_);
  // The rename below puts a new file in place of the old one; a descriptor kept open would go on
  // writing to the replaced file. Holding mu_ throughout keeps an Append from landing between the
  // read and the rename.
  closeLocked();
  for (const std::string& file : {path_ + ".1", path_}) {
    std::vector<Entry> keep;
    // A file that cannot be read completely is left as it is. Otherwise the rewrite keeps just the
    // decoded entries, so damaged lines disappear too.
    if (!ReadFile(file, cutoff, keep)) continue;
    std::error_code ec;
    if (keep.empty()) {
      fs::remove(file, ec);
      continue;
    }
    // Written beside the file and renamed over it, so Query finds either the old content or the
    // complete new one.
    std::string tmp = file + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    bool ok = true;
    std::string buf;
    for (const Entry& e : keep) {
      buf += encodeLine(e);
      if (buf.size() >= 4096) {
        ok = ok && writeAll(fd, buf);
        buf.clear();
      }
    }
    ok = ok && writeAll(fd, buf);
    // A write error may surface at close, so its result counts; the descriptor is closed even
    // after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      fs::remove(tmp, ec);
      continue;
    }
    fs::rename(tmp, file, ec);
  }
  // openLocked reads the real size at the next Append.
  size_ = 0;
}

std::vector<Entry> Log::Query(Time since, int limit) const {
  std::vector<Entry> all;
  ReadFile(path_ + ".1", since, all);
  ReadFile(path_, since, all);
  // The rotated file was read first and the sort is stable, so entries with equal times keep their
  // written order until the reversal.
  std::stable_sort(all.begin(), all.end(),
                   [](const Entry& a, const Entry& b) { return a.at.Before(b.at); });
  size_t keep = static_cast<size_t>(limit <= 0 ? kDefaultLimit : limit);
  // Drops the oldest: with times 1, 2, 3 and a limit of 2, entries 2 and 3 remain and are returned
  // as 3, 2.
  if (all.size() > keep) all.erase(all.begin(), all.end() - static_cast<ptrdiff_t>(keep));
  std::reverse(all.begin(), all.end());
  return all;
}

}  // namespace sw::audit
