#include "preview/preview.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>

#include "base/text.h"
#include "mediatool/process.h"
#include "preview/packets.h"

namespace sw::preview {

namespace {

const Error kBusy("vista en vivo ocupada");
const char* const kUnavailable = "vista en vivo no disponible";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A packet flagged as a random access point: adaptation field present and not empty, with its
// random_access_indicator set.
bool randomAccess(const uint8_t* p) {
  uint8_t afc = (p[3] >> 4) & 0x3;
  return (afc == 2 || afc == 3) && p[4] != 0 && (p[5] & 0x40) != 0;
}

uint16_t pidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

// Whole packets from the first packet start; empty when there is none.
std::span<const uint8_t> aligned(std::span<const uint8_t> data) {
  std::optional<size_t> off = PacketStart(data);
  if (!off) return {};
  std::span<const uint8_t> d = data.subspan(*off);
  return d.first(d.size() - d.size() % kPacket);
}

// Visits the packets of d, resynchronising past anything that does not start with a sync byte.
// fn returns false to stop.
template <class Fn>
void walk(std::span<const uint8_t> d, Fn fn) {
  size_t pos = 0;
  while (pos + kPacket <= d.size()) {
    if (d[pos] == kSync) {
      if (!fn(pos)) return;
      pos += kPacket;
      continue;
    }
    std::optional<size_t> next;
    for (size_t o = pos; o + 2 * kPacket < d.size(); ++o) {
      if (d[o] == kSync && d[o + kPacket] == kSync && d[o + 2 * kPacket] == kSync) {
        next = o;
        break;
      }
    }
    if (!next) return;
    pos = *next;
  }
}

// The first line with text in a tool's standard error.
std::string firstLine(std::string_view text) {
  for (std::string_view l : lines(text)) {
    if (std::string_view t = trim(l); !t.empty()) return std::string(t);
  }
  return "";
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

const std::vector<Encoder>& Encoders() {
  static const std::vector<Encoder> kTable = {
      {"rkmpp", "h264_rkmpp", {}, "", {"-b:v", "4M"}},
      {"v4l2m2m", "h264_v4l2m2m", {}, "", {"-b:v", "4M"}},
      {"vaapi",
       "h264_vaapi",
       {"-vaapi_device", "/dev/dri/renderD128"},
       ",format=nv12,hwupload",
       {"-b:v", "4M"}},
      {"qsv",
       "h264_qsv",
       {"-init_hw_device", "qsv=hw", "-filter_hw_device", "hw"},
       ",format=nv12,hwupload=extra_hw_frames=16",
       {"-b:v", "4M"}},
      {"nvenc", "h264_nvenc", {}, "", {"-preset", "p4", "-b:v", "4M"}},
      {"amf", "h264_amf", {}, "", {"-b:v", "4M"}},
      {"videotoolbox", "h264_videotoolbox", {}, "", {"-b:v", "4M"}},
  };
  return kTable;
}

std::string NormalizeKey(std::string_view v) {
  std::string k(trim(v));
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (k.starts_with("h264_")) k.erase(0, 5);
  return k;
}

std::set<std::string> ParseEncoders(std::string_view text) {
  std::set<std::string> out;
  for (std::string_view l : lines(text)) {
    std::vector<std::string_view> f = fields(l);
    if (f.size() >= 2 && f[0].size() == 6 && f[0][0] == 'V') out.emplace(f[1]);
  }
  return out;
}

Result<std::set<std::string>> ListEncoders(const Context& ctx, const std::string& ffmpeg) {
  Result<mediatool::Outcome> r = mediatool::Run(
      ctx, mediatool::Command{ffmpeg, {"-hide_banner", "-encoders"}}, {}, kListLimit, 4 << 20);
  if (!r) return r.error();
  if (r->Status != 0) {
    std::string why = firstLine(r->StderrTail);
    return Error(why.empty() ? fmt::format("exit status {}", r->Status) : why);
  }
  return ParseEncoders(r->Stdout);
}

Result<void> SmokeTest(const Context& ctx, const std::string& ffmpeg, const Encoder& enc) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), enc.InitHW.begin(), enc.InitHW.end());
  for (const char* a : {"-f", "lavfi", "-i", "color=black:s=320x240:r=5:d=0.2", "-vf"}) {
    args.emplace_back(a);
  }
  args.push_back("scale=-2:240" + enc.VFSuffix);
  args.insert(args.end(), {"-c:v", enc.Name});
  args.insert(args.end(), enc.EncArgs.begin(), enc.EncArgs.end());
  args.insert(args.end(), {"-f", "null", "-"});
  Result<mediatool::Outcome> r =
      mediatool::Run(ctx, mediatool::Command{ffmpeg, std::move(args)}, {}, kSmokeLimit, 1 << 16);
  if (!r) return r.error();
  if (r->Status == 0) return Ok();
  std::string why = firstLine(r->StderrTail);
  return Error(why.empty() ? fmt::format("exit status {}", r->Status) : why);
}

