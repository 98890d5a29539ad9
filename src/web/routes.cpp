// The dashboard's route table, its embedded pages and the small endpoints of the sink itself
// (/api/config, /api/self, /api/hub).
#include <nlohmann/json.hpp>

#include "web/assets.h"
#include "web/sink.h"

namespace sw::web {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

// The rows of the table, in its order; handlers of the sink itself are filled in by Handler.
std::vector<Route> baseTable() {
  using W = Who;
  // An empty list puts no limit on the method. Neither serveRoute nor Handler reads this column,
  // so a handler that takes only some methods tests for them itself, as the one for /api/login
  // does.
  const std::vector<std::string> any;
  const std::vector<std::string> rw = {"GET", "PUT"};
  // Columns: path, methods, who may call, whether the row exists only with logins on, handler. A
  // path ending in "/" also receives the paths below it, which is why the handlers of "/" and
  // "/fonts/" look at the rest of the path.
  return {
      {"/", any, W::LoggedIn, false, nullptr},
      {"/app.js", any, W::LoggedIn, false, nullptr},
      {"/fonts/", any, W::LoggedIn, false, nullptr},
      {"/img/", any, W::Everyone, false, nullptr},
      {"/login", any, W::Everyone, true, nullptr},
      {"/api/login", {"POST"}, W::Everyone, true, nullptr},
      {"/api/logout", any, W::LoggedIn, true, nullptr},
      {"/events", any, W::LoggedIn, false, nullptr},
      {"/api/recent", any, W::LoggedIn, false, nullptr},
      {"/api/config", any, W::LoggedIn, false, nullptr},
      {"/api/self", any, W::LoggedIn, false, nullptr},
      {"/api/hub", any, W::LoggedIn, false, nullptr},
      {"/api/streams", {"GET", "POST", "PATCH", "DELETE"}, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/thresholds", rw, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/snmp", rw, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/audio", rw, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/relay", rw, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/groups", rw, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/access", rw, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/premium/thumb-interval", rw, W::Support, true, nullptr},
      {"/api/premium/audit", {"GET"}, W::Support, true, nullptr},
      {"/api/incidents", any, W::LoggedIn, false, nullptr},
      {"/api/uptime", any, W::LoggedIn, false, nullptr},
      {"/api/history", any, W::LoggedIn, false, nullptr},
      {"/api/diag", any, W::AdminOrSupport, false, nullptr},
      {"/api/scte35", any, W::LoggedIn, false, nullptr},
      {"/api/versus", any, W::LoggedIn, false, nullptr},
      {"/api/thumb", any, W::LoggedIn, false, nullptr},
      {"/api/raw", any, W::LoggedIn, false, nullptr},
      {"/api/live", any, W::LoggedIn, false, nullptr},
      {"/api/live/mp4", any, W::LoggedIn, false, nullptr},
      {"/api/captures", {"GET", "DELETE"}, W::ReadAnyWriteAdmin, false, nullptr},
      {"/api/captures/download", any, W::LoggedIn, false, nullptr},
  };
}

void writeJSONError(http::Response& resp, int status, std::string_view msg) {
  WriteJSON(resp, status, Json{{"error", msg}});
}

// The body of a file with its headers; with a validator, If-None-Match equal to it byte for byte
// answers 304.
void serveFile(const http::Request& req, http::Response& resp, std::string_view body,
               std::string_view contentType, const std::string& etag = "") {
  resp.Header.Set("Content-Type", contentType);
  // no-cache lets the browser keep a copy but makes it ask again before each use; with an ETag
  // that question can be answered by an empty 304.
  resp.Header.Set("Cache-Control", "no-cache");
  if (!etag.empty()) {
    // Set before the comparison so that the 304 carries the validator too. A list of tags or a W/
    // form does not compare equal and simply gets the full body.
    resp.Header.Set("ETag", etag);
    if (req.Header.Has("If-None-Match") && req.Header.Get("If-None-Match") == etag) {
      resp.Status = 304;
      resp.Body.clear();
      return;
    }
  }
  resp.Status = 200;
  resp.Body.assign(body);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII only and independent of the locale, which suits host names and header tokens.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument, so the argument must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether Accept-Encoding admits gzip: "gzip" (or "*" when gzip is not named) with a non-zero q.
bool acceptsGzip(std::string_view header) {
  // Unset means not named at all, which differs from refused: "gzip;q=0, *" sets gzip to false and
  // star to true, and gzip wins, so the answer is no. "br, *" leaves gzip unset and the star
  // admits it.
  std::optional<bool> gzip, star;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string name = lower(trim(item.substr(0, semi)));
    bool ok = true;
    if (semi != std::string_view::npos) {
      std::string params = lower(item.substr(semi + 1));
      size_t q = params.find("q=");
      if (q != std::string::npos) {
        std::string_view v = trim(std::string_view(params).substr(q + 2));
        // A q made only of zeros and dots is a refusal: "0" and "0.000" refuse, "0.5" does not
        // because of its 5.
        ok = !(v.starts_with("0") && v.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    if (name == "gzip" || name == "x-gzip") gzip = ok;
    if (name == "*") star = ok;
  }
  if (gzip) return *gzip;
  return star.value_or(false);
}

// A name after /fonts/ or /img/: non-empty, no "/" or "\", with the set's extension.
bool validName(std::string_view name, std::string_view ext) {
  // With no separators the name cannot leave its directory. The size test refuses a bare extension
  // such as ".png".
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.size() > ext.size() &&
         name.ends_with(ext);
}

// The host (and port) of an Origin or Referer value: "http://h:8080/x" gives "h:8080"; empty for
// anything else ("null" included).
std::string_view originHost(std::string_view v) {
  size_t scheme = v.find("://");
  if (scheme == std::string_view::npos) return {};
  v.remove_prefix(scheme + 3);
  return v.substr(0, v.find_first_of("/?#"));
}

// A state-changing request that a page of another site made: its Origin (or, without one, its
// Referer) is present and names a host other than the one the request was sent to. A browser
// never lets a page of another site set Host or X-Forwarded-Host (a reverse proxy in front may
// pass the host the browser used in the latter).
bool crossSite(const http::Request& req) {
  std::string from = req.Header.Get("Origin");
  if (from.empty()) from = req.Header.Get("Referer");
  // Neither header is present, as with command-line clients; such requests pass on to the role
  // checks.
  if (from.empty()) return false;
  std::string_view host = originHost(from);
  // A header that is present but has no host, such as "Origin: null", counts as foreign.
  if (host.empty()) return true;
  std::string fwd = req.Header.Get("X-Forwarded-Host");
  // Each proxy may append its own entry, so only the first counts: "a.example, b.example" gives
  // "a.example".
  std::string_view fwdFirst = trim(std::string_view(fwd).substr(0, fwd.find(',')));
  // Hosts compare without case but with the port: "H:8080" equals "h:8080", while "h" does not.
  // The scheme is left out, so a proxy that ends TLS does not make its own pages foreign.
  return lower(host) != lower(req.Header.Get("Host")) &&
         (fwdFirst.empty() || lower(host) != lower(fwdFirst));
}

// A body sent as anything but JSON (a plain HTML form can send text/plain without asking).
bool notJSON(const http::Request& req) {
  // A request without a body has nothing to mislabel, so a DELETE with only query parameters needs
  // no Content-Type.
  if (req.Body.empty()) return false;
  std::string ct = lower(trim(req.Header.Get("Content-Type")));
  // The semicolon admits parameters such as "; charset=utf-8" without admitting longer type names
  // such as "application/json-patch+json".
  return !(ct == "application/json" || ct.starts_with("application/json;"));
}

}  // namespace

// Takes effect at the next call of Handler, which builds the table from handlers_. A second
// handler for the same path replaces the first.
void Sink::Handle(const std::string& path, http::Handler h) { handlers_[path] = std::move(h); }

// Like Handle, this must come before Handler. An added row replaces the whole row of the same
// path, its access rule included.
void Sink::AddRoute(Route r) { extra_.push_back(std::move(r)); }

// Empty until Handler has built the table.
std::vector<Route> Sink::Routes() const { return table_; }

std::string Sink::Role(const http::Request& req) const {
  // With logins off everybody is "admin", so the viewer redaction does not apply either.
  if (!authOn_ || !auth_) return "admin";
  return auth_->Role(req);
}

void Sink::serveRoute(const Route& r, const http::Request& req, http::Response& resp) const {
  // These two tests come before the login check and do not depend on it, so they also cover
  // /api/login and a dashboard that runs with logins off.
  if (IsMutating(req.Method)) {
    if (crossSite(req)) return writeJSONError(resp, 403, "pedido de otro origen: no permitido");
    if (notJSON(req)) {
      return writeJSONError(resp, 415,
                            "el cuerpo tiene que ir como Content-Type: application/json");
    }
  }
  // Order matters: no identity gives 401 before any rule on roles gives 403. A viewer may GET
  // /api/thresholds but not PUT it; an "admin" is still refused on a Support row.
  if (authOn_ && r.Who != Who::Everyone) {
    std::string role = Role(req);
    if (role.empty()) return writeJSONError(resp, 401, "no autorizado");
    if (r.Who == Who::Support && role != "super") {
      return writeJSONError(resp, 403, "requiere la cuenta de soporte del fabricante");
    }
    // Logging out is no write in this sense; otherwise a viewer could not end the session with a
    // POST.
    bool write = IsMutating(req.Method) && r.Path != "/api/logout";
    // A viewer who only reads /api/diag gets plain text instead of the JSON error; a write to it
    // falls through to the next test.
    if (role == "viewer" && !write && r.Path == "/api/diag") {
      return api::PlainError(resp, 403, "el paquete de diagnóstico es del administrador");
    }
    if (role == "viewer" && (write || (r.Path != "/api/diag" && r.Who == Who::AdminOrSupport))) {
      return writeJSONError(resp, 403, "sesión de solo lectura: no permitido");
    }
  }
  // A row can stay without a handler when nobody registered one; it then answers like an unknown
  // path, but only after the access checks.
  if (!r.Handle) return api::PlainError(resp, 404, kNotFound);
  r.Handle(req, resp);
}

void Sink::buildTable() {
  std::map<std::string, http::Handler> own;
  own["/"] = [](const http::Request& req, http::Response& resp) {
    // "/" also catches paths that no other row matches, so anything but the exact path is a 404.
    if (req.Path != "/") return api::PlainError(resp, 404, kNotFound);
    serveFile(req, resp, assets::Find("static/index.html").value_or(""),
              "text/html; charset=utf-8");
  };
  own["/login"] = [](const http::Request& req, http::Response& resp) {
    serveFile(req, resp, assets::Find("static/login.html").value_or(""),
              "text/html; charset=utf-8");
  };
  // The handler below keeps views, not copies, of the embedded script.
  std::string_view app = assets::Find("static/app.js").value_or("");
  std::optional<std::string_view> appGz = assets::Find("static/app.js.gz");
  appETag_ = assets::ETag(app);
  own["/app.js"] = [this, app, appGz](const http::Request& req, http::Response& resp) {
    // Set for both forms, so a shared cache does not hand the gzip bytes to a client that cannot
    // read them.
    resp.Header.Set("Vary", "Accept-Encoding");
    if (appGz && acceptsGzip(req.Header.Get("Accept-Encoding"))) {
      resp.Header.Set("Content-Encoding", "gzip");
      return serveFile(req, resp, *appGz, "application/javascript; charset=utf-8", appETag_);
    }
    serveFile(req, resp, app, "application/javascript; charset=utf-8", appETag_);
  };
  auto fileSet = [](std::string prefix, std::string dir, std::string ext, std::string ctype) {
    // Copies the four strings, since the handler outlives this call. The path is known to start
    // with prefix because the router chose this row by it.
    return [=](const http::Request& req, http::Response& resp) {
      std::string_view name = std::string_view(req.Path).substr(prefix.size());
      std::optional<std::string_view> body;
      // The name is checked before it is joined to the directory; a bad name and a missing file
      // give the same 404.
      if (validName(name, ext)) body = assets::Find(dir + std::string(name));
      if (!body) return api::PlainError(resp, 404, kNotFound);
      serveFile(req, resp, *body, ctype, assets::ETag(*body));
    };
  };
  own["/fonts/"] = fileSet("/fonts/", "static/fonts/", ".woff2", "font/woff2");
  own["/img/"] = fileSet("/img/", "img/", ".png", "image/png");
  own["/events"] = [this](const http::Request& req, http::Response& resp) {
    serveEvents(req, resp);
  };
  // One stream's recent ring, the history frame /events leaves out with ?history=.
  own["/api/recent"] = [this](const http::Request& req, http::Response& resp) {
    std::string id = req.QueryValue("id");
    if (id.empty()) return api::PlainError(resp, 400, "falta ?id=");
    // A stream without points (or not monitored) has an empty ring, not an error: the page asks
    // as soon as it shows a stream, also one added a moment ago.
    std::optional<std::string> h = HistoryJSON(id);
    resp.Status = 200;
    resp.Header.Set("Content-Type", "application/json; charset=utf-8");
    resp.Body = h ? std::move(*h) : HistRing{}.EventJSON(id);
  };
  own["/api/login"] = [this](const http::Request& req, http::Response& resp) {
    if (req.Method != "POST") {
      resp.Status = 405;
      resp.Body.clear();
      return;
    }
    // auth_ is not null here: the row is LoginsOnly, and authOn_ requires an Authenticator.
    auth_->Login(resp, req);
  };
  own["/api/logout"] = [this](const http::Request& req, http::Response& resp) {
    auth_->Logout(resp, req);
  };
  own["/api/config"] = [this](const http::Request& req, http::Response& resp) {
    resp.Status = 200;
    resp.Header.Set("Content-Type", "application/json");
    resp.Body = Capabilities(req).dump();
  };
  own["/api/self"] = [this](const http::Request&, http::Response& resp) {
    if (!P.Self) return api::PlainError(resp, 404, "no disponible");
    Json j = P.Self->Sample();
    // The process sample knows nothing of streams, so their number is added here, or 0 without a
    // stream API.
    j["streams"] = api_ ? api_->List().size() : 0;
    WriteJSON(resp, 200, j);
  };
  own["/api/hub"] = [this](const http::Request&, http::Response& resp) {
    WriteJSON(resp, 200, P.Hub ? P.Hub->Status() : Json{{"enabled", false}});
  };

  // Starts afresh, so a repeated call of Handler does not duplicate rows.
  table_.clear();
  const std::vector<Route> base = baseTable();
  for (Route r : base) {
    if (r.LoginsOnly && !authOn_) continue;
    // The sink's own handler goes in first and one registered through Handle replaces it, while
    // the row keeps its access rule.
    if (auto it = own.find(r.Path); it != own.end()) r.Handle = it->second;
    if (auto it = handlers_.find(r.Path); it != handlers_.end()) r.Handle = it->second;
    table_.push_back(std::move(r));
  }
  // Registered paths outside the base table become rows for any logged-in caller. The test is
  // against base, not table_: a LoginsOnly path dropped above must not come back here with logins
  // off.
  for (const auto& [path, h] : handlers_) {
    bool known =
        std::any_of(base.begin(), base.end(), [&](const Route& r) { return r.Path == path; });
    if (!known) table_.push_back(Route{path, {}, Who::LoggedIn, false, h});
  }
  for (const Route& r : extra_) {
    if (r.LoginsOnly && !authOn_) continue;
    // The old row goes first, so each path stays in the table once; of two added rows with the
    // same path the later one wins.
    std::erase_if(table_, [&](const Route& t) { return t.Path == r.Path; });
    table_.push_back(r);
  }
}

nlohmann::json Sink::Capabilities(const http::Request& req) const {
  // Sorted keys: a plain (not insertion-ordered) JSON object.
  nlohmann::json c;
  c["role"] = Role(req);
  // A missing provider reads as false through the short circuit, so the page can hide what this
  // server does not offer.
  c["live"] = P.Media && P.Media->PreviewEnabled();
  c["captures"] = P.Media && P.Media->HasCaptures();
  c["thumbs"] = P.Media && P.Media->HasThumbs();
  c["events"] = P.Incidents != nullptr;
  c["history"] = P.History != nullptr;
  c["history_days"] = P.HistoryDays;
  c["auth"] = authOn_;
  c["snmp"] = true;
  c["audio"] = P.AudioOn;
  c["relay"] = api_ && api_->RelayAnyAllowed();
  c["relay_udp"] = api_ && api_->RelayAllowed();
  c["relay_srt"] = api_ && api_->RelaySRTAllowed();
  c["problems"] = api_ && api_->ProblemsAllowed();
  c["premium"] = authOn_;
  c["web_open"] = P.WebOpen;
  c["self"] = P.Self != nullptr;
  c["hub"] = P.Hub != nullptr;
  c["version"] = opt_.Version;
  c["diag"] = true;
  return c;
}

http::Handler Sink::Handler(StreamAPI* api, std::shared_ptr<Authenticator> auth, Gate gate) {
  api_ = api;
  auth_ = std::move(auth);
  // Must be settled before buildTable, which drops the LoginsOnly rows by it. An Authenticator
  // that is present but not enabled counts as logins off.
  authOn_ = auth_ && auth_->Enabled();
  startCutOff();
  buildTable();
  http::Router mux;
  for (const Route& r : table_) {
    // Each handler holds its own copy of the row, so the router does not depend on table_
    // afterwards. It also holds this, so the Sink must outlive the returned handler.
    mux.Handle(r.Path, [this, r](const http::Request& req, http::Response& resp) {
      serveRoute(r, req, resp);
    });
  }
  // Redaction wraps the whole router, so a new route is covered without doing anything. The stream
  // list is read anew for each viewer request.
  http::Handler h = redactForViewer(
      [this](const http::Request& req) { return Role(req); },
      [this] { return api_ ? api_->List() : std::vector<monitor::StreamSpec>{}; }, mux.AsHandler());
  // The gate goes around redaction and the security headers around both, so answers the gate gives
  // itself carry the headers too.
  if (authOn_ && gate) h = gate(std::move(h));
  return SecurityHeaders(std::move(h));
}

}  // namespace sw::web
