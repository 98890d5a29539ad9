/*
 * Callers push stream states into a map through Update, and a background task sends that map with
 * a batch of unsynced outbox events as one JSON document. Control runs from Start through Run,
 * Attempt and PostOnce to post; Attempt records the outcome and returns the wait that Run then
 * sleeps. mu_ guards the map, the version and the recorded status and is not held during network
 * traffic, while postMu_ admits one Attempt at a time to the curl handle, the jitter generator and
 * the current wait. Close cancels the task's context, which onProgress notices in mid-transfer,
 * and then joins the task.
 */
#include "report/reporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace sw::report {

namespace {

// Global set-up must run once before a handle is created; the once flag lets several reporters be
// constructed on different threads.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips every trailing slash, so a hub ending in "//" still gets exactly one before the path.
std::string ingestURL(std::string hub) {
  while (!hub.empty() && hub.back() == '/') hub.pop_back();
  return hub + "/api/v1/ingest";
}

// Reason phrases for replies that carry none (HTTP/2).
std::string_view reasonOf(long code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// One reply as read: the last status line seen and at most kErrorBody bytes of a failed reply's
// body (the body of a successful reply is read and dropped).
struct reply {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  long code = 0;
  std::string statusLine;  // "503 Service Unavailable"
  std::string body;
  bool cut = false;  // we stopped reading on purpose
};

// libcurl calls this for each header line, interim replies included, so a later status line
// overwrites an earlier one. Returning anything but the full size would abort the transfer.
size_t onHeader(char* p, size_t size, size_t n, void* userdata) {
  auto* r = static_cast<reply*>(userdata);
  std::string_view line(p, size * n);
  if (HasPrefix(line, "HTTP/")) {
    // "HTTP/1.1 503 Service Unavailable\r\n": keep what follows the version.
    size_t sp = line.find(' ');
    // An HTTP/2 line such as "HTTP/2 503" leaves just "503" here; post adds the phrase.
    r->statusLine = std::string(TrimSpace(sp == std::string_view::npos ? "" : line.substr(sp)));
  }
  return size * n;
}

size_t onBody(char* p, size_t size, size_t n, void* userdata) {
  auto* r = static_cast<reply*>(userdata);
  size_t len = size * n;
  // The headers have been read by the time a body chunk arrives, so the code is known and needs
  // asking for once.
  if (r->code == 0) curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &r->code);
  if (r->code >= 200 && r->code < 300) return len;
  // The subtraction cannot wrap, because reading stops as soon as the limit is reached. With 250
  // bytes held and 100 arriving, 50 are taken and the body ends at 300.
  size_t take = std::min(len, Reporter::kErrorBody - r->body.size());
  r->body.append(p, take);
  if (r->body.size() >= Reporter::kErrorBody) {
    // Taking fewer bytes than offered makes the transfer end with CURLE_WRITE_ERROR; the flag lets
    // post tell this stop from a real failure.
    r->cut = true;
    return 0;
  }
  return len;
}

// A non-zero result aborts the transfer. libcurl calls this even while no data moves, so
// cancellation also works while waiting for a silent hub.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* r = static_cast<reply*>(userdata);
  return r->ctx->Cancelled() ? 1 : 0;
}

}  // namespace

void to_json(Json& j, const StreamState& s) {
  j = Json::object();
  j["source"] = s.source;
  if (!s.name.empty()) j["name"] = s.name;
  if (!s.uri.empty()) j["uri"] = s.uri;
  j["health"] = s.health;
  j["mbps"] = s.mbps;
  j["at"] = s.at;
}

void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["hub"] = s.hub;
  j["agent"] = s.agent;
  j["last_ok"] = s.last_ok;
  j["last_try"] = s.last_try;
  if (!s.last_err.empty()) j["last_err"] = s.last_err;
  j["pending"] = s.pending;
  if (s.pending_capped) j["pending_capped"] = true;
  j["sent_ok"] = s.sent_ok;
  j["failures"] = s.failures;
}

