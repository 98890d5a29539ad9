#include "ui/sinks.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace sw::ui {

Writer FDWriter(int fd) {
  struct stat st {};
  const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return [fd, file](std::string_view b, const std::stop_token& stop) {
    while (!b.empty()) {
      if (!file) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0) {
          if (errno == EINTR) continue;
          return WriteStatus::Closed;
        }
        if (r == 0) {
          if (stop.stop_requested()) return WriteStatus::Stopped;
          continue;
        }
        // A pipe whose reader left reports POLLERR; a closed descriptor POLLNVAL.
        if ((p.revents & (POLLERR | POLLNVAL)) != 0) return WriteStatus::Closed;
      }
      // A regular file takes the whole batch at once. Anything else gets at most PIPE_BUF bytes
      // once it is writable: a pipe takes them without blocking.
      const ssize_t n =
          ::write(fd, b.data(), file ? b.size() : std::min<size_t>(b.size(), PIPE_BUF));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EPIPE || errno == EBADF || errno == EINVAL) return WriteStatus::Closed;
        return WriteStatus::Failed;  // a passing failure (a full disk) loses this write only
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return WriteStatus::Ok;
  };
}

Writer StdoutWriter() { return FDWriter(STDOUT_FILENO); }

LineSink::LineSink(Writer w, Options o)
    : w_(std::move(w)),
      opts_(std::move(o)),
      wakeBytes_(std::max<size_t>(1, std::min(kWakeBytes, opts_.MaxQueuedBytes / 4))),
      thread_([this](std::stop_token st) { run(st); }) {}

LineSink::~LineSink() { Close(); }

void LineSink::Update(const monitor::Snapshot& s) {
  Line l = line(s);
  if (!l) return;
  const size_t size = l.size() + 1;  // with its newline
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (gone_ || closing_) return;
    if (bytes_ + inflight_ + size > opts_.MaxQueuedBytes) {
      dropped_++;
      return;
    }
    bytes_ += size;
    q_.push_back(std::move(l));
    // The writer is woken for the first line of a batch (unless the batch's end will) and when
    // much is queued, not for each line.
    wake = (idle_ && (!batched_ || bytes_ >= wakeBytes_)) || (lingering_ && bytes_ >= wakeBytes_);
  }
  if (wake) cv_.notify_one();
}

void LineSink::BatchEnd() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    batched_ = true;
    if (!q_.empty()) {
      kicked_ = true;
      wake = idle_ || lingering_;
    }
  }
  if (wake) cv_.notify_one();
}