Probe ToolProbe(const std::string& ffmpeg) {
  return Probe{[ffmpeg] { return ListEncoders(Context::Background(), ffmpeg); },
               [ffmpeg](const Encoder& e) { return SmokeTest(Context::Background(), ffmpeg, e); }};
}

std::pair<std::string, Encoder> ResolveEncoder(const std::string& ffmpeg,
                                               const std::string& hwenc) {
  return ResolveEncoder(ffmpeg, hwenc, ToolProbe(ffmpeg));
}

std::pair<std::string, Encoder> ResolveEncoder(const std::string& ffmpeg, const std::string& hwenc,
                                               const Probe& probe) {
  const Encoder software;
  if (ffmpeg.empty()) return {"", software};
  const std::string k = NormalizeKey(hwenc);
  for (const char* off : {"", "off", "none", "x264", "libx264", "software"}) {
    if (k == off) return {"", software};
  }
  if (k == "auto") {
    Result<std::set<std::string>> listed = probe.List();
    if (!listed) {
      return {fmt::format("no se pudo listar los encoders de ffmpeg ({}); vista en vivo con "
                          "software",
                          listed.error().Message()),
              software};
    }
    for (const Encoder& e : Encoders()) {
      if (listed->contains(e.Name) && probe.Smoke(e)) {
        return {
            fmt::format("vista en vivo: transcode por HW {} ({}), autodetectado", e.Key, e.Name),
            e};
      }
    }
    return {"vista en vivo: sin encoder por HW disponible; transcode por software (libx264)",
            software};
  }
  auto it = std::find_if(Encoders().begin(), Encoders().end(),
                         [&](const Encoder& e) { return e.Key == k; });
  if (it == Encoders().end()) {
    std::vector<std::string> keys;
    for (const Encoder& e : Encoders()) keys.push_back(e.Key);
    std::sort(keys.begin(), keys.end());
    return {fmt::format("encoder {} desconocido; opciones: {}. Usando software (libx264)",
                        Quote(hwenc), fmt::join(keys, ", ")),
            software};
  }
  Result<std::set<std::string>> listed = probe.List();
  if (!listed) {
    return {fmt::format("no se pudo listar los encoders de ffmpeg ({}); usando software",
                        listed.error().Message()),
            software};
  }
  if (!listed->contains(it->Name)) {
    return {fmt::format("el encoder {} (para -hwenc {}) no está compilado en este ffmpeg; usando "
                        "software (libx264)",
                        it->Name, hwenc),
            software};
  }
  if (Result<void> smoke = probe.Smoke(*it); !smoke) {
    return {fmt::format("el encoder {} no funcionó en este equipo ({}); usando software (libx264)",
                        it->Name, smoke.error().Message()),
            software};
  }
  return {fmt::format("vista en vivo: transcode por HW {} ({})", it->Key, it->Name), *it};
}

size_t ProbeSize(size_t backlog) { return std::clamp<size_t>(backlog, 32 * 1024, 1000 * 1000); }