// Keeps the curl handle from one post to the next, so that libcurl can reuse an open connection.
struct Reporter::http {
  CURL* curl = nullptr;
  ~http() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// The handle stays null until the first post, so global set-up in the body comes before it is
// created. wait_ starts at the interval, from which the first back-off doubles.
Reporter::Reporter(std::string hub, std::string token, std::string probe,
                   std::shared_ptr<Outbox> store, ReporterOptions opt)
    : url_(ingestURL(std::move(hub))),
      token_(std::move(token)),
      probe_(std::move(probe)),
      store_(std::move(store)),
      opt_(opt),
      http_(std::make_unique<http>()),
      rng_(opt.Seed ? *opt.Seed : static_cast<uint64_t>(Time::Now().UnixNano())),
      wait_(opt.Interval) {
  curlInit();
}

// The task must be cancelled as well as joined: the thread's own destructor would wait for a loop
// that nothing had told to end.
Reporter::~Reporter() { Close(); }

void Reporter::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

// The state is built before locking to keep the lock short. The map key is the raw source ID,
// which RemoveSource also uses, while the stored state holds the public one.
void Reporter::Update(const monitor::Snapshot& s) {
  StreamState st;
  st.source = config::PublicID(s.SourceID);
  st.name = s.Name;
  st.uri = config::PublicURL(s.URI);
  st.health = std::string(s.Health.String());
  st.mbps = s.Transport.MbpsRecvRate;
  st.at = s.At;
  std::lock_guard lock(mu_);
  latest_[s.SourceID] = std::move(st);
}

void Reporter::RemoveSource(const std::string& sourceID) {
  std::lock_guard lock(mu_);
  latest_.erase(sourceID);
}

// The outbox is counted outside the lock, so a slow store does not hold up Update. If the count
// fails, pending stays 0.
report::Status Reporter::Status() const {
  report::Status out;
  {
    std::lock_guard lock(mu_);
    out = st_;
  }
  out.enabled = true;
  out.hub = config::RedactSecrets(url_);
  out.agent = probe_;
  if (Result<std::vector<Event>> p = store_->Unsynced(kPendingCap); p) {
    out.pending = static_cast<int>(p->size());
    // 999 events are an exact count; at 1000 there may be more.
    out.pending_capped = out.pending >= kPendingCap;
  }
  return out;
}

// Does not take postMu_ itself; Attempt holds it around this call. A heartbeat goes out even when
// there are no events.
Result<void> Reporter::PostOnce(const Context& ctx, Time now) {
  // A backlog of 1200 events takes three successful attempts: 500, 500 and 200.
  Result<std::vector<Event>> evs = store_->Unsynced(kBatch);
  if (!evs) return Errorf("leer outbox: {}", evs.error());

  Json batch = Json::object();
  batch["probe"] = probe_;
  batch["sent_at"] = now;
  Json hb = Json::array();
  std::string version;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, st] : latest_) hb.push_back(st);
    version = version_;
  }
  batch["heartbeat"] = std::move(hb);
  if (evs->empty()) {
    batch["events"] = nullptr;
  } else {
    Json list = Json::array();
    for (Event& e : *evs) {
      // Only the source ID is rewritten; e.ID keeps the row number that MarkSynced needs below.
      e.SourceID = config::PublicID(e.SourceID);
      Json j = e;
      // Delivery is at least once (a kill between the hub's reply and the marking sends the
      // batch again): the agent's name and the row ID never repeat, so the hub keeps one copy.
      j["id"] = fmt::format("{}/{}", probe_, e.ID);
      list.push_back(std::move(j));
    }
    batch["events"] = std::move(list);
  }
  if (!version.empty()) batch["version"] = version;

  // Returning before the marking keeps the events in the outbox for the next attempt.
  if (Result<void> r = post(ctx, DumpJson(batch)); !r) return r;
  if (evs->empty()) return Ok();
  std::vector<int64_t> ids;
  ids.reserve(evs->size());
  for (const Event& e : *evs) ids.push_back(e.ID);
  // An error here makes the attempt count as failed although the hub took the batch, and the same
  // events are sent again.
  if (Result<void> r = store_->MarkSynced(ids); !r) return Errorf("marcar outbox: {}", r.error());
  return Ok();
}