void LineSink::run(const std::stop_token& stop) {
  std::vector<Line> taken;  // the lines being written, in order, from next on; empty once written
  size_t next = 0;
  std::string batch;
  std::unique_lock lock(mu_);
  auto writeNow = [&] { return bytes_ >= wakeBytes_ || closing_ || flushing_ > 0; };
  for (;;) {
    if (taken.empty()) {
      idle_ = true;
      if (batched_) {
        // Until the batch ends, much is queued, a Flush or Close; lines that no batch end
        // follows (a snapshot delivered outside the ticker) wait at most kMaxLinger.
        cv_.wait_for(lock, kMaxLinger, [&] { return kicked_ || writeNow(); });
        kicked_ = false;
        idle_ = false;
        if (q_.empty()) {
          if (closing_) break;
          continue;
        }
      } else {
        cv_.wait(lock, [&] { return !q_.empty() || closing_; });
        idle_ = false;
        if (q_.empty()) break;  // closing, everything written
        // The rest of the tick joins this write: wait while lines keep coming (a gap of Linger
        // ends the wait), for at most kMaxLinger, much queued, a Flush or Close.
        const auto until = std::chrono::steady_clock::now() + kMaxLinger;
        for (size_t seen = 0; opts_.Linger > Duration{} && seen != bytes_ && !writeNow() &&
                              std::chrono::steady_clock::now() < until;) {
          seen = bytes_;
          lingering_ = true;
          cv_.wait_for(lock, opts_.Linger, writeNow);
          lingering_ = false;
        }
      }
      // The whole queue at once: Update waits for a swap, never for the lines' copy.
      taken.swap(q_);
      inflight_ += bytes_;
      bytes_ = 0;
      writing_ = true;
    }
    const uint64_t dropped = dropped_;
    lock.unlock();
    // At most kBatchBytes in one write, in order, copied outside the lock.
    batch.clear();
    const size_t first = next;
    while (next < taken.size() &&
           (next == first || batch.size() + taken[next].size() + 1 <= kBatchBytes)) {
      taken[next++].AppendTo(batch);
      batch += '\n';
    }
    const uint64_t lines = next - first;
    if (next == taken.size()) {  // released outside the lock as well
      taken.clear();
      next = 0;
    }
    sayDrops(dropped);
    const WriteStatus st = w_(batch, stop);
    const int err = errno;
    lock.lock();
    inflight_ -= batch.size();
    if (st == WriteStatus::Failed) {
      lost_ += lines;
      if (!failing_) {
        failing_ = true;
        lostAtFailure_ = lost_ - lines;
        Warnf("salida: no se pudo escribir ({}); las líneas se pierden hasta que se pueda",
              std::strerror(err));
      }
    } else if (st == WriteStatus::Ok && failing_) {
      failing_ = false;
      Warnf("salida: se escribe de nuevo; {} línea(s) perdidas", lost_ - lostAtFailure_);
    }
    if (st == WriteStatus::Closed) {
      gone_ = true;
      q_.clear();
      bytes_ = 0;
      inflight_ = 0;
      // Still "writing" until the owner was told, so Flush and Close wait for the call.
      lock.unlock();
      if (opts_.OnClosed) opts_.OnClosed();
      lock.lock();
      writing_ = false;
      done_ = true;
      drained_.notify_all();
      return;
    }
    if (st == WriteStatus::Stopped) break;
    if (taken.empty()) {
      writing_ = false;
      if (q_.empty()) drained_.notify_all();
    }
  }
  writing_ = false;
  done_ = true;
  drained_.notify_all();
}

void LineSink::Flush() {
  std::unique_lock lock(mu_);
  flushing_++;
  cv_.notify_one();  // a lingering writer writes at once
  drained_.wait(lock, [&] { return done_ || (q_.empty() && !writing_); });
  flushing_--;
}

void LineSink::Close() {
  {
    std::unique_lock lock(mu_);
    if (closing_) return;
    closing_ = true;
    cv_.notify_all();
    drained_.wait_for(lock, opts_.Grace, [&] { return done_ || (q_.empty() && !writing_); });
  }
  thread_.request_stop();
  thread_.join();
}

uint64_t LineSink::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

uint64_t LineSink::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

// Drops are counted by Update and said here, on the writer task: once when they start, once
// when a batch goes out without new ones.
void LineSink::sayDrops(uint64_t dropped) {
  if (dropped > droppedSaid_ && !dropping_) {
    dropping_ = true;
    Warnf("salida: la salida no toma las líneas a tiempo (cola de {} KiB llena); se descartan",
          opts_.MaxQueuedBytes / 1024);
  } else if (dropped == droppedSaid_ && dropping_) {
    dropping_ = false;
    Warnf("salida: la salida vuelve a tomar las líneas; {} línea(s) descartadas en total", dropped);
  }
  droppedSaid_ = dropped;
}

void MultiSink::Update(const monitor::Snapshot& s) {
  for (const auto& m : members_) m->Update(s);
}

void MultiSink::RemoveSource(const std::string& sourceID) {
  for (const auto& m : members_) {
    if (auto* r = dynamic_cast<monitor::SinkRemover*>(m.get())) r->RemoveSource(sourceID);
  }
}

void MultiSink::PauseSource(const std::string& sourceID) {
  for (const auto& m : members_) monitor::PauseSink(m.get(), sourceID);
}

namespace {

// hours:minutes:seconds.milliseconds in local time.
std::string clockTime(Time t) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&sec, &tm);
  const int64_t ms = (t.UnixMilli() % 1000 + 1000) % 1000;
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