std::vector<std::string> Args(bool transcode, const Encoder& enc, size_t backlog) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  if (transcode && !enc.Software()) a.insert(a.end(), enc.InitHW.begin(), enc.InitHW.end());
  // The backlog begins with a key frame and holds the tables: analysing it is enough, and
  // waiting for more would hold the first fragment back by seconds at low rates.
  const std::string probe = backlog > 0 ? std::to_string(ProbeSize(backlog)) : "1M";
  a.insert(a.end(), {"-probesize", probe, "-analyzeduration", "1M", "-fflags", "+genpts", "-f",
                     "mpegts", "-i", "pipe:0"});
  if (!transcode) {
    a.insert(a.end(), {"-c:v", "copy"});
  } else {
    a.insert(a.end(), {"-vf", "yadif=deint=interlaced,scale=-2:min(720\\,ih)" + enc.VFSuffix,
                       "-fps_mode", "cfr"});
    if (enc.Software()) {
      a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast"});
    } else {
      a.insert(a.end(), {"-c:v", enc.Name});
      a.insert(a.end(), enc.EncArgs.begin(), enc.EncArgs.end());
    }
  }
  a.insert(a.end(), {"-af", "aresample=async=1", "-c:a", "aac", "-b:a", "128k", "-movflags",
                     "frag_keyframe+empty_moov+default_base_moof+omit_tfhd_offset",
                     "-frag_duration", "400000", "-f", "mp4", "pipe:1"});
  return a;
}

std::span<const uint8_t> FromRAI(std::span<const uint8_t> data, bool last) {
  std::span<const uint8_t> d = aligned(data);
  if (d.empty()) return {};
  std::array<uint32_t, 8192> count{};
  int dominant = -1;
  for (size_t o = 0; o + kPacket <= d.size(); o += kPacket) {
    uint16_t pid = pidOf(&d[o]);
    if (pid <= 31 || pid == 8191) continue;
    ++count[pid];
    if (dominant < 0 || count[pid] > count[dominant] ||
        (count[pid] == count[dominant] && pid < dominant)) {
      dominant = pid;
    }
  }
  if (dominant < 0) return {};
  std::optional<size_t> match;
  walk(d, [&](size_t pos) {
    const uint8_t* p = &d[pos];
    if (pidOf(p) == dominant && (p[1] & 0x40) != 0 && randomAccess(p)) {
      match = pos;
      return last;
    }
    return true;
  });
  if (!match) return {};
  return d.subspan(*match);
}

bool HasAnyRAI(std::span<const uint8_t> data) {
  std::span<const uint8_t> d = aligned(data);
  bool found = false;
  walk(d, [&](size_t pos) {
    found = randomAccess(&d[pos]);
    return !found;
  });
  return found;
}

std::optional<std::vector<uint8_t>> RAIWait::Add(std::span<const uint8_t> chunk, MonoTime now) {
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
  if (buf_.size() >= lastTry_ + kTryEvery) {
    std::span<const uint8_t> cut = FromRAI(buf_, false);
    if (!cut.empty()) return std::vector<uint8_t>(cut.begin(), cut.end());
    if (buf_.size() > kKeep) buf_.erase(buf_.begin(), buf_.end() - kKeep);
    lastTry_ = buf_.size();
  }
  return Tick(now);
}

std::optional<std::vector<uint8_t>> RAIWait::Tick(MonoTime now) {
  if (now - start_ >= kLong) return std::move(buf_);
  if (!shortDone_ && now - start_ >= kShort) {
    shortDone_ = true;
    // A stream that flags no random access point at all starts with whatever arrived.
    if (!HasAnyRAI(buf_)) return std::move(buf_);
  }
  return std::nullopt;
}

MonoTime RAIWait::Next() const { return start_ + (shortDone_ ? kLong : kShort); }

void ErrTail::Write(std::string_view b) {
  std::lock_guard lock(mu_);
  buf_.append(b);
  if (buf_.size() > kMax) buf_.erase(0, buf_.size() - kMax);
}