Result<void> Reporter::post(const Context& ctx, const std::string& body) {
  CURL* c = http_->curl;
  if (!c) c = http_->curl = curl_easy_init();
  if (!c) return Error("POST: libcurl no disponible");
  // Clears the previous call's options, which point at locals that no longer exist, but keeps live
  // connections.
  curl_easy_reset(c);

  curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!token_.empty()) hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + token_).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip

  reply r;
  r.curl = c;
  r.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is a failure like any other reply that is not 2xx: the token never follows one.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "sigwarden/1.0");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must outlive the transfer; the explicit size below
  // spares it a search for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(opt_.Timeout).count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);

  CURLcode rc = curl_easy_perform(c);
  // The handle only refers to the list, so it can be freed only after the transfer.
  curl_slist_free_all(hdrs);
  // A stop requested by onBody still has a status code and an error text, so it is handled below
  // as a reply.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && r.cut)) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (ctx.Cancelled()) why = "cancelado";
    return Errorf("POST {}: {}", config::RedactSecrets(url_), why);
  }
  // A reply without a body never reaches onBody, so the code has to be read here too.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.code);
  if (r.code >= 200 && r.code < 300) return Ok();

  std::string status = r.statusLine;
  // A bare "503" becomes "503 Service Unavailable"; a code that reasonOf does not list, such as
  // 418, stays a number.
  if (status.empty() || status.find(' ') == std::string::npos) {
    std::string_view reason = reasonOf(r.code);
    status = reason.empty() ? std::to_string(r.code) : fmt::format("{} {}", r.code, reason);
  }
  std::string text(TrimSpace(r.body));
  // The hub's words end up in one warning line and in the status: no control characters.
  for (char& ch : text) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  if (text.empty()) return Errorf("central respondió {}", status);
  return Errorf("central respondió {}: {}", status, text);
}

// The cap comes before the jitter. From 10 s the next wait is 18 to 22 s, and at the default cap
// of 300 s it is 270 to 330 s. Each call doubles the jittered value, not the nominal one.
Duration Reporter::backoff(Duration prev) {
  Duration base = std::min(prev * 2, opt_.MaxWait);
  std::uniform_real_distribution<double> jitter(0.9, 1.1);
  return Duration(static_cast<int64_t>(static_cast<double>(base.count()) * jitter(rng_)));
}

// postMu_ is held for the whole exchange, mu_ just for recording the result, so Status and Update
// need not wait for the network.
Duration Reporter::Attempt(const Context& ctx, Time now) {
  std::lock_guard attempt(postMu_);
  Result<void> r = PostOnce(ctx, now);
  // An exchange cut short by shutdown is no failure of the hub's.
  if (!r && ctx.Cancelled()) return wait_;
  {
    std::lock_guard lock(mu_);
    st_.last_try = now;
    if (r) {
      st_.last_ok = now;
      st_.last_err.clear();
      st_.failures = 0;
      st_.sent_ok++;
    } else {
      st_.last_err = r.error().Message();
      st_.failures++;
    }
  }
  if (r) {
    wait_ = opt_.Interval;
  } else {
    wait_ = backoff(wait_);
    Warnf("reporte al central falló (reintento en {}): {}",
          FormatDuration(Truncate(wait_, kSecond)), r.error());
  }
  return wait_;
}

void Reporter::Run(const Context& ctx) {
  Duration wait = opt_.Interval;
  while (ctx.SleepFor(wait)) wait = Attempt(ctx, Time::Now());
}

// Does nothing while a task is still joinable. The child context lets Close end this task without
// cancelling the caller's context.
void Reporter::Start(const Context& ctx) {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) return;
  taskCtx_ = ctx.Child();
  task_ = std::jthread([this, c = *taskCtx_] { Run(c); });
}

// Cancelling must come before the join, or the join would wait for the loop indefinitely. The task
// itself must not call this, since it would be joining itself.
void Reporter::Close() {
  std::lock_guard lock(taskMu_);
  if (taskCtx_) taskCtx_->Cancel();
  if (task_.joinable()) task_.join();
}

}  // namespace sw::report