std::string FormatTextLine(const monitor::Snapshot& s, bool showID) {
  std::string line;
  if (showID) {
    const std::string id = config::RedactSecrets(s.SourceID);
    if (!s.Name.empty()) {
      line = s.Name + " (" + id + ") ";
    } else {
      line = id + " ";
    }
  }
  std::string health(s.Health.String());
  if (!s.HealthDetail.empty()) health += ": " + s.HealthDetail;
  const auto& tr = s.Transport;
  line += fmt::format(
      "{} [{}] {} | rx {} Mbps {} pps | ts: {} pkts, cc_err {} (~{} perdidos), null {}%",
      clockTime(s.At), health, s.Status.Detail, FormatFixed(tr.MbpsRecvRate, 2),
      FormatFixed(tr.PacketsPerSec, 0), s.TS.TotalPackets, s.TS.CCErrors, s.TS.LostEstimate,
      FormatFixed(s.TS.NullRatio * 100, 1));
  if (tr.SRT) {
    const auto& x = *tr.SRT;
    line += fmt::format(
        " | srt: rtt {}ms huecos {} sin_recuperar {} retrans {} descartes {} buf {}pkts/{}ms",
        FormatFixed(x.MsRTT, 1), x.PktRecvLoss, x.PktRecvLost, x.PktRecvRetrans, x.PktRecvDrop,
        x.PktRecvBuf, x.MsRecvBuf);
  }
  if (tr.HLS) {
    const auto& h = *tr.HLS;
    line += fmt::format(" | hls: seq {} age {} ratio {} seg {} err {}/{}", h.MediaSequence,
                        FormatDuration(Truncate(h.PlaylistAge, 100 * kMillisecond)),
                        FormatFixed(h.DownloadRatio, 2), h.SegmentsDownloaded, h.SegmentErrors,
                        h.PlaylistErrors);
  }
  // Names, URLs and details may carry control characters from the network.
  return EscapeControl(line);
}

void TextSink::NoteStreams(const std::vector<std::string>& ids) {
  std::lock_guard lock(idsMu_);
  ids_.insert(ids.begin(), ids.end());
}

void TextSink::RemoveSource(const std::string& sourceID) {
  std::lock_guard lock(idsMu_);
  ids_.erase(sourceID);
}

Line TextSink::line(const monitor::Snapshot& s) {
  bool show = showID_;
  if (!show) {
    std::lock_guard lock(idsMu_);
    if (!ids_.contains(s.SourceID)) ids_.insert(s.SourceID);
    show = ids_.size() > 1;
  }
  return Line(std::make_shared<const std::string>(FormatTextLine(s, show)));
}

Json SnapshotEnvelope(const monitor::Snapshot& s) {
  Json j = Json::object();
  j["SourceID"] = s.SourceID;
  j["Name"] = s.Name;
  j["URI"] = s.URI;
  j["At"] = s.At;
  j["Uptime"] = s.Uptime;
  j["Health"] = s.Health.value();
  j["HealthDetail"] = s.HealthDetail;
  Json status = Json::object();
  status["State"] = static_cast<int>(s.Status.State);
  status["Detail"] = s.Status.Detail;
  // The error's text travels in "status_error"; the error itself has no fields.
  status["Err"] = s.Status.Err ? Json::object() : Json(nullptr);
  j["Status"] = std::move(status);
  j["Transport"] = s.Transport;
  j["TS"] = s.TS;
  j["Taps"] = s.Taps;
  j["Audio"] = s.Audio;
  if (s.Video) j["Video"] = *s.Video;
  j["SRTUnrecovered"] = s.SRTUnrecovered;
  j["Thresholds"] = s.Thresholds;
  j["Recent"] = s.Recent;
  j["health"] = s.Health.String();
  if (s.Status.Err && !s.Status.Err->Message().empty()) {
    j["status_error"] = s.Status.Err->Message();
  }
  return j;
}

bool Line::Patch(std::shared_ptr<const std::string> base, size_t cut, size_t resume,
                 std::string_view mid) {
  if (!base || mid.size() > mid_.size() || cut > resume || resume > base->size() ||
      base->size() > UINT32_MAX) {
    return false;
  }
  base_ = std::move(base);
  cut_ = static_cast<uint32_t>(cut);
  resume_ = static_cast<uint32_t>(resume);
  midLen_ = static_cast<uint8_t>(mid.size());
  std::memcpy(mid_.data(), mid.data(), mid.size());
  patched_ = true;
  return true;
}

void Line::AppendTo(std::string& out) const {
  if (!base_) return;
  if (!patched_) {
    out += *base_;
    return;
  }
  out.append(*base_, 0, cut_);
  out.append(mid_.data(), midLen_);
  out.append(*base_, resume_, std::string::npos);
}

