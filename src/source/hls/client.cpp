/*
 * Performs a GET on one reused libcurl handle and follows redirects by hand, so the decision to
 * send the configured headers is taken again for each hop. Get prepares a Transfer for every hop;
 * onWrite fills the caller's vector through it and onProgress watches the context for
 * cancellation. A single deadline covers all hops. Stopping a body early is reported by libcurl as
 * a write error, and the cut flag tells that deliberate stop from a real failure.
 */
#include "source/hls/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "config/config.h"
#include "source/hls/playlist.h"

namespace sw::source::hls {

namespace {

// Bytes of a non-200 body that are read before the transfer is given up.
constexpr size_t kDiscardLimit = 4096;

// Runs the global set-up exactly once, even when several clients are constructed at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  std::vector<uint8_t>* out = nullptr;
  size_t limit = 0;
  size_t discarded = 0;
  long status = 0;
  bool cut = false;  // stopped on purpose: limit reached or a body not worth reading
  const Context* ctx = nullptr;
};

// libcurl's body callback: returning fewer bytes than offered aborts the transfer, so each
// deliberate stop sets cut before it returns 0.
size_t onWrite(char* p, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  // Asked on the first piece of body, when the status line has already been parsed.
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) {
    t->discarded += len;
    if (t->discarded >= kDiscardLimit) {
      t->cut = true;
      return 0;
    }
    return len;
  }
  if (t->out->empty() && t->out->capacity() == 0) {
    curl_off_t cl = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl > 0) {
      // The announced length only sizes the allocation and is capped by limit, so a huge
      // Content-Length cannot reserve more than the caller allows.
      t->out->reserve(std::min(static_cast<size_t>(cl), t->limit));
    }
  }
  size_t room = t->limit - t->out->size();
  size_t take = std::min(room, len);
  t->out->insert(t->out->end(), reinterpret_cast<uint8_t*>(p),
                 reinterpret_cast<uint8_t*>(p) + take);
  // Also stops when the body fills the limit exactly. With a limit of 100 and 90 bytes held, a
  // piece of 20 contributes 10 and ends the transfer.
  if (take < len || t->out->size() >= t->limit) {
    t->cut = true;
    return 0;
  }
  return len;
}

// A non-zero result makes libcurl abort, which is how cancelling the context interrupts a request
// in progress.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->Cancelled() ? 1 : 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Impl {
  std::string origin;
  std::string originHost;
  Duration timeout;
  std::vector<std::string> headerLines;  // "Name: value"
  CURL* curl = nullptr;
};

Client::Client(std::string origin, Duration timeout,
               std::optional<std::map<std::string, std::string>> headers)
    : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->origin = std::move(origin);
  impl_->originHost = HostOf(impl_->origin);
  impl_->timeout = timeout;
  if (headers) {
    for (const auto& [k, v] : *headers) impl_->headerLines.push_back(k + ": " + v);
  }
  impl_->curl = curl_easy_init();
}

Client::~Client() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

Result<void> Client::Get(const Context& ctx, const std::string& url, size_t limit,
                         std::vector<uint8_t>& out, std::string* finalURL) {
  out.clear();
  unreachable_ = false;
  CURL* c = impl_->curl;
  if (!c) return Error("GET: libcurl no disponible");
  // Fixed once for the whole call: with a 10 s time-out, a first hop that takes 4 s leaves 6 s for
  // the rest.
  const MonoTime deadline = MonoNow() + impl_->timeout;
  std::string current = url;
  for (int hop = 0;; hop++) {
    // Decided on the URL of this hop, so headers dropped for a foreign host return if a later
    // redirect leads back to the origin's domain.
    bool withHeaders = !impl_->headerLines.empty() && Authorized(current, impl_->origin);
    curl_slist* hdrs = nullptr;
    if (withHeaders) {
      for (const auto& h : impl_->headerLines) hdrs = curl_slist_append(hdrs, h.c_str());
    }
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoNow()).count();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.curl = c;
    t.out = &out;
    t.limit = limit;
    t.ctx = &ctx;
    out.clear();

    // Clears the options of the previous hop, including its pointers to locals that no longer
    // exist, but keeps open connections for reuse.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Playlists name arbitrary URIs: only web requests, never file:// or the like.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "sigwarden/1.0");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    // At least 1, because libcurl reads 0 as no time-out at all.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(remaining, 1)));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = remaining <= 0 ? CURLE_OPERATION_TIMEDOUT : curl_easy_perform(c);
    // libcurl does not copy the list, so it is freed only after the transfer.
    curl_slist_free_all(hdrs);
    if (rc == CURLE_OPERATION_TIMEDOUT && remaining <= 0) {
      unreachable_ = true;
      return Errorf("GET {}: tiempo de espera agotado", config::RedactSecrets(current));
    }
    // A write error with cut set counts as an answer: its status is examined below, and a
    // truncated 200 body is a success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
      if (ctx.Cancelled()) return Errorf("GET {}: cancelado", config::RedactSecrets(current));
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      unreachable_ = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                     rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT ||
                     rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                     rc == CURLE_PARTIAL_FILE;
      return Errorf("GET {}: {}", config::RedactSecrets(current), why);
    }
    long status = t.status;
    // Asked again because onWrite never runs for an answer without a body, which would leave
    // t.status at 0.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      if (finalURL) *finalURL = current;
      return Ok();
    }
    if (isRedirect(status)) {
      char* loc = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
      if (loc && *loc) {
        // hop starts at 0, so ten redirects are followed and the eleventh is an error.
        if (hop >= kMaxRedirects)
          return Errorf("GET {}: demasiados redirects", config::RedactSecrets(loc));
        // The string belongs to the handle, so it is copied before the next round resets it.
        current = loc;
        continue;
      }
    }
    out.clear();
    // True when headers are configured but this hop did not get them; a 401 or 403 is then
    // explained by that.
    bool withheld = !impl_->headerLines.empty() && !withHeaders;
    if (withheld && (status == 401 || status == 403)) {
      return Errorf(
          "GET {}: HTTP {} (los headers de autenticación solo se mandan a {} y sus subdominios)",
          config::RedactSecrets(url), status, impl_->originHost);
    }
    unreachable_ = status >= 500;
    return Errorf("GET {}: HTTP {}", config::RedactSecrets(url), status);
  }
}

}  // namespace sw::source::hls
