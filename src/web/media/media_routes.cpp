/*
 * Answers the dashboard's HTTP requests for live video, thumbnails and recorded captures, and
 * renders the HTML player page. Register binds the paths to handler methods through a weak
 * reference. A handler settles quick refusals on the calling thread and hands slow work (raw
 * stream, preview, capture download) to a thread started by spawn, which answers through a stream
 * or a deferred reply. Those tasks use members of the object, so the destructor joins them first.
 * The player page closes the loop: it requests the preview, switches to transcoding on a decode
 * error, and reads the JSON error body to tell the user why playback failed.
 */
#include "web/media/media_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/json.h"
#include "base/replace.h"
#include "base/log.h"
#include "preview/packets.h"

namespace sw::web {

namespace {

constexpr size_t kBacklog = 512 * 1024;
// Size of the buffer for one preview read, and so the largest block a client must accept within
// one WriteDeadline.
constexpr size_t kReadBlock = 64 * 1024;

// The strings are matched to the PlayerText fields by position, so a reordered field must be
// reordered in the three tables too. FailWhy and Scrambled carry markup and go into the page
// unescaped; TCHelp lands in an attribute and Reason in the script, and those two are escaped
// there.
const PlayerText kES = {
    "Este stream se re-codifica para el navegador; la vista previa se sirve a menor resolución. "
    "Las métricas y el monitoreo usan la señal original completa.",
    "calidad reducida (preview)",
    "Vista previa no disponible",
    "La <b>vista previa</b> no pudo abrirse. Esto <b>no</b> significa que el stream esté caído: "
    "revisá su estado de salud en el panel.",
    "Reintentar",
    "conectando…",
    "Motivo:",
    "<b>Video cifrado (CA)</b> — el transporte se monitorea igual; sin vista previa.",
};
const PlayerText kEN = {
    "This stream is re-encoded for the browser; the preview is served at a lower resolution. "
    "Metrics and monitoring use the full original signal.",
    "reduced quality (preview)",
    "Preview unavailable",
    "The <b>preview</b> could not open. This does <b>not</b> mean the stream is down: check its "
    "health in the panel.",
    "Retry",
    "connecting…",
    "Reason:",
    "<b>Encrypted video (CA)</b> — transport is still monitored; no preview available.",
};
const PlayerText kPT = {
    "Este stream é recodificado para o navegador; a pré-visualização é servida em resolução "
    "menor. As métricas e o monitoramento usam o sinal original completo.",
    "qualidade reduzida (preview)",
    "Pré-visualização indisponível",
    "A <b>pré-visualização</b> não pôde abrir. Isso <b>não</b> significa que o stream esteja "
    "fora do ar: veja sua saúde no painel.",
    "Tentar de novo",
    "conectando…",
    "Motivo:",
    "<b>Vídeo criptografado (CA)</b> — o transporte é monitorado igual; sem pré-visualização.",
};

void notFound(http::Response& w) {
  w.Status = 404;
  w.Header.Set("Cache-Control", "no-store");
  w.Header.Set("Content-Type", "text/plain; charset=utf-8");
  w.Header.Set("X-Content-Type-Options", "nosniff");
  w.Body = "404 page not found\n";
}

// By-value form for tasks, which hand a complete response to Deferred::Reply instead of filling in
// the handler's one.
http::Response notFoundResponse() {
  http::Response r;
  notFound(r);
  return r;
}

http::Response jsonError(int status, const std::string& msg) {
  http::Response r;
  r.Status = status;
  r.Header.Set("Content-Type", "application/json");
  r.Header.Set("Cache-Control", "no-store");
  // The replace handler turns invalid UTF-8 in msg into replacement characters; with the default
  // handler dump would throw. The player page reads the "error" field of this body.
  r.Body = Json{{"error", msg}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return r;
}

// A JavaScript string literal that is safe inside a <script> element.
std::string jsString(const std::string& s) {
  std::string j = Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  for (char c : j) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Meant for values between double quotes: a single quote passes through unchanged. Since & is
// replaced as well, text that already holds an entity shows up literally.
std::string htmlAttr(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Ends a response's writes when a deadline passes: the guard of a preview's first bytes and the
// write deadline of each block.
class Watchdog {
 public:
  // The thread starts in the initializer and uses the other members at once, so t_ has to stay the
  // last one declared: members are initialized in declaration order.
  Watchdog() : t_([this] { loop(); }) {}
  // A callback still waiting for its deadline is dropped, because loop tests stop_ before anything
  // else. One that is already running is waited for by the join, so what it refers to must outlive
  // this object.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // Runs fn once d from now unless disarmed first.
  void Arm(Duration d, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      at_ = MonoNow() + d;
      fn_ = std::move(fn);
    }
    cv_.notify_all();
  }
  // Does not wait for a callback that loop has already taken out, so fn may still be running when
  // this returns. No wake-up is needed: the thread wakes at the old deadline, finds no function
  // and goes back to waiting.
  void Disarm() {
    std::lock_guard lock(mu_);
    fn_ = nullptr;
  }

 private:
  // Each wake-up, spurious or not, goes back to the top and checks stop_, fn_ and at_ again under
  // the lock. That is how a newly armed deadline replaces the one being waited for.
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!fn_) {
        cv_.wait(lock);
        continue;
      }
      if (MonoNow() < at_) {
        cv_.wait_until(lock, at_);
        continue;
      }
      // The function is moved out and cleared before the call so that it runs once, and the lock
      // is released so that a slow callback does not hold up Arm or Disarm.
      std::function<void()> fn = std::move(fn_);
      fn_ = nullptr;
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  MonoTime at_{};
  std::function<void()> fn_;
  bool stop_ = false;
  std::thread t_;
};

struct ByteRange {
  int64_t start = 0, length = 0;
};

// A single "bytes=" range of a file of size n: nullopt when absent or not a single range (the
// whole file is sent), a negative length when it cannot be satisfied.
std::optional<ByteRange> parseRange(const std::string& h, int64_t n) {
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = h.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  size_t dash = spec.find('-');
  // A "bytes=" header without a dash is reported as unsatisfiable, which serveFile answers with
  // 416, unlike a list with commas, which is ignored and gets the whole file.
  if (dash == std::string::npos) return ByteRange{0, -1};
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& s, int64_t& v) {
    // Eighteen digits stay below 10^18, which fits in int64_t, so the multiplication below cannot
    // overflow. Signs and spaces are rejected by the digit test.
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  int64_t x = 0, y = 0;
  // Suffix form, counted from the end: with n = 1000, "bytes=-200" gives start 800 and length 200,
  // and "bytes=-5000" is cut to the whole file.
  if (a.empty()) {
    if (!num(b, y) || y == 0) return ByteRange{0, -1};
    y = std::min(y, n);
    return ByteRange{n - y, y};
  }
  // Positions count from zero, so the last valid start is n - 1. With n = 1000, "bytes=900-" gives
  // start 900 and length 100.
  if (!num(a, x) || x >= n) return ByteRange{0, -1};
  if (b.empty()) return ByteRange{x, n - x};
  if (!num(b, y) || y < x) return ByteRange{0, -1};
  // The end is inclusive and clamped to the last byte: with n = 1000, "bytes=990-2000" becomes 990
  // to 999, a length of 10.
  return ByteRange{x, std::min(y, n - 1) - x + 1};
}

// The file answer with byte ranges, Last-Modified and its conditions; read here, on a task.
http::Response serveFile(const std::string& path, const std::string& method,
                         const http::Headers& h) {
  http::Response r;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The type is
  // then checked on the open descriptor rather than on the path, so the file examined is the one
  // that gets read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return notFoundResponse();
  }
  const int64_t size = st.st_size;
  // Whole seconds on purpose: HTTP dates carry no fraction, so keeping one would make a file look
  // newer than its own Last-Modified and break the comparisons below.
  const Time mtime = Time::FromUnix(st.st_mtim.tv_sec);
  r.Header.Set("Last-Modified", HTTPDate(mtime));
  r.Header.Set("Accept-Ranges", "bytes");
  // The conditions come before the range, so a failed one answers without reading the file. A
  // missing or malformed date parses to nullopt and the condition is skipped.
  if (auto t = ParseHTTPDate(h.Get("If-Unmodified-Since")); t && mtime > *t) {
    ::close(fd);
    r.Status = 412;
    return r;
  }
  if (method == "GET" || method == "HEAD") {
    if (auto t = ParseHTTPDate(h.Get("If-Modified-Since")); t && !(mtime > *t)) {
      ::close(fd);
      r.Status = 304;
      r.Header.Del("Accept-Ranges");
      return r;
    }
  }
  ByteRange want{0, size};
  std::optional<ByteRange> rng;
  std::string ifRange = h.Get("If-Range");
  // A client resuming a download sends If-Range with the date it knows. If that is not exactly the
  // current mtime, or is not a date at all (an entity tag, for instance), the range is ignored and
  // the full file is sent, so pieces of two versions are not joined.
  bool rangeApplies = ifRange.empty() || (ParseHTTPDate(ifRange) == mtime);
  if (rangeApplies) rng = parseRange(h.Get("Range"), size);
  if (rng) {
    if (rng->length < 0) {
      ::close(fd);
      r.Status = 416;
      r.Header.Set("Content-Range", fmt::format("bytes */{}", size));
      return r;
    }
    want = *rng;
    r.Status = 206;
    r.Header.Set("Content-Range",
                 fmt::format("bytes {}-{}/{}", want.start, want.start + want.length - 1, size));
  }
  r.Body.resize(static_cast<size_t>(want.length));
  size_t got = 0;
  // A HEAD answer carries the length without the bytes; the server leaves the body out.
  if (method != "HEAD") {
    // pread may return fewer bytes than asked or be interrupted by a signal, hence the loop. It
    // stops at an error or end of file, and the body is then cut to the bytes really read, so no
    // zero filling from the resize is sent.
    while (got < r.Body.size()) {
      ssize_t n = ::pread(fd, r.Body.data() + got, r.Body.size() - got,
                          static_cast<off_t>(want.start + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    r.Body.resize(got);
  }
  ::close(fd);
  return r;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const PlayerText& PlayerTextFor(const std::string& lang) {
  if (lang == "en") return kEN;
  if (lang == "pt") return kPT;
  return kES;
}

// Works on a view and copies nothing: the result points into the caller's ring, which must stay
// alive while it is used. A 600 KiB ring first loses its oldest 88 KiB; the cut can fall inside a
// packet, so the search for a packet start comes after it.
std::span<const uint8_t> RawBacklog(std::span<const uint8_t> ring) {
  if (ring.size() > kBacklog) ring = ring.subspan(ring.size() - kBacklog);
  std::optional<size_t> off = preview::PacketStart(ring);
  if (!off) return {};
  std::span<const uint8_t> d = ring.subspan(*off);
  // Drops the incomplete packet at the end, if there is one, by rounding the length down to a
  // multiple of kPacket.
  return d.first(d.size() - d.size() % preview::kPacket);
}

// Uses fixed English name tables rather than strftime, whose day and month names depend on the
// locale. The Unix time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HTTPDate(Time t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Time> ParseHTTPDate(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::tm tm{};
  char day[4] = {}, mon[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  // Seven fields must convert. The older HTTP forms fail here: in "Sunday, 06-Nov-94 08:49:37 GMT"
  // the field takes "Sun" and the next character is not a comma. The weekday is read but not
  // compared with the date.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", day, &d, mon, &y, &hh, &mm, &ss) != 7) {
    return std::nullopt;
  }
  int m = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(mon, kMonths[i]) == 0) m = i;
  }
  if (m < 0) return std::nullopt;
  tm.tm_mday = d;
  tm.tm_mon = m;
  tm.tm_year = y - 1900;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC; mktime would apply the server's time zone and shift the
  // result.
  return Time::FromUnix(timegm(&tm));
}

std::string QueryEscape(const std::string& s) { return sw::QueryEscape(s); }

// The doubled braces in the CSS are fmt's escape for single ones; a lone brace would be taken as a
// replacement field.
std::string ScrambledPage(const PlayerText& t) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>en vivo</title>"
      "<style>html,body{{margin:0;height:100%;background:#000;color:#ccc;font:15px "
      "system-ui,sans-serif}}body{{display:flex;align-items:center;justify-content:center;"
      "text-align:center}}.lock{{font-size:48px;margin-bottom:12px}}</style></head><body><div>"
      "<div class=\"lock\">&#128274;</div><div>{}</div></div></body></html>",
      t.Scrambled);
}

// The script plays media as it is and gives it 20 seconds. On a decode error (code 3) it stores a
// flag in sessionStorage and retries with "&mode=transcode" for 15 seconds; with the flag set,
// later starts go straight to transcoding. Because that suffix begins with &, media must already
// contain a query string. When playback fails before it began, the page releases the video
// request, then fetches the address again to show the server's error text, escaped and cut to 200
// characters.
std::string PlayerPage(const PlayerText& t, const std::string& media) {
  static constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>en vivo</title>
<style>
html,body{{margin:0;height:100%;background:#000;color:#ddd;font:14px system-ui,sans-serif;overflow:hidden}}
video{{position:absolute;inset:0;width:100%;height:100%;object-fit:contain;background:#000}}
#tc{{position:absolute;top:8px;left:8px;display:none;padding:2px 8px;border:1px solid #e8b44c;border-radius:4px;background:rgba(0,0,0,.6);color:#e8b44c;font-size:12px;cursor:help}}
#wait{{position:absolute;top:50%;left:50%;transform:translate(-50%,-50%);color:#aaa}}
#fail{{position:absolute;inset:0;display:none;align-items:center;justify-content:center;background:rgba(0,0,0,.88)}}
#fail .box{{max-width:34em;padding:18px;text-align:center;line-height:1.45}}
#fail h3{{margin:0 0 8px;color:#fff}}
#why code{{color:#f99;word-break:break-word}}
#retry{{margin-top:10px;padding:6px 14px;border:1px solid #666;border-radius:4px;background:#222;color:#eee;cursor:pointer}}
</style></head><body>
<video id="v" autoplay muted playsinline controls></video>
<div id="tc" title="{}">{}</div>
<div id="wait">{}</div>
<div id="fail"><div class="box"><h3>{}</h3><div>{}</div><p id="why"></p><button id="retry">{}</button></div></div>
<script>
(function () {{
  var SRC = {}, REASON = {}, KEY = "sw-tc:" + SRC;
  var v = document.getElementById("v"), tc = document.getElementById("tc"),
      wait = document.getElementById("wait"), fail = document.getElementById("fail"),
      why = document.getElementById("why");
  var played = false, tried = false, failed = false, cur = "", timer = null;
  function arm(s) {{ clearTimeout(timer); timer = setTimeout(function () {{ onFail(null); }}, s * 1000); }}
  function play(u) {{
    cur = u; v.src = u; v.load();
    var p = v.play(); if (p && p.catch) p.catch(function () {{}});
  }}
  function transcode(s) {{ tried = true; tc.style.display = "block"; play(SRC + "&mode=transcode"); arm(s); }}
  function start() {{
    played = false; tried = false; failed = false; clearTimeout(timer);
    fail.style.display = "none"; tc.style.display = "none"; wait.style.display = "block"; why.innerHTML = "";
    var remembered = false;
    try {{ remembered = sessionStorage.getItem(KEY) === "1"; }} catch (e) {{}}
    if (remembered) transcode(20); else {{ play(SRC); arm(20); }}
  }}
  function esc(s) {{
    return s.replace(/[&<>"']/g, function (c) {{
      return {{"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}}[c];
    }});
  }}
  function onFail(err) {{
    if (failed) return;
    if (err && err.code === 3 && !tried) {{
      try {{ sessionStorage.setItem(KEY, "1"); }} catch (e) {{}}
      transcode(15); return;
    }}
    if (played) return;
    failed = true; clearTimeout(timer);
    wait.style.display = "none"; fail.style.display = "flex";
    var u = cur;
    // Each open media request holds a preview process on the agent.
    v.removeAttribute("src"); v.load();
    fetch(u, {{headers: {{Range: "bytes=0-0"}}}}).then(function (r) {{
      if (r.status < 400) {{ if (r.body && r.body.cancel) r.body.cancel(); return; }}
      return r.text().then(function (t) {{
        var m = t;
        try {{ var j = JSON.parse(t); m = j && j.error ? String(j.error) : t; }} catch (e) {{}}
        m = (m || "").trim(); if (!m) m = "HTTP " + r.status;
        why.innerHTML = esc(REASON) + " <code>" + esc(m.slice(0, 200)) + "</code>";
      }});
    }}).catch(function () {{}});
  }}
  v.addEventListener("playing", function () {{
    played = true; clearTimeout(timer); fail.style.display = "none"; wait.style.display = "none";
  }});
  v.addEventListener("error", function () {{ onFail(v.error); }});
  document.getElementById("retry").addEventListener("click", start);
  document.addEventListener("keydown", function (e) {{
    if (e.key === "Escape" && window.parent !== window) {{
      try {{ window.parent.postMessage("sw-live-close", location.origin); }} catch (x) {{}}
    }}
  }});
  start();
}})();
</script></body></html>
)";
  // The arguments fill the placeholders in page order, first the markup and then SRC and REASON in
  // the script, so a placeholder added or moved in the template needs the same change here.
  return fmt::format(kPage, htmlAttr(t.TCHelp), t.TCBadge, t.Connecting, t.FailTitle, t.FailWhy,
                     t.Retry, jsString(media), jsString(t.Reason));
}

MediaRoutes::MediaRoutes(MediaProviders p) : p_(std::move(p)) {}

MediaRoutes::~MediaRoutes() {
  std::vector<task> all;
  {
    // The list is taken out under the lock and joined without it. Joining is required: destroying
    // a std::thread that is still joinable terminates the process.
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (task& t : all) t.t.join();
}

// Finished threads are collected here, on the next spawn, or else by the destructor. The done flag
// is shared between the thread and its entry because the entries move around inside the vector.
void MediaRoutes::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](task& t) {
    // A task that is still running is left alone. Once done is set the thread has just its own
    // cleanup left, so this join is short and does not hold the calling handler for the length of
    // a stream.
    if (!*t.done) return false;
    t.t.join();
    return true;
  });
  tasks_.push_back(task{std::thread([fn = std::move(fn), done] {
                          fn();
                          *done = true;
                        }),
                        done});
}

void MediaRoutes::Register(const std::shared_ptr<MediaRoutes>& m, http::Router& r) {
  Register(m, [&r](const std::string& path, http::Handler h) { r.Handle(path, std::move(h)); });
}

void MediaRoutes::Register(const std::shared_ptr<MediaRoutes>& m,
                           const std::function<void(const std::string&, http::Handler)>& add) {
  using Method = void (MediaRoutes::*)(const http::Request&, http::Response&);
  const std::pair<const char*, Method> routes[] = {
      {"/api/thumb", &MediaRoutes::Thumb},       {"/api/raw", &MediaRoutes::Raw},
      {"/api/live", &MediaRoutes::Live},         {"/api/live/mp4", &MediaRoutes::LiveMP4},
      {"/api/captures", &MediaRoutes::Captures}, {"/api/captures/download", &MediaRoutes::Download},
  };
  // The routes keep a weak reference, so the router does not extend the object's life. A request
  // locks it for the duration of the handler call, and one that arrives after the object is gone
  // gets a 404.
  std::weak_ptr<MediaRoutes> weak = m;
  for (auto [path, fn] : routes) {
    add(path, [weak, fn](const http::Request& q, http::Response& w) {
      if (auto self = weak.lock()) return ((*self).*fn)(q, w);
      notFound(w);
    });
  }
}

void MediaRoutes::Raw(const http::Request& req, http::Response& resp) {
  const std::string id = req.QueryValue("id");
  // Each raw stream holds a task and a tap queue: past the cap the client is told to come back.
  size_t open = rawOpen_.fetch_add(1) + 1;
  // Gives the slot back when the last copy goes: on return for the refusals below, or at the end
  // of the task, which captures it. With RawMax at 16, the seventeenth request sees open = 17, is
  // refused, and its slot is released on return.
  std::shared_ptr<void> held(nullptr, [n = &rawOpen_](void*) { --*n; });
  if (RawMax > 0 && open > RawMax) {
    uint64_t refused = ++rawRefused_;
    // At most one warning a minute, with 0 meaning none so far. When several refusals get here
    // together, the exchange succeeds for one of them and the others stay silent; the logged total
    // still counts them.
    int64_t now = MonoNow().time_since_epoch().count(), last = rawWarned_.load();
    if ((last == 0 || now - last >= kMinute.count()) &&
        rawWarned_.compare_exchange_strong(last, now)) {
      Warnf(
          "/api/raw: {} pedidos rechazados en total: ya hay {} streams crudos abiertos (-raw-max)",
          refused, RawMax);
    }
    resp = jsonError(503, fmt::format("demasiados streams crudos abiertos (máximo {}); reintentá "
                                      "en unos segundos",
                                      RawMax));
    resp.Header.Set("Retry-After", "10");
    resp.Header.Set("Cache-Control", "no-store");
    return;
  }
  std::optional<monitor::TapSubscription> tap = p_.Tap ? p_.Tap(id) : std::nullopt;
  if (!tap) return notFound(resp);
  resp.Header.Set("Content-Type", "video/mp2t");
  resp.Header.Set("Cache-Control", "no-store");
  std::shared_ptr<http::Stream> out = resp.StartStream();
  // The tap is already subscribed at this point and no task will take it over, so it has to be
  // cancelled here.
  if (!out) {
    tap->Cancel();
    return;
  }
  if (Hold) Hold(req);
  spawn([out, tap = *tap, capture = p_.Capture, id, done = req.Done(), held] {
    // The recent bytes are read after the tap was taken. In the opposite order, whatever arrived
    // between the two steps would be missing from the client's stream.
    std::vector<uint8_t> ring = capture ? capture(id) : std::vector<uint8_t>{};
    std::span<const uint8_t> backlog = RawBacklog(ring);
    // An empty backlog is not a failure: the client then simply starts with the live data.
    bool ok = backlog.empty() ||
              out->Write(done, std::string_view(reinterpret_cast<const char*>(backlog.data()),
                                                backlog.size()));
    std::vector<source::Buffer> batch;
    // Ends when a write fails or RecvBatch returns false, and both ways lead to the Cancel and
    // Close below.
    while (ok && tap.Out->RecvBatch(done, batch)) {
      for (const source::Buffer& b : batch) {
        ok = out->Write(done, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        if (!ok) break;
      }
    }
    tap.Cancel();
    out->Close();
  });
}

void MediaRoutes::Thumb(const http::Request& req, http::Response& resp) {
  std::optional<thumb::Picture> pic = p_.Thumb ? p_.Thumb(req.QueryValue("id")) : std::nullopt;
  // No provider, no picture for the id and a picture without image data get the same 404.
  if (!pic || !pic->JPEG) return notFound(resp);
  resp.Header.Set("Content-Type", "image/jpeg");
  resp.Header.Set("Cache-Control", "no-store");
  resp.Header.Set("Last-Modified", HTTPDate(pic->At));
  resp.Body = *pic->JPEG;
}

void MediaRoutes::Live(const http::Request& req, http::Response& resp) {
  if (!p_.Preview || !p_.Preview->Enabled()) return notFound(resp);
  const std::string id = req.QueryValue("id");
  const PlayerText& t = PlayerTextFor(req.QueryValue("lang"));
  resp.Header.Set("Content-Type", "text/html; charset=utf-8");
  resp.Header.Set("Cache-Control", "no-store");
  if (p_.Scrambled && p_.Scrambled(id)) {
    resp.Body = ScrambledPage(t);
    return;
  }
  // The scrambled check uses the id from the request, while the page's address carries the one
  // PageID chose, so the HTML shows just the identifier meant for this caller. LiveMP4 later
  // receives that shown id.
  std::string shown = p_.PageID ? p_.PageID(req, id) : id;
  resp.Body = PlayerPage(t, "/api/live/mp4?id=" + QueryEscape(shown));
}

void MediaRoutes::LiveMP4(const http::Request& req, http::Response& resp) {
  if (!p_.Preview) return notFound(resp);
  const std::string id = req.QueryValue("id");
  if (p_.Scrambled && p_.Scrambled(id)) {
    // Refused before Defer, so no task or preview session is started for video that cannot be
    // shown. The page displays this message as the reason.
    resp = jsonError(422, "video cifrado (CA): sin vista previa");
    return;
  }
  const bool transcode = req.QueryValue("mode") == "transcode";
  std::shared_ptr<http::Deferred> d = resp.Defer();
  if (!d) return notFound(resp);
  if (Hold) Hold(req);
  spawn([this, d, id, transcode, done = req.Done(), mux = p_.Preview] {
    Result<std::shared_ptr<preview::Session>> opened = mux->Open(done, id, transcode);
    if (!opened) {
      // A busy muxer is a temporary state, so the client gets 503 and a retry hint; other open
      // errors become a plain 404 without their message.
      if (preview::IsBusy(opened.error())) {
        http::Response r = jsonError(503, opened.error().Message());
        r.Header.Set("Retry-After", "10");
        return d->Reply(std::move(r));
      }
      return d->Reply(notFoundResponse());
    }
    std::shared_ptr<preview::Session> s = *opened;
    std::vector<uint8_t> buf(kReadBlock);
    std::atomic<bool> timedOut{false};
    // Child context for the writes, so the guard can abandon a stuck write by cancelling this one
    // instead of the request's own context.
    Context writes = done.Child();
    // Declared last: it goes first, so nothing it may still touch is gone.
    Watchdog guard;
    // The flag is set before Close, so that once the closed session makes the read below return,
    // the timeout can be told apart from a preview that ended by itself.
    guard.Arm(FirstDataGuard, [&] {
      timedOut = true;
      s->Close();
    });
    // The first block is read before the response starts. Until StartStream sends the header the
    // status is still open, so a preview that yields nothing can be answered with 502 and a
    // reason.
    size_t n = s->Read(buf);
    guard.Disarm();
    if (n == 0) {
      std::string msg =
          timedOut ? fmt::format("ffmpeg no entregó video en {}", FormatDuration(FirstDataGuard))
                   : "ffmpeg no entregó video";
      // The session's own error text, if there is one, is more specific and replaces either
      // default message.
      if (std::string why = s->Err(); !why.empty()) msg = why;
      s->Close();
      return d->Reply(jsonError(502, msg));
    }
    http::Response head;
    head.Header.Set("Content-Type", "video/mp4");
    head.Header.Set("Cache-Control", "no-store");
    std::shared_ptr<http::Stream> out = d->StartStream(head);
    // Each block gets a fresh deadline that covers the write alone; the guard is disarmed again
    // before the next read, so a slow source is not mistaken for a slow client. A read of 0 bytes
    // ends the stream.
    while (out && n > 0) {
      // A client that stops reading is dropped.
      guard.Arm(WriteDeadline, [&] { writes.Cancel(); });
      bool ok = out->Write(writes, std::string_view(reinterpret_cast<const char*>(buf.data()), n));
      guard.Disarm();
      if (!ok) break;
      n = s->Read(buf);
    }
    // Reached after a normal end, a failed write or a stream that did not start, so the session is
    // released in each case.
    s->Close();
    if (out) out->Close();
  });
}

void MediaRoutes::Captures(const http::Request& req, http::Response& resp) {
  if (!p_.Captures) return notFound(resp);
  if (req.Method == "GET") {
    Json list = Json::array();
    for (const capture::Meta& m : p_.Captures->List()) list.push_back(m);
    resp.Header.Set("Content-Type", "application/json");
    resp.Body = Json{{"captures", list}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    resp.Body += "\n";
    return;
  }
  if (req.Method == "DELETE") {
    // A successful delete returns with an empty body and the response's default status; a file
    // that Delete does not accept gets a 404.
    if (!p_.Captures->Delete(req.QueryValue("file"))) return notFound(resp);
    return;
  }
  resp.Status = 405;
}

void MediaRoutes::Download(const http::Request& req, http::Response& resp) {
  const std::string name = req.QueryValue("file");
  // An empty path covers both the absence of a capturer and a name that Path rejects, so the two
  // look the same to the client.
  std::string path = p_.Captures ? p_.Captures->Path(name) : "";
  if (path.empty()) return notFound(resp);
  std::shared_ptr<http::Deferred> d = resp.Defer();
  if (!d) return notFound(resp);
  // The name passed Path (a plain base name); quotes and control bytes are still kept out of
  // the header.
  std::string quoted;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    // Backslash escaping for a quoted header string: a name like a"b.ts is written as a\"b.ts and
    // so does not end the filename early.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // The task gets copies of the method and headers because the handler returns, and its request
  // reference goes out of scope, before the file is read.
  spawn([d, path, method = req.Method, h = req.Header, quoted] {
    http::Response r = serveFile(path, method, h);
    r.Header.Set("Cache-Control", "no-store");
    // Only answers that carry file content are labelled as a video attachment. The 304, 412 and
    // 416 answers have none, and the 404 keeps its text/plain type.
    if (r.Status == 200 || r.Status == 206) {
      r.Header.Set("Content-Type", "video/mp2t");
      r.Header.Set("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
    }
    d->Reply(std::move(r));
  });
}

}  // namespace sw::web
