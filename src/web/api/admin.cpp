/*
 * Answers the administration requests of the web API: a handler branches on the method, checks the
 * JSON body and passes the values to env.api, which holds the state. Bodies are type-checked
 * before anything is stored, so a malformed one changes nothing. Where an omitted secret has to
 * survive an update, the handler starts from the stored record, overlays the request and writes
 * the result back in one call at the end. Reads of the SNMP, access and relay settings tell
 * whether a secret is set instead of returning its field.
 */
#include "web/api/admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "auth/bcrypt.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "relay/url.h"
#include "web/api/reply.h"

namespace sw::web::api {
namespace {

constexpr std::string_view kBadBody = "body inválido";
constexpr std::string_view kNotFound = "stream no encontrado";
// Compared with the text of ChangeURL's error to choose 409 over 400, so the two wordings have to
// stay identical.
constexpr std::string_view kMustPause =
    "el stream tiene que estar pausado para cambiarle la dirección";

std::string trim(const std::string& s) { return std::string(TrimSpace(s)); }

// bcrypt reads 72 bytes of a password: a longer one is refused rather than cut.
std::string tooLong() {
  return fmt::format("la clave supera los {} bytes", auth::kBcryptMaxPassword);
}

std::string notMonitored(const std::string& id) {
  return fmt::format("no se está monitoreando {}", Quote(id));
}

// A JSON value decoded into T with the record's own reader; the library's complaint otherwise.
template <class T>
Result<T> decodeAs(const Json& j) {
  // The exception stops here, so handlers can treat a value of the wrong type like any other
  // failed Result.
  try {
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// /api/streams

struct bulkItem {
  std::string url, name, group;
};

Result<std::vector<bulkItem>> decodeBulk(const Json& list) {
  std::vector<bulkItem> items;
  // A null list is an empty one. A null element further down becomes an item with an empty url, so
  // it still gets its own failed entry in the reply and the results stay aligned with the request.
  if (list.is_null()) return items;
  if (!list.is_array()) return Error("lista inválida");
  for (const Json& e : list) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_object()) return Error("lista inválida");
    bulkItem it;
    // A member without a value leaves its field empty; one that StringMember rejects fails the
    // whole list, not just this item.
    for (auto [name, dst] : {std::pair{"url", &it.url}, {"name", &it.name}, {"group", &it.group}}) {
      Result<std::optional<std::string>> v = StringMember(e, name);
      if (!v) return v.error();
      if (*v) *dst = **v;
    }
    items.push_back(std::move(it));
  }
  return items;
}

// Adds a list of streams, with replace first removing those the list does not name. Once the list
// decodes the answer is 200 even if single items fail; their errors are in results, in request
// order.
void bulkImport(const AdminEnv& env, const Json& list, bool replace, http::Response& resp) {
  Result<std::vector<bulkItem>> items = decodeBulk(list);
  if (!items) {
    JSONError(resp, 400, "lista inválida (se esperaba [{\"url\":...}])");
    return;
  }
  // Collected before any removal and trimmed like the urls added below, so that a stream already
  // monitored under the same url is kept instead of being removed and added again.
  std::set<std::string> wanted;
  for (const bulkItem& it : *items) {
    std::string u = trim(it.url);
    if (!u.empty()) wanted.insert(u);
  }
  int removed = 0;
  if (replace) {
    for (const monitor::StreamSpec& s : env.api->List()) {
      if (!wanted.count(s.URL) && env.api->Remove(s.URL)) removed++;
    }
  }
  // Listed again after the removals, so it reflects what is really left. Each successful add joins
  // it, which turns a repeated url into a skip: two equal new urls give added 1, skipped 1, total
  // 2.
  std::set<std::string> present;
  for (const monitor::StreamSpec& s : env.api->List()) present.insert(s.URL);

  int added = 0, skipped = 0;
  Json results = Json::array();
  for (const bulkItem& it : *items) {
    std::string u = trim(it.url);
    Json r = Json::object();
    r["url"] = u;
    if (u.empty()) {
      r["ok"] = false;
      r["error"] = "url vacía";
    } else if (present.count(u)) {
      // An existing stream counts as a success but keeps its name and group; those in the item are
      // not applied.
      r["ok"] = true;
      skipped++;
    } else if (Result<void> a = env.api->Add(u, trim(it.name)); !a) {
      r["ok"] = false;
      r["error"] = a.error().Message();
    } else {
      present.insert(u);
      // The stream is addressed by its url here, so the group can only be set once Add has
      // succeeded.
      if (std::string g = trim(it.group); !g.empty()) env.api->SetGroup(u, g);
      r["ok"] = true;
      added++;
    }
    results.push_back(std::move(r));
  }
  WriteJSON(resp, 200,
            Json{{"added", added},
                 {"removed", removed},
                 {"results", std::move(results)},
                 {"skipped", skipped},
                 {"total", items->size()}});
}

void listStreams(const AdminEnv& env, http::Response& resp) {
  Json list = Json::array();
  for (const monitor::StreamSpec& s : env.api->List()) {
    // A separate JSON value: erasing the passphrase below does not touch the stored record.
    Json j = s;
    // The relay passphrase stays in the state file.
    if (j.contains("relay")) j["relay"].erase("passphrase");
    list.push_back(std::move(j));
  }
  WriteJSON(resp, 200, Json{{"streams", std::move(list)}});
}

void addStreams(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  Result<Json> body = ReadBody(req, kBodyMiB);
  if (!body) return JSONError(resp, 400, kBadBody);
  // A bare array has no place for a replace flag, so this form only adds.
  if (HasPrefix(TrimSpace(req.Body), "[")) return bulkImport(env, *body, false, resp);
  if (!body->is_object()) return JSONError(resp, 400, kBadBody);
  Result<std::optional<std::string>> url = StringMember(*body, "url");
  Result<std::optional<std::string>> name = StringMember(*body, "name");
  Result<std::optional<std::string>> group = StringMember(*body, "group");
  Result<std::optional<bool>> replace = BoolMember(*body, "replace");
  // Checked ahead of the bulk form too, so a wrongly typed replace is refused before any stream is
  // removed.
  if (!url || !name || !group || !replace) return JSONError(resp, 400, kBadBody);

  // An empty list is not a bulk import: with "replace" it would remove every stream.
  if (auto it = body->find("streams");
      it != body->end() && !it->is_null() && !(it->is_array() && it->empty())) {
    // A value that is not an array, such as a string or an object, also gets here and is turned
    // into a 400 by decodeBulk.
    return bulkImport(env, *it, replace->value_or(false), resp);
  }
  std::string u = trim(url->value_or(""));
  // An empty streams list without a url ends here as a 400.
  if (u.empty()) {
    return JSONError(resp, 400,
                     "body esperado: {\"url\": \"srt://...\", \"name\": \"opcional\"} o "
                     "{\"streams\": [...]}");
  }
  if (Result<void> a = env.api->Add(u, trim(name->value_or(""))); !a) {
    return JSONError(resp, 400, a.error().Message());
  }
  if (std::string g = trim(group->value_or("")); !g.empty()) env.api->SetGroup(u, g);
  // Echoes the url as it was sent, while the one handed to Add is trimmed.
  WriteJSON(resp, 201, Json{{"added", url->value_or("")}});
}

void changeStream(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  Result<Json> body = ReadBody(req, kBody64KiB);
  if (!body || !body->is_object()) return JSONError(resp, 400, kBadBody);
  Result<std::optional<std::string>> name = StringMember(*body, "name");
  Result<std::optional<std::string>> group = StringMember(*body, "group");
  Result<std::optional<std::string>> url = StringMember(*body, "url");
  Result<std::optional<bool>> paused = BoolMember(*body, "paused");
  if (!name || !group || !url || !paused) return JSONError(resp, 400, kBadBody);

  std::string id = req.QueryValue("id");
  // These test whether a member was given, not whether it has text: {"group": ""} passes and hands
  // an empty group to SetGroup, whereas adding a stream ignores an empty group.
  if (id.empty() || (!*name && !*group && !*url && !*paused)) {
    return JSONError(resp, 400,
                     "se esperaba ?id= y {\"name\"}, {\"group\"}, {\"paused\"} y/o {\"url\"}");
  }
  // An address change is handled by itself: the reply goes out from this block, and a name, group
  // or paused in the same body is not applied.
  if (*url) {
    std::string to = trim(**url);
    if (Result<void> r = env.api->ChangeURL(id, to); !r) {
      return JSONError(resp, r.error().Message() == kMustPause ? 409 : 400, r.error().Message());
    }
    return WriteJSON(resp, 200, Json{{"updated", id}, {"url", to}});
  }
  bool found = true;
  // The call stands to the left of && so that it runs even when an earlier step found nothing; a
  // single miss still turns the reply into a 404.
  if (*name) found = env.api->Rename(id, trim(**name)) && found;
  if (*group) found = env.api->SetGroup(id, trim(**group)) && found;
  if (*paused) {
    // Two different failures: an error is a refusal and answers 400 with its text, while a false
    // ok counts as an unknown stream and leads to the 404 below.
    auto [ok, err] = env.api->SetPaused(id, **paused);
    if (!err) return JSONError(resp, 400, err.error().Message());
    found = ok && found;
  }
  if (!found) return JSONError(resp, 404, notMonitored(id));
  WriteJSON(resp, 200, Json{{"updated", id}});
}

}  // namespace

void HandleStreams(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  if (req.Method == "GET") return listStreams(env, resp);
  if (req.Method == "POST") return addStreams(env, req, resp);
  if (req.Method == "PATCH") return changeStream(env, req, resp);
  if (req.Method == "DELETE") {
    std::string id = req.QueryValue("id");
    // An empty id never reaches Remove and gets the same 404 as an unknown one.
    if (id.empty() || !env.api->Remove(id)) return JSONError(resp, 404, notMonitored(id));
    return WriteJSON(resp, 200, Json{{"removed", id}});
  }
  resp.Status = 405;
  resp.Body.clear();
}

// ---------------------------------------------------------------------------------------------

void HandleThresholds(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  if (req.Method == "GET") {
    auto [def, own] = env.api->Thresholds();
    Json streams = Json::object();
    for (const auto& [id, th] : own) streams[id] = th;
    return WriteJSON(resp, 200, Json{{"default", def}, {"streams", std::move(streams)}});
  }
  if (req.Method != "PUT") return MethodNotAllowed(resp);
  Result<Json> body = ReadBody(req, kBodyDefault);
  if (!body) return PlainError(resp, 400, body.error().Message());
  std::string id = req.QueryValue("id");
  if (id.empty()) {
    Result<monitor::Thresholds> th = decodeAs<monitor::Thresholds>(*body);
    if (!th) return PlainError(resp, 400, th.error().Message());
    env.api->SetDefaultThresholds(*th);
    return WriteNoContent(resp);
  }
  // Decoded as an optional, unlike the defaults above, so that a stream can also be left without
  // thresholds of its own.
  Result<std::optional<monitor::Thresholds>> th =
      decodeAs<std::optional<monitor::Thresholds>>(*body);
  if (!th) return PlainError(resp, 400, th.error().Message());
  if (!env.api->SetStreamThresholds(id, *th)) return PlainError(resp, 404, kNotFound);
  WriteNoContent(resp);
}

void HandleGroups(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  if (req.Method == "GET") {
    auto [order, groups] = env.api->Groups();
    Json streams = Json::object();
    for (const auto& [id, g] : groups) streams[id] = g;
    return WriteJSON(resp, 200, Json{{"order", order}, {"streams", std::move(streams)}});
  }
  if (req.Method != "PUT") return MethodNotAllowed(resp);
  Result<Json> body = ReadBody(req, kBody64KiB);
  if (!body) return PlainError(resp, 400, body.error().Message());
  if (!body->is_object()) return PlainError(resp, 400, "json: se esperaba {\"order\": [...]}");
  std::vector<std::string> order;
  // A missing or null order leaves the vector empty, and that empty order is what gets stored.
  if (auto it = body->find("order"); it != body->end() && !it->is_null()) {
    Result<std::vector<std::string>> o = decodeAs<std::vector<std::string>>(*it);
    if (!o) return PlainError(resp, 400, o.error().Message());
    order = std::move(*o);
  }
  env.api->SetGroupOrder(order);
  WriteNoContent(resp);
}

void HandleAudio(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  // Tested before the method, so reading the settings is a 404 as well when audio is off.
  if (!env.audioOn) return PlainError(resp, 404, "medición de audio no disponible (falta ffmpeg)");
  if (req.Method == "GET") {
    auto [def, own] = env.api->AudioSettings();
    Json streams = Json::object();
    for (const auto& [id, on] : own) streams[id] = on;
    return WriteJSON(resp, 200, Json{{"default", def}, {"streams", std::move(streams)}});
  }
  if (req.Method != "PUT") return MethodNotAllowed(resp);
  Result<Json> body = ReadBody(req, kBodyDefault);
  if (!body) return PlainError(resp, 400, body.error().Message());
  std::string id = req.QueryValue("id");
  if (id.empty()) {
    if (!body->is_boolean()) return PlainError(resp, 400, "json: se esperaba true o false");
    env.api->SetAudioDefault(body->get<bool>());
    return WriteNoContent(resp);
  }
  if (!body->is_boolean() && !body->is_null()) {
    return PlainError(resp, 400, "json: se esperaba true, false o null");
  }
  // Three states: true and false are the stream's own setting, and null leaves this empty, meaning
  // it has none. The default above has nothing to fall back on and therefore takes no null.
  std::optional<bool> on;
  if (body->is_boolean()) on = body->get<bool>();
  if (!env.api->SetStreamAudio(id, on)) return PlainError(resp, 404, kNotFound);
  WriteNoContent(resp);
}

void HandleSNMP(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  if (req.Method == "GET") {
    monitor::SNMPConfig c = env.api->SNMPConfig();
    return WriteJSON(resp, 200,
                     Json{{"alarm_on", c.AlarmOn},
                          {"enabled", c.Enabled},
                          {"has_community", !c.Community.empty()},
                          {"target", c.Target}});
  }
  if (req.Method != "PUT") return MethodNotAllowed(resp);
  Result<Json> body = ReadBody(req, kBodyDefault);
  if (!body) return PlainError(resp, 400, body.error().Message());
  if (!body->is_object()) return PlainError(resp, 400, "json: se esperaba un objeto");
  Result<std::optional<bool>> enabled = BoolMember(*body, "enabled");
  Result<std::optional<std::string>> target = StringMember(*body, "target");
  Result<std::optional<std::string>> community = StringMember(*body, "community");
  Result<std::optional<std::string>> alarm = StringMember(*body, "alarm_on");
  // A null pointer stands for a member that was read without error. The errors are tried in this
  // order, so with two bad members only the first is reported.
  for (const Error* e :
       {enabled ? nullptr : &enabled.error(), target ? nullptr : &target.error(),
        community ? nullptr : &community.error(), alarm ? nullptr : &alarm.error()}) {
    if (e) return PlainError(resp, 400, e->Message());
  }
  // Starts from the stored config because an omitted community must survive. The other fields do
  // not: a body of {"community": "x"} also sets enabled to false and empties the target.
  monitor::SNMPConfig c = env.api->SNMPConfig();
  c.Enabled = enabled->value_or(false);
  c.Target = trim(target->value_or(""));
  if (*community) c.Community = **community;
  // Anything other than "down", a missing member included, is stored as "any".
  c.AlarmOn = alarm->value_or("") == "down" ? "down" : "any";
  // An explicit empty community ends here too: it does not keep the stored value but resets it to
  // "public".
  if (c.Community.empty()) c.Community = "public";
  env.api->SetSNMPConfig(c);
  WriteNoContent(resp);
}

void HandleAccess(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  if (!env.authOn) {
    return PlainError(resp, 404, "sin autenticación habilitada (-auth): el modo viewer no aplica");
  }
  if (req.Method == "GET") {
    monitor::AccessConfig c = env.api->AccessConfig();
    return WriteJSON(resp, 200,
                     Json{{"admin_changed", !c.AdminHash.empty()},
                          {"has_password", !c.ViewerHash.empty()},
                          {"viewer_enabled", c.ViewerEnabled},
                          {"viewer_user", c.ViewerUser}});
  }
  if (req.Method != "PUT") return MethodNotAllowed(resp);
  Result<Json> body = ReadBody(req, kBody64KiB);
  if (!body) return PlainError(resp, 400, body.error().Message());
  if (!body->is_object()) return PlainError(resp, 400, "json: se esperaba un objeto");
  Result<std::optional<bool>> on = BoolMember(*body, "viewer_enabled");
  Result<std::optional<std::string>> user = StringMember(*body, "viewer_user");
  Result<std::optional<std::string>> viewerPass = StringMember(*body, "viewer_password");
  Result<std::optional<std::string>> adminPass = StringMember(*body, "admin_password");
  Result<std::optional<std::string>> adminCurrent = StringMember(*body, "admin_current");
  for (const Error* e :
       {on ? nullptr : &on.error(), user ? nullptr : &user.error(),
        viewerPass ? nullptr : &viewerPass.error(), adminPass ? nullptr : &adminPass.error(),
        adminCurrent ? nullptr : &adminCurrent.error()}) {
    if (e) return PlainError(resp, 400, e->Message());
  }

  // Works on a copy, so each error return below leaves the stored access untouched, even after a
  // new hash was computed. Hashes that the request does not replace are carried over.
  monitor::AccessConfig c = env.api->AccessConfig();
  c.ViewerEnabled = on->value_or(false);
  c.ViewerUser = trim(user->value_or(""));
  if (std::string np = adminPass->value_or(""); !np.empty()) {
    // Lengths are in bytes of the untrimmed password, and exactly 8 is accepted. These cheap tests
    // come first, then the current password, and the deliberately slow hash last.
    if (np.size() < 8) return PlainError(resp, 400, "la clave nueva es demasiado corta");
    if (np.size() > auth::kBcryptMaxPassword) return PlainError(resp, 400, tooLong());
    // Without a check function the admin password cannot be changed: a missing callback is refused
    // just like a wrong current password.
    if (!env.checkAdminPassword || !env.checkAdminPassword(adminCurrent->value_or(""))) {
      return PlainError(resp, 403, "la clave actual no coincide");
    }
    Result<std::string> h = auth::HashPassword(np, env.bcryptCost);
    if (!h) return PlainError(resp, 500, "no se pudo procesar la clave");
    c.AdminHash = *h;
  }
  if (std::string vp = viewerPass->value_or(""); !vp.empty()) {
    if (vp.size() < 8) return PlainError(resp, 400, "la clave del viewer es demasiado corta");
    if (vp.size() > auth::kBcryptMaxPassword) return PlainError(resp, 400, tooLong());
    Result<std::string> h = auth::HashPassword(vp, env.bcryptCost);
    if (!h) return PlainError(resp, 500, "no se pudo procesar la clave");
    c.ViewerHash = *h;
  }
  // No user means no viewer. This drops even a hash computed just above, and it has to come before
  // the next test: a request with viewer_enabled true and no user is stored as disabled instead of
  // being refused.
  if (c.ViewerUser.empty()) {
    c.ViewerHash.clear();
    c.ViewerEnabled = false;
  }
  // Looks at the hash after stored and new values are merged, so the viewer can be enabled without
  // sending a password when one was set before.
  if (c.ViewerEnabled && c.ViewerHash.empty()) {
    return PlainError(resp, 400, "falta la clave del viewer");
  }
  // Applies to a disabled viewer as well, so a clashing name is not stored to be enabled later.
  if (!c.ViewerUser.empty() && env.isAdminUser && env.isAdminUser(c.ViewerUser)) {
    return PlainError(resp, 400, "el usuario del viewer no puede ser el mismo que el de -auth");
  }
  env.api->SetAccessConfig(c);
  WriteNoContent(resp);
}

void HandleRelay(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  if (!env.api->RelayAnyAllowed()) {
    return PlainError(resp, 404, "salida no disponible (requiere -relay)");
  }
  if (req.Method == "GET") {
    Json status = Json::object();
    Json streams = Json::object();
    for (const auto& [id, r] : env.api->RelaySettings()) {
      if (r) {
        Json v{{"url", r->URL}, {"enabled", r->Enabled}};
        if (!r->Passphrase.empty()) v["has_passphrase"] = true;
        streams[id] = std::move(v);
      } else {
        // A stream that has an entry but no relay is listed as null instead of being left out.
        streams[id] = nullptr;
      }
      // Asked for each listed id, with or without a relay; an id without a status is absent from
      // the status object.
      if (env.relayStatus) {
        if (std::optional<Json> st = env.relayStatus(id)) status[id] = std::move(*st);
      }
    }
    return WriteJSON(resp, 200,
                     Json{{"status", std::move(status)}, {"streams", std::move(streams)}});
  }
  if (req.Method != "PUT") return MethodNotAllowed(resp);
  std::string id = req.QueryValue("id");
  if (id.empty()) return PlainError(resp, 400, "falta ?id=");
  Result<Json> body = ReadBody(req, kBodyDefault);
  if (!body) return PlainError(resp, 400, body.error().Message());

  // Stays empty for a null body, and SetStreamRelay is then called with no relay for this stream.
  std::optional<monitor::RelayConfig> setting;
  if (!body->is_null()) {
    if (!body->is_object()) return PlainError(resp, 400, "json: se esperaba un objeto o null");
    Result<std::optional<std::string>> url = StringMember(*body, "url");
    Result<std::optional<bool>> enabled = BoolMember(*body, "enabled");
    Result<std::optional<std::string>> pass = StringMember(*body, "passphrase");
    for (const Error* e : {url ? nullptr : &url.error(), enabled ? nullptr : &enabled.error(),
                           pass ? nullptr : &pass.error()}) {
      if (e) return PlainError(resp, 400, e->Message());
    }
    monitor::RelayConfig r;
    r.URL = url->value_or("");
    r.Enabled = enabled->value_or(false);
    std::map<std::string, std::optional<monitor::RelayConfig>> stored = env.api->RelaySettings();
    // A body without a passphrase keeps the stored one, which clients cannot send back because
    // reads do not return it. An empty string overrides it on the line after this block and so
    // clears it.
    if (auto it = stored.find(id); it != stored.end() && it->second) {
      r.Passphrase = it->second->Passphrase;
    }
    if (*pass) r.Passphrase = **pass;
    auto refuse = [&resp](const char* code, std::string_view msg) {
      WriteJSON(resp, 400, Json{{"code", code}, {"error", msg}});
    };
    if (!HasPrefix(ToLower(r.URL), "srt://")) {
      if (!pass->value_or("").empty()) {
        return refuse("pass_udp", "la passphrase solo aplica a la salida srt://");
      }
      r.Passphrase.clear();
    }
    // A disabled relay is stored without these checks. Enabling it takes another PUT with the url,
    // which is then judged in full.
    if (r.Enabled) {
      Result<relay::Dest> dest = relay::ParseURL(r.URL);
      if (!dest) return refuse("bad_url", dest.error().Message());
      if (Result<void> v = relay::ValidatePassphrase(r.Passphrase); !v) {
        return refuse("pass_len", v.error().Message());
      }
      const relay::LoopCheck loop(*dest);  // resolves the destination once
      // Compares the destination with every monitored stream, not just the one being relayed,
      // since feeding another of them is refused as a loop too.
      for (const monitor::StreamSpec& s : env.api->List()) {
        if (loop.Into(s.URL)) {
          return refuse("loop", "el destino es un stream monitoreado por este agente (loop)");
        }
      }
    }
    setting = std::move(r);
  }
  if (!env.api->SetStreamRelay(id, setting)) return PlainError(resp, 404, kNotFound);
  WriteNoContent(resp);
}

void HandleThumbInterval(const AdminEnv& env, const http::Request& req, http::Response& resp) {
  // Covers reading as well as changing, and without a role function nobody gets past it.
  if (!env.role || env.role(req) != "super") {
    return PlainError(resp, 403, "requiere la cuenta de soporte del fabricante");
  }
  if (req.Method == "GET") {
    monitor::Manager::ThumbStatus st = env.api->ThumbIntervalStatus();
    // Cuts to whole seconds: an interval of 1.5 s is reported as 1.
    auto secs = [](Duration d) {
      return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    return WriteJSON(resp, 200,
                     Json{{"default_seconds", secs(st.Default)},
                          {"max_seconds", 3600},
                          {"min_seconds", 1},
                          {"seconds", secs(st.Effective)},
                          {"source", st.Source}});
  }
  if (req.Method != "PUT") return MethodNotAllowed(resp);
  Result<Json> body = ReadBody(req, kBodyDefault);
  if (!body) return PlainError(resp, 400, body.error().Message());
  std::optional<Duration> d;
  if (!body->is_null()) {
    // A number written as 2.0 is parsed as floating point and refused just like 2.5.
    if (!body->is_number_integer()) {
      return PlainError(resp, 400, "json: se esperaba un número entero de segundos o null");
    }
    int64_t n = body->get<int64_t>();
    // Far outside the allowed range either way; keeps the multiplication in range.
    n = std::clamp<int64_t>(n, -1'000'000'000, 1'000'000'000);
    // Clamping does not make a bad value acceptable: 5000000000 arrives here as 1000000000, still
    // far above the 3600 reported as the maximum.
    d = n * kSecond;
  }
  if (Result<void> r = env.api->SetThumbInterval(d); !r) {
    return PlainError(resp, 400, r.error().Message());
  }
  // Reached only after the interval was accepted, so refused attempts are not logged here. The
  // address from clientAddr is preferred over the request's own when that function is set.
  std::string from = env.clientAddr ? env.clientAddr(req) : req.RemoteAddr;
  if (d) {
    Logf("soporte: cadencia del mosaico pasa a {} (desde {})", FormatDuration(*d), from);
  } else {
    Logf("soporte: cadencia del mosaico vuelve al default del flag (desde {})", from);
  }
  WriteNoContent(resp);
}

}  // namespace sw::web::api