void ErrTail::Finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void ErrTail::WaitFinished(Duration d) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return finished_; });
}

std::string ErrTail::Err() const {
  std::string tail;
  {
    std::lock_guard lock(mu_);
    tail = buf_;
  }
  std::vector<std::string> kept;
  for (std::string_view l : lines(tail)) {
    l = trim(l);
    if (l.starts_with("[")) {
      if (size_t e = l.find("] "); e != std::string_view::npos) l.remove_prefix(e + 2);
    }
    if (l.empty() || (!kept.empty() && kept.back() == l)) continue;
    kept.emplace_back(l);
  }
  if (kept.size() > 2) kept.erase(kept.begin(), kept.end() - 2);
  return cutUTF8(fmt::format("{}", fmt::join(kept, " · ")), 300);
}

bool IsBusy(const Error& e) { return e.Is(kBusy); }

// The limit counters and the tasks that wait for closed previews' processes.
struct Muxer::shared {
  std::mutex mu;
  int max = 0, maxTx = 0, active = 0, activeTx = 0;
  struct waiter {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<waiter> waiters;

  void reapLocked() {
    std::erase_if(waiters, [](waiter& w) {
      if (!*w.done) return false;
      w.t.join();
      return true;
    });
  }
  void joinAll() {
    std::vector<waiter> all;
    {
      std::lock_guard lock(mu);
      all.swap(waiters);
    }
    for (waiter& w : all) w.t.join();
  }
  ~shared() { joinAll(); }
};

namespace {

// The process and the tasks around it; outlives the session until the process is waited for.
struct running {
  std::unique_ptr<mediatool::Process> proc;
  std::thread feeder, errReader;
  void finish() {
    if (feeder.joinable()) feeder.join();
    if (errReader.joinable()) errReader.join();
    if (proc) proc->Wait();
  }
};

// Writes the ring from its last random access point (or waits for one on the tap), then the
// live tap, to the tool's standard input until the context ends, the tap closes or the tool
// stops reading. Standard input is closed on every way out.
void feed(const Context& ctx, const std::vector<uint8_t>& ring, monitor::TapQueue& q,
          mediatool::Process& p) {
  std::vector<uint8_t> first;
  std::span<const uint8_t> cut = FromRAI(ring, true);
  if (!cut.empty()) {
    first.assign(cut.begin(), cut.end());
  } else {
    RAIWait w(MonoNow());
    std::optional<std::vector<uint8_t>> got;
    while (!got) {
      Duration left = w.Next() - MonoNow();
      std::optional<source::Buffer> b = q.RecvFor(ctx, std::max(left, Duration(kMillisecond)));
      if (b) {
        got = w.Add(b->span(), MonoNow());
      } else if (ctx.Cancelled() || q.Closed()) {
        p.CloseStdin();
        return;
      } else {
        got = w.Tick(MonoNow());
      }
    }
    first = std::move(*got);
  }
  bool ok = mediatool::WriteAll(p.StdinFD(), first);
  std::vector<source::Buffer> batch;
  while (ok && q.RecvBatch(ctx, batch)) {
    for (const source::Buffer& b : batch) {
      if (!(ok = mediatool::WriteAll(p.StdinFD(), b.span()))) break;
    }
  }
  p.CloseStdin();
}

class session : public Session {
 public:
  session(Context ctx, std::shared_ptr<running> run, monitor::TapSubscription tap,
          std::function<void()> release, std::shared_ptr<ErrTail> tail,
          std::shared_ptr<Muxer::shared> s)
      : ctx_(std::move(ctx)),
        run_(std::move(run)),
        tap_(std::move(tap)),
        release_(std::move(release)),
        tail_(std::move(tail)),
        s_(std::move(s)) {}
  ~session() override { Close(); }

