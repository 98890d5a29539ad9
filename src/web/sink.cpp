#include "web/sink.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>

#include "ui/sinks.h"

namespace sw::web {

namespace {

void appendFloat(std::string& out, float v) {
  char buf[32];
  // to_chars writes the shortest text that reads back as the same float, so 0.1f gives "0.1", and
  // it ignores the locale, which could otherwise put a comma in the JSON.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) {
    out += '0';
    return;
  }
  out.append(buf, p);
}

template <class T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit value, with its sign, takes 20 characters.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? p : buf);
}

std::string base64(const std::vector<uint8_t>& in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make four characters of six bits each: 1, 1, 1 gives "AQEB".
    uint32_t n = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
    out += kAlpha[n & 63];
  }
  // One or two bytes are left; padding fills the group to four characters. A single 1 gives
  // "AQ==", and 1, 2 gives "AQI=".
  if (i < in.size()) {
    uint32_t n = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint32_t(in[i + 1]) << 8;
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlpha[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The CSP source of each inline script of a page: 'sha256-<Base64 of its SHA-256>'.
std::string inlineScriptHashes(std::string_view html) {
  std::string out;
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    size_t open = html.find('>', at);
    if (open == std::string_view::npos) break;
    std::string_view tag = html.substr(at, open - at);
    size_t close = html.find("</script>", open);
    if (close == std::string_view::npos) break;
    // The next search starts at the closing tag, which "<script" does not match because of its
    // slash.
    at = close;
    // Scripts loaded by src are covered by 'self' in the policy and need no hash.
    if (tag.find(" src=") != std::string_view::npos) continue;
    // The browser hashes the exact text between the tags, so nothing may be trimmed or changed
    // here.
    std::string_view body = html.substr(open + 1, close - open - 1);
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), sum);
    out += " 'sha256-" + base64(std::vector<uint8_t>(sum, sum + sizeof sum)) + "'";
  }
  return out;
}

}  // namespace

http::Handler SecurityHeaders(http::Handler next) {
  return [next = std::move(next)](const http::Request& req, http::Response& resp) {
    resp.Header.Set("X-Content-Type-Options", "nosniff");
    resp.Header.Set("Referrer-Policy", "no-referrer");
    bool api = req.Path.starts_with("/api/");
    // Set before the handler for answers that start inside it, and again afterwards because a
    // handler may have put its own value there.
    if (api) resp.Header.Set("Cache-Control", "no-store");
    next(req, resp);
    if (resp.deferred_) return;  // the media answers set their own
    if (api) resp.Header.Set("Cache-Control", "no-store");
    if (!resp.Header.Get("Content-Type").starts_with("text/html") ||
        resp.Header.Has("Content-Security-Policy")) {
      return;
    }
    // Pages need nothing from outside; the player page is framed by the dashboard itself.
    bool framed = req.Path == "/api/live";
    // Built after the handler has run, since the hashes come from the finished body. Inline
    // scripts need a hash to run; inline styles are allowed as a whole.
    resp.Header.Set("Content-Security-Policy",
                    "default-src 'self'; script-src 'self'" + inlineScriptHashes(resp.Body) +
                        "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                        "media-src 'self' blob:; connect-src 'self'; font-src 'self'; "
                        "object-src 'none'; base-uri 'none'; form-action 'self'; "
                        "frame-ancestors " +
                        (framed ? "'self'" : "'none'"));
    resp.Header.Set("X-Frame-Options", framed ? "SAMEORIGIN" : "DENY");
  };
}