const std::shared_ptr<const std::string>& Line::Whole() {
  if (patched_) {
    auto whole = std::make_shared<std::string>();
    whole->reserve(size());
    AppendTo(*whole);
    base_ = std::move(whole);
    patched_ = false;
  }
  return base_;
}

Line PatchTimes(const std::shared_ptr<const std::string>& basePtr, const monitor::Snapshot& s) {
  if (!basePtr) return {};
  const std::string& base = *basePtr;
  // The envelope starts with the texts and then "At" and "Uptime": the first `"At":"` is the
  // key (a quote inside a text is escaped), and its value, an instant, holds no quote.
  static constexpr std::string_view kAt = "\"At\":", kUptime = ",\"Uptime\":";
  // The three texts before it take at least their own length (escaping only lengthens them)
  // besides their keys: {"SourceID":"…","Name":"…","URI":"…",
  // Where the times were found in this base before: nothing of it is read again.
  const uint64_t hint = s.Encoded.Base() == basePtr ? s.Encoded.BaseHint() : 0;
  size_t cut = static_cast<size_t>(hint >> 32), resume = static_cast<size_t>(hint & UINT32_MAX);
  if (hint == 0 || cut > resume || resume > base.size()) {
    const size_t before = 34 + s.SourceID.size() + s.Name.size() + s.URI.size();
    const size_t at = base.find(kAt, std::min(before, base.size()));
    if (at == std::string::npos || at + kAt.size() >= base.size() ||
        base[at + kAt.size()] != '"') {
      return {};
    }
    const size_t atEnd = base.find('"', at + kAt.size() + 1);
    if (atEnd == std::string::npos || base.compare(atEnd + 1, kUptime.size(), kUptime) != 0) {
      return {};
    }
    const size_t up = atEnd + 1 + kUptime.size();
    size_t upEnd = up;
    while (upEnd < base.size() &&
           (std::isdigit(static_cast<unsigned char>(base[upEnd])) || base[upEnd] == '-')) {
      upEnd++;
    }
    if (upEnd == up) return {};
    cut = at + kAt.size() + 1;
    resume = upEnd;
    if (s.Encoded.Base() == basePtr && resume <= UINT32_MAX) {
      s.Encoded.NoteBaseHint((static_cast<uint64_t>(cut) << 32) | resume);
    }
  }
  // From the instant's first character to the end of the uptime: <instant>","Uptime":<ns>.
  // An instant's text never needs escaping.
  char mid[kRFC3339Max + 1 + kUptime.size() + 24];
  size_t n = FormatRFC3339To(s.At, std::span<char, kRFC3339Max>(mid, kRFC3339Max));
  mid[n++] = '"';
  n += kUptime.copy(mid + n, kUptime.size());
  n += fmt::format_to_n(mid + n, 24, "{}", s.Uptime.count()).size;
  Line out;
  if (!out.Patch(basePtr, cut, resume, std::string_view(mid, n))) return {};
  return out;
}

Result<std::shared_ptr<const std::string>> MarshalSnapshot(const monitor::Snapshot& s) {
  std::optional<Error> failure;
  auto bytes = s.Encoded.Get([&]() -> std::shared_ptr<const std::string> {
    if (Line patched = PatchTimes(s.Encoded.Base(), s)) return patched.Whole();
    try {
      // Texts from the network may carry invalid UTF-8: replaced rather than failing.
      return std::make_shared<const std::string>(
          SnapshotEnvelope(s).dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
      failure = Error(e.what());
      return nullptr;
    }
  });
  if (!bytes) return failure.value_or(Error("json: encoding failed"));
  return bytes;
}

Result<Line> MarshalLine(const monitor::Snapshot& s) {
  if (auto made = s.Encoded.Peek()) return Line(std::move(made));
  if (Line patched = PatchTimes(s.Encoded.Base(), s)) return patched;
  Result<std::shared_ptr<const std::string>> b = MarshalSnapshot(s);
  if (!b) return b.error();
  return Line(std::move(*b));
}

Line JSONSink::line(const monitor::Snapshot& s) {
  Result<Line> b = MarshalLine(s);
  if (!b) return {};
  return std::move(*b);
}

}  // namespace sw::ui