  size_t Read(std::span<uint8_t> buf) override {
    while (true) {
      ssize_t n = ::read(run_->proc->StdoutFD(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) return static_cast<size_t>(n);
      ended_ = true;
      return 0;
    }
  }

  void Close() override {
    std::call_once(once_, [this] {
      ctx_.Cancel();  // kills the process
      tap_.Cancel();
      release_();
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(s_->mu);
      s_->reapLocked();
      s_->waiters.push_back(Muxer::shared::waiter{std::thread([run = run_, done] {
                                                    run->finish();
                                                    *done = true;
                                                  }),
                                                  done});
    });
  }

  std::string Err() const override {
    if (ended_) tail_->WaitFinished(2 * kSecond);
    return tail_->Err();
  }

 private:
  Context ctx_;
  std::shared_ptr<running> run_;
  monitor::TapSubscription tap_;
  std::function<void()> release_;
  std::shared_ptr<ErrTail> tail_;
  std::shared_ptr<Muxer::shared> s_;
  std::once_flag once_;
  std::atomic<bool> ended_{false};
};

}  // namespace

Muxer::Muxer(std::string ffmpeg, Source src, Encoder enc)
    : ffmpeg_(std::move(ffmpeg)),
      src_(std::move(src)),
      enc_(std::move(enc)),
      s_(std::make_shared<shared>()) {}

Muxer::~Muxer() { s_->joinAll(); }

void Muxer::SetLimits(int max, int maxTx) {
  std::lock_guard lock(s_->mu);
  s_->max = max;
  s_->maxTx = maxTx;
}

std::pair<int, int> Muxer::Active() const {
  std::lock_guard lock(s_->mu);
  return {s_->active, s_->activeTx};
}

Result<std::shared_ptr<Session>> Muxer::Open(const Context& ctx, const std::string& id,
                                             bool transcode) {
  if (ffmpeg_.empty()) return Error(kUnavailable);
  {
    std::lock_guard lock(s_->mu);
    if (s_->max > 0 && s_->active >= s_->max) {
      return Error(fmt::format("vista en vivo: ya hay {} abiertas (el máximo de este equipo); "
                               "cerrá alguna y reintentá",
                               s_->active),
                   kBusy);
    }
    if (transcode && s_->maxTx > 0 && s_->activeTx >= s_->maxTx) {
      return Error(fmt::format("vista en vivo: ya hay {} recodificando (el máximo de este equipo, "
                               "porque cada una cuesta hasta un tercio de un núcleo); cerrá "
                               "alguna y reintentá",
                               s_->activeTx),
                   kBusy);
    }
    ++s_->active;
    if (transcode) ++s_->activeTx;
  }
  std::function<void()> release = [s = s_, transcode] {
    std::lock_guard lock(s->mu);
    --s->active;
    if (transcode) --s->activeTx;
  };
  std::optional<monitor::TapSubscription> tap = src_.Tap ? src_.Tap(id) : std::nullopt;
  if (!tap) {
    release();
    return Error(kUnavailable);
  }
  Context run = ctx.Child();
  // The tap was opened first: its first chunks may repeat the end of the ring.
  std::vector<uint8_t> ring = src_.Capture ? src_.Capture(id) : std::vector<uint8_t>{};
  mediatool::Command cmd{ffmpeg_, Args(transcode, enc_, FromRAI(ring, true).size()), true, true,
                         true};
  Result<std::unique_ptr<mediatool::Process>> started = mediatool::Process::Start(run, cmd);
  if (!started) {
    run.Cancel();
    tap->Cancel();
    release();
    return Errorf("vista en vivo: {}", started.error());
  }
  auto r = std::make_shared<running>();
  r->proc = std::move(*started);
  auto tail = std::make_shared<ErrTail>();
  mediatool::Process* p = r->proc.get();
  r->errReader = std::thread([p, tail] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(p->StderrFD(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      tail->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    tail->Finish();
  });
  r->feeder = std::thread([run, ring = std::move(ring), q = tap->Out, p] {
    mediatool::SigpipeBlock noSigpipe;
    feed(run, ring, *q, *p);
  });
  return std::shared_ptr<Session>(
      std::make_shared<session>(run, r, *tap, std::move(release), tail, s_));
}

}  // namespace sw::preview