bool IsMutating(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

void WriteJSON(http::Response& resp, int status, const Json& body) {
  resp.Status = status;
  resp.Header.Set("Content-Type", "application/json; charset=utf-8");
  resp.Body = DumpJson(body);
}

void HistRing::Append(const monitor::Snapshot& s) {
  const int64_t t = s.At.UnixNano() / 1'000'000;
  float aux = 0;
  if (s.Transport.SRT) {
    aux = float(s.Transport.SRT->MsRTT);
  } else if (s.Transport.HLS) {
    aux = float(s.Transport.HLS->DownloadRatio);
  }
  const float mbps = float(s.TS.MbpsTotal);
  const auto h = uint8_t(s.Health.value());
  total_++;
  if (!runs_.empty()) {
    run& r = runs_.back();
    // The same figures bit for bit, at the run's step (the second sample sets the step).
    const int64_t step = r.n == 1 ? t - r.t0 : r.step;
    if (r.cc == s.TS.CCErrors && std::bit_cast<uint32_t>(r.mbps) == std::bit_cast<uint32_t>(mbps) &&
        std::bit_cast<uint32_t>(r.aux) == std::bit_cast<uint32_t>(aux) && r.h == h &&
        r.n < UINT16_MAX && step > 0 && step <= INT32_MAX && t == r.at(r.n - 1) + step) {
      r.step = int32_t(step);
      r.n++;
      trim();
      return;
    }
  }
  // Grown by hand so that a live stream's ring never holds more than its limit.
  if (runs_.size() == runs_.capacity()) {
    runs_.reserve(std::min(std::max<size_t>(4, runs_.capacity() * 2), kTrimAbove + 1));
  }
  runs_.push_back(run{t, s.TS.CCErrors, 0, mbps, aux, 1, h});
  trim();
}

void HistRing::trim() {
  if (total_ <= kTrimAbove) return;
  size_t cut = total_ - kKeep;
  total_ = kKeep;
  size_t whole = 0;
  while (whole < runs_.size() && runs_[whole].n <= cut) cut -= runs_[whole++].n;
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (cut > 0) {
    run& r = runs_.front();
    r.t0 = r.at(cut);
    r.n = uint16_t(r.n - cut);
  }
}

std::vector<int64_t> HistRing::Times() const {
  std::vector<int64_t> out;
  out.reserve(total_);
  for (const run& r : runs_) {
    for (size_t i = 0; i < r.n; ++i) out.push_back(r.at(i));
  }
  return out;
}

std::string HistRing::EventJSON(const std::string& id) const {
  // Each figure as an array of every sample, runs spelled out.
  auto array = [&](std::string& out, auto each) {
    out += '[';
    bool first = true;
    for (const run& r : runs_) {
      for (size_t i = 0; i < r.n; ++i) {
        if (!first) out += ',';
        first = false;
        each(out, r, i);
      }
    }
    out += ']';
  };
  std::string out;
  out.reserve(total_ * 32 + id.size() + 64);
  out += "{\"source\":";
  out += DumpJson(Json(id));
  out += ",\"t\":";
  array(out, [](std::string& o, const run& r, size_t i) { appendInt(o, r.at(i)); });
  out += ",\"mbps\":";
  array(out, [](std::string& o, const run& r, size_t) { appendFloat(o, r.mbps); });
  out += ",\"cc\":";
  array(out, [](std::string& o, const run& r, size_t) { appendInt(o, r.cc); });
  out += ",\"aux\":";
  array(out, [](std::string& o, const run& r, size_t) { appendFloat(o, r.aux); });
  std::vector<uint8_t> hs;
  hs.reserve(total_);
  for (const run& r : runs_) hs.insert(hs.end(), r.n, r.h);
  out += ",\"h\":\"";
  out += base64(hs);
  out += "\"}";
  return out;
}

Sink::Sink(Options o) : opt_(std::move(o)) {
  pump_ = std::jthread([this](std::stop_token st) { pump(st); });
}

Sink::~Sink() {
  // The stop is requested before the notify, so a pump woken by it finds the request; the join
  // keeps the thread from using members that are being destroyed.
  pump_.request_stop();
  cv_.notify_all();
  if (pump_.joinable()) pump_.join();
}

void Sink::AddObserver(std::shared_ptr<SnapshotObserver> o) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(o));
}

void Sink::Update(const monitor::Snapshot& s) {
  Result<ui::Line> enc = ui::MarshalLine(s);
  if (!enc || !*enc) return;
  std::lock_guard lock(mu_);
  auto [rec, fresh] = streams_.Get(s);
  if (fresh) order_.push_back(s.SourceID);
  stream& st = *rec;
  st.json = std::move(*enc);
  st.hist.Append(s);
  // A repeat of an idle stream's snapshot carries nothing new for the observers.
  if (!s.Unchanged || fresh) {
    st.vidScr = s.TS.ScrambledES().first;
    for (const auto& o : observers_) o->Observe(s);
  }
  // The frame is made only for clients that will read it.
  if (clients_.empty()) return;
  auto text = std::make_shared<std::string>();
  text->reserve(st.json.size() + 8);
  *text += "data: ";
  st.json.AppendTo(*text);
  *text += "\n\n";
  offerLocked(frame{std::move(text), s.SourceID}, Slot::State);
}

void Sink::RemoveSource(const std::string& id) {
  std::lock_guard lock(mu_);
  streams_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  for (const auto& o : observers_) o->Forget(id);
  // Offered under the same lock as the erase, so no Update can slip its frame in between.
  offerLocked(
      frame{std::make_shared<const std::string>("event: removed\ndata: " + id + "\n\n"), id},
      Slot::State);
}

void Sink::NotifyThumb(const std::string& id) {
  std::lock_guard lock(mu_);
  offerLocked(frame{std::make_shared<const std::string>("event: thumb\ndata: " + id + "\n\n"), id},
              Slot::Thumb);
}

void Sink::NotifyCapture() {
  // The frame has no variable part, so one shared string serves every call.
  static const auto kFrame = std::make_shared<const std::string>("event: capture\ndata: new\n\n");
  std::lock_guard lock(mu_);
  offerLocked(frame{kFrame, ""}, Slot::Capture);
}

std::shared_ptr<const std::string> Sink::Latest(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.json.Whole();
}

std::vector<std::string> Sink::Order() const {
  std::lock_guard lock(mu_);
  return order_;
}

bool Sink::VideoScrambled(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.vidScr;
}

std::optional<std::string> Sink::HistoryJSON(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  // An unknown stream and one without points look the same to the caller.
  if (it == streams_.end() || it->second.hist.size() == 0) return std::nullopt;
  return it->second.hist.EventJSON(id);
}

std::map<std::string, std::string> Sink::DiagFlags() const {
  return opt_.DiagFlags ? opt_.DiagFlags() : std::map<std::string, std::string>{};
}

}  // namespace sw::web
