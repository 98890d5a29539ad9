/*
 * Sends requests to the administration routes of an Agent and checks the status, the answer and
 * the effect on the state file. Most tests hand a table to runSteps, which sends the requests in
 * order to one agent, so a step relies on the state that earlier ones left. Features such as
 * audio, relay and access control are switched on before Listen by the tests that need them. The
 * last test opens a second agent on the same directory to show that the changes were stored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "auth/bcrypt.h"
#include "support/log_capture.h"
#include "web/api/harness.h"

namespace sw::web::api::testing {
namespace {

// Binary mode keeps the bytes as they are for the comparison. A file that can't be opened reads as
// an empty string, so its first creation counts as a change.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives the string as a quoted and escaped JSON literal. Nested calls build messages that hold a
// quoted address: the inner one adds the quotes, the outer one escapes them for the JSON answer.
std::string q(const std::string& s) { return Json(s).dump(); }

// One request of a sequence and what must come back. `body` is the exact JSON answer (compared
// as JSON) or, for plain text, the exact text; empty means "not checked". Refused requests must
// leave the state file byte for byte as it was.
struct Step {
  std::string method, target, body;
  int status;
  std::string want;
  // True demands that the file differs afterwards. False demands that it is identical, except
  // after a GET, where it isn't compared.
  bool changes = false;
};

// A failed expectation doesn't stop the loop, so one wrong step can make later ones fail too. The
// first failure is the one to look at.
void runSteps(Agent& a, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    // The body is cut because one of the tests sends more than a mebibyte.
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body.substr(0, 120));
    // Read again for each step, so a change is pinned on the request that made it.
    std::string before = readFile(a.StatePath());
    Reply r = a.Call(s.method, s.target, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.want.empty()) {
      // The type of the answer decides how it is compared, not the step. A JSON text in want
      // therefore fails if the route answers in plain text.
      if (r.type.find("application/json") != std::string::npos) {
        EXPECT_EQ(r.type, "application/json; charset=utf-8");
        EXPECT_EQ(r.json(), Json::parse(s.want));
      } else {
        EXPECT_EQ(r.type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.header["x-content-type-options"], "nosniff");
        // Plain text answers end in a newline, which the tables leave out.
        EXPECT_EQ(r.body, s.want + "\n");
      }
    }
    std::string after = readFile(a.StatePath());
    if (s.changes) {
      EXPECT_NE(before, after) << "the state file did not change";
    } else if (s.method != "GET") {
      EXPECT_EQ(before, after) << "a refused or idle call changed the state file";
    }
  }
}

// The test framework builds a new fixture for each test, so each starts with its own directory and
// no state from another. The leading :: is needed because plain testing would name the enclosing
// namespace here.
class AdminTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(AdminTest, StreamsAddChangeAndRemove) {
  Agent a(tmp.path);
  a.Listen();
  // Which of these addresses sorts first is not fixed. The expected listings, which are ordered by
  // address, are therefore put together with comparisons.
  std::string u1 = UDPURL(), u2 = UDPURL(), u3 = UDPURL();
  // One byte more than kBodyMiB. The 13 characters put at the front replace as many spaces, so the
  // length stays the same and the text is well-formed JSON. A refusal as an invalid body can then
  // come only from the size.
  std::string big(kBodyMiB + 1, ' ');
  // The padding alone fills kBody64KiB and the object comes after it, so the body is too long
  // although its JSON is well formed.
  std::string bigPatch(kBody64KiB, ' ');
  big.replace(0, 13, "{\"url\":\"x\"}  ");
  bigPatch += "{\"name\":\"x\"}";
  // The answer to a body that parses but has neither a usable url nor a list; a url of blanks
  // counts as absent.
  const std::string expected =
      R"j({"error":"body esperado: {\"url\": \"srt://...\", \"name\": \"opcional\"} o {\"streams\": [...]}"})j";
  // The answer when the id is missing as well as when the body names no known field.
  const std::string patchUsage =
      R"j({"error":"se esperaba ?id= y {\"name\"}, {\"group\"}, {\"paused\"} y/o {\"url\"}"})j";
  // The order matters. The address of u1 can't be changed until it is paused, which is why the
  // same kind of request gets 409 first and succeeds later. From then on the stream is known as
  // u3: deleting u1 gives 404 and deleting u3 works. Names and groups are stored trimmed. The
  // answer to the first POST repeats the address with its blanks, yet the next POST, without them,
  // is refused as a duplicate.
  runSteps(
      a,
      {
          {"POST", "/api/streams",
           "{\"url\":\" " + u1 + " \",\"name\":\" Uno \",\"group\":\" G \"}", 201,
           "{\"added\":" + q(" " + u1 + " ") + "}", true},
          {"POST", "/api/streams", "{\"url\":" + q(u1) + "}", 400,
           "{\"error\":" + q("ya se está monitoreando " + q(u1)) + "}"},
          {"POST", "/api/streams", "{\"url\":\"ftp://h/x\"}", 400,
           R"j({"error":"esquema no soportado \"ftp\" (srt://, udp://, rtp://, http(s)://)"})j"},
          {"POST", "/api/streams", "{bad", 400, R"j({"error":"body inválido"})j"},
          {"POST", "/api/streams", "{\"url\":5}", 400, R"j({"error":"body inválido"})j"},
          {"POST", "/api/streams", u2 + "\n" + u3 + "\n", 400, R"j({"error":"body inválido"})j"},
          {"POST", "/api/streams", big, 400, R"j({"error":"body inválido"})j"},
          {"POST", "/api/streams", "{}", 400, expected},
          {"POST", "/api/streams", "{\"url\":\"  \",\"streams\":null}", 400, expected},
          {"POST", "/api/streams", "{\"url\":" + q(u2) + "}", 201, "{\"added\":" + q(u2) + "}",
           true},
          {"GET", "/api/streams", "", 200,
           "{\"streams\":[{\"url\":" + q(std::min(u1, u2)) +
               (u1 < u2 ? ",\"name\":\"Uno\",\"group\":\"G\"" : "") + "},{\"url\":" +
               q(std::max(u1, u2)) + (u1 < u2 ? "" : ",\"name\":\"Uno\",\"group\":\"G\"") + "}]}"},
          {"PATCH", "/api/streams", "{\"name\":\"x\"}", 400, patchUsage},
          {"PATCH", "/api/streams?id=" + u1, "{\"other\":1}", 400, patchUsage},
          {"PATCH", "/api/streams?id=" + u1, "[", 400, R"j({"error":"body inválido"})j"},
          {"PATCH", "/api/streams?id=" + u1, bigPatch, 400, R"j({"error":"body inválido"})j"},
          {"PATCH", "/api/streams?id=" + u1, "{\"url\":" + q(u3) + ",\"name\":\"n\"}", 409,
           R"j({"error":"el stream tiene que estar pausado para cambiarle la dirección"})j"},
          {"PATCH", "/api/streams?id=udp://127.0.0.1:1", "{\"name\":\"x\"}", 404,
           R"j({"error":"no se está monitoreando \"udp://127.0.0.1:1\""})j"},
          {"PATCH", "/api/streams?id=" + u1, "{\"name\":\" Dos \",\"group\":\"H\"}", 200,
           "{\"updated\":" + q(u1) + "}", true},
          {"PATCH", "/api/streams?id=" + u1, "{\"paused\":true}", 200,
           "{\"updated\":" + q(u1) + "}", true},
          {"PATCH", "/api/streams?id=" + u1, "{\"url\":\"udp://h\"}", 400,
           R"j({"error":"udp: falta puerto"})j"},
          {"PATCH", "/api/streams?id=" + u1, "{\"url\":" + q(u2) + "}", 400,
           "{\"error\":" + q("ya se está monitoreando " + q(u2)) + "}"},
          // Only the address changes; the name in the same body is ignored.
          {"PATCH", "/api/streams?id=" + u1, "{\"url\":\" " + u3 + "\",\"name\":\"ignored\"}", 200,
           "{\"updated\":" + q(u1) + ",\"url\":" + q(u3) + "}", true},
          {"GET", "/api/streams", "", 200,
           "{\"streams\":[" + (u2 < u3 ? "{\"url\":" + q(u2) + "}," : "") + "{\"url\":" + q(u3) +
               ",\"name\":\"Dos\",\"group\":\"H\",\"paused\":true}" +
               (u2 < u3 ? "" : ",{\"url\":" + q(u2) + "}") + "]}"},
          {"PATCH", "/api/streams?id=" + u3, "{\"paused\":false}", 200,
           "{\"updated\":" + q(u3) + "}", true},
          {"DELETE", "/api/streams", "", 404, R"j({"error":"no se está monitoreando \"\""})j"},
          {"DELETE", "/api/streams?id=" + u1, "", 404,
           "{\"error\":" + q("no se está monitoreando " + q(u1)) + "}"},
          {"DELETE", "/api/streams?id=" + u3, "", 200, "{\"removed\":" + q(u3) + "}", true},
          {"PUT", "/api/streams", "{}", 405, ""},
      });
  // An empty want skips the body check in the table, so the empty 405 answer is checked here.
  Reply r = a.Call("PUT", "/api/streams", "{}");
  EXPECT_EQ(r.body, "");
  // Only u2 is left: u1 was moved to u3, and u3 was deleted.
  EXPECT_EQ(a.mgr->List().size(), 1u);
}

TEST_F(AdminTest, BulkImportMergesAndReplaces) {
  Agent a(tmp.path);
  a.Listen();
  std::string u1 = UDPURL(), u2 = UDPURL(), u3 = UDPURL();
  // Five entries: u1, a blank address, u1 again with a leading space, an unsupported scheme, and
  // u2.
  std::string list = "[{\"url\":" + q(u1) +
                     ",\"name\":\"A\"},{\"url\":\"  \"},{\"url\":" + q(" " + u1) +
                     "},{\"url\":\"ftp://x/y\"},{\"url\":" + q(u2) + ",\"group\":\" Norte \"}]";
  // The blanks before the bracket must not keep the body from being taken as a list.
  Reply r = a.Call("POST", "/api/streams", "  " + list);
  ASSERT_EQ(r.status, 200) << r.body;
  // A repeated address is reported as ok and counted as skipped, while the two bad entries count
  // only in the total: 2 added, 1 skipped and 2 failed make 5. One bad entry doesn't stop those
  // after it. The addresses in the results are trimmed.
  EXPECT_EQ(
      r.json(),
      Json::parse("{\"added\":2,\"removed\":0,\"results\":["
                  "{\"url\":" +
                  q(u1) +
                  ",\"ok\":true},"
                  "{\"url\":\"\",\"ok\":false,\"error\":\"url vacía\"},"
                  "{\"url\":" +
                  q(u1) +
                  ",\"ok\":true},"
                  "{\"url\":\"ftp://x/y\",\"ok\":false,\"error\":"
                  "\"esquema no soportado \\\"ftp\\\" (srt://, udp://, rtp://, http(s)://)\"},"
                  "{\"url\":" +
                  q(u2) +
                  ",\"ok\":true}],"
                  "\"skipped\":1,\"total\":5}"));
  // Groups().second maps an address to its group, which was stored without the blanks around it.
  EXPECT_EQ(a.mgr->Groups().second[u2], "Norte");

  // The same list again: nothing new.
  r = a.Call("POST", "/api/streams", list);
  EXPECT_EQ(r.json()["added"], 0);
  // Both entries for u1 and the one for u2 are known by now; the two bad ones still don't count as
  // skipped.
  EXPECT_EQ(r.json()["skipped"], 3);

  // Replace: everything not in the list goes first.
  r = a.Call("POST", "/api/streams",
             "{\"replace\":true,\"streams\":[{\"url\":" + q(u2) + "},{\"url\":" + q(u3) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Before this call u1 and u2 are monitored. The new list holds u2 and u3, so u3 is added, u1
  // removed and u2 skipped, and the total counts the entries sent.
  EXPECT_EQ(r.json()["added"], 1);
  EXPECT_EQ(r.json()["removed"], 1);
  EXPECT_EQ(r.json()["skipped"], 1);
  EXPECT_EQ(r.json()["total"], 2);
  std::vector<std::string> urls;
  // The count shows that the replacement left no extra stream in the manager. The two searches
  // below check the same result in the saved file.
  for (const auto& s : a.mgr->List()) urls.push_back(s.URL);
  EXPECT_EQ(urls.size(), 2u);
  EXPECT_NE(readFile(a.StatePath()).find(u3), std::string::npos);
  EXPECT_EQ(readFile(a.StatePath()).find(u1), std::string::npos);

  // A list that is not an array, an entry that is not an object and an address that is not a
  // string: all three get the same message, whether the list is bare or inside an object.
  for (const char* bad : {R"j({"streams":"x"})j", R"j({"streams":[1]})j", R"j([{"url":5}])j"}) {
    r = a.Call("POST", "/api/streams", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json(),
              Json::parse(R"j({"error":"lista inválida (se esperaba [{\"url\":...}])"})j"))
        << bad;
  }
}

TEST_F(AdminTest, SettingsRoutes) {
  Agent a(tmp.path);
  // Without this switch and audioOn below, the relay and audio routes answer 404 whatever the
  // request.
  a.mgr->SetRelaySwitch(true);
  a.admin.audioOn = true;
  a.Listen();
  std::string u1 = UDPURL();
  ASSERT_TRUE(a.mgr->Add(u1, ""));
  std::string id = "?id=" + u1;
  // Well formed but never added, so it reaches the lookup and gets 404 there.
  std::string none = "?id=udp://127.0.0.1:1";
  // Serves both as the body sent and as part of the expected listing. It names all five limits,
  // zeros included, because the listing writes them all out.
  const std::string th =
      R"j({"pcr_jitter_max_ms":40,"cc_rate_per_sec":2,"min_mbps":1.5,"srt_retrans_max_pct":0,"hls_ratio_max":0})j";
  // A GET shows the sum of the PUTs before it. For thresholds, audio and relay, null with an id
  // clears the stream's own setting. The default limit sent as srt_loss_max_pct comes back as
  // srt_retrans_max_pct. A relay to a monitored address is refused as a loop only when enabled:
  // the same u1 is accepted with enabled false. The scheme may be in capitals and is stored as
  // written. Where a 400 has an empty want, only the status and the unchanged file are checked.
  runSteps(
      a,
      {
          // Thresholds.
          {"PUT", "/api/thresholds" + id, th, 204, "", true},
          {"PUT", "/api/thresholds" + none, th, 404, "stream no encontrado"},
          {"PUT", "/api/thresholds" + id, "\"x\"", 400, ""},
          {"PUT", "/api/thresholds", R"j({"min_mbps":2,"srt_loss_max_pct":3})j", 204, "", true},
          {"GET", "/api/thresholds", "", 200,
           R"j({"default":{"pcr_jitter_max_ms":0,"cc_rate_per_sec":0,"min_mbps":2,"srt_retrans_max_pct":3,"hls_ratio_max":0},"streams":{)j" +
               q(u1) + ":" + th + "}}"},
          {"PUT", "/api/thresholds" + id, "null", 204, "", true},
          {"DELETE", "/api/thresholds", "", 405, "método no permitido"},
          // Groups.
          {"PUT", "/api/groups", R"j({"order":["B","A"]})j", 204, "", true},
          {"PUT", "/api/groups", R"j({"order":[1]})j", 400, ""},
          {"GET", "/api/groups", "", 200,
           "{\"order\":[\"B\",\"A\"],\"streams\":{" + q(u1) + ":\"\"}}"},
          {"PUT", "/api/groups", "{}", 204, "", true},
          {"GET", "/api/groups", "", 200, "{\"order\":[],\"streams\":{" + q(u1) + ":\"\"}}"},
          {"POST", "/api/groups", "{}", 405, "método no permitido"},
          // Audio.
          {"PUT", "/api/audio" + id, "false", 204, "", true},
          {"PUT", "/api/audio" + none, "true", 404, "stream no encontrado"},
          {"PUT", "/api/audio", "null", 400, ""},
          {"PUT", "/api/audio", "true", 204, "", true},
          {"GET", "/api/audio", "", 200, "{\"default\":true,\"streams\":{" + q(u1) + ":false}}"},
          {"PUT", "/api/audio" + id, "null", 204, "", true},
          {"GET", "/api/audio", "", 200, "{\"default\":true,\"streams\":{" + q(u1) + ":null}}"},
          // SNMP: the community is kept when absent, "down" only when said exactly.
          {"PUT", "/api/snmp",
           R"j({"enabled":true,"target":" 10.0.0.9:162 ","community":"s3cret","alarm_on":"down"})j",
           204, "", true},
          {"GET", "/api/snmp", "", 200,
           R"j({"alarm_on":"down","enabled":true,"has_community":true,"target":"10.0.0.9:162"})j"},
          {"PUT", "/api/snmp", R"j({"enabled":true,"target":"10.0.0.9:162","alarm_on":"DOWN"})j",
           204, "", true},
          {"GET", "/api/snmp", "", 200,
           R"j({"alarm_on":"any","enabled":true,"has_community":true,"target":"10.0.0.9:162"})j"},
          {"PUT", "/api/snmp", R"j({"enabled":"yes"})j", 400, ""},
          {"PATCH", "/api/snmp", "{}", 405, "método no permitido"},
          // Relay.
          {"PUT", "/api/relay", "null", 400, "falta ?id="},
          {"PUT", "/api/relay" + id, "{", 400, ""},
          {"PUT", "/api/relay" + id,
           R"j({"url":"udp://127.0.0.1:7000","enabled":false,"passphrase":"abcdefghijk"})j", 400,
           R"j({"code":"pass_udp","error":"la passphrase solo aplica a la salida srt://"})j"},
          {"PUT", "/api/relay" + id, R"j({"url":"tcp://127.0.0.1:7000","enabled":true})j", 400, ""},
          {"PUT", "/api/relay" + id,
           R"j({"url":"srt://127.0.0.1:7000","enabled":true,"passphrase":"short"})j", 400, ""},
          {"PUT", "/api/relay" + id, "{\"url\":" + q(u1) + ",\"enabled\":true}", 400,
           R"j({"code":"loop","error":"el destino es un stream monitoreado por este agente (loop)"})j"},
          {"PUT", "/api/relay" + none, R"j({"url":"udp://127.0.0.1:7000","enabled":true})j", 404,
           "stream no encontrado"},
          {"PUT", "/api/relay" + id, "{\"url\":" + q(u1) + ",\"enabled\":false}", 204, "", true},
          {"PUT", "/api/relay" + id,
           R"j({"url":"SRT://127.0.0.1:7000","enabled":true,"passphrase":"abcdefghijk"})j", 204, "",
           true},
          {"GET", "/api/relay", "", 200,
           "{\"status\":{},\"streams\":{" + q(u1) +
               ":{\"url\":\"SRT://127.0.0.1:7000\",\"enabled\":true,\"has_passphrase\":true}}}"},
          // A udp destination drops the stored passphrase.
          {"PUT", "/api/relay" + id, R"j({"url":"udp://127.0.0.1:7000","enabled":true})j", 204, "",
           true},
          {"GET", "/api/relay", "", 200,
           "{\"status\":{},\"streams\":{" + q(u1) +
               ":{\"url\":\"udp://127.0.0.1:7000\",\"enabled\":true}}}"},
          {"PUT", "/api/relay" + id, "null", 204, "", true},
          {"DELETE", "/api/relay", "", 405, "método no permitido"},
      });
  // Codes of the refusals that carry the validators' own messages.
  Reply r = a.Call("PUT", "/api/relay" + id, R"j({"url":"tcp://127.0.0.1:7000","enabled":true})j");
  // The table checks only the status of this refusal and the next. The code is the part checked
  // here.
  EXPECT_EQ(r.json()["code"], "bad_url");
  // Five characters, below the minimum of 10 that SRT sets for a passphrase; the one accepted in
  // the table has 11.
  r = a.Call("PUT", "/api/relay" + id,
             R"j({"url":"srt://127.0.0.1:7000","enabled":true,"passphrase":"short"})j");
  EXPECT_EQ(r.json()["code"], "pass_len");
}

TEST_F(AdminTest, UnavailableFeaturesAnswer404) {
  // Neither the relay switch nor audioOn nor authOn is set, which is what makes these routes
  // unavailable.
  Agent a(tmp.path);
  a.Listen();
  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/api/audio", "medición de audio no disponible (falta ffmpeg)"},
           {"/api/access", "sin autenticación habilitada (-auth): el modo viewer no aplica"},
           {"/api/relay", "salida no disponible (requiere -relay)"}}) {
    // DELETE is among the methods to show that availability is checked before the method: with the
    // feature on, the relay route answers it with 405.
    for (const char* m : {"GET", "PUT", "DELETE"}) {
      Reply r = a.Call(m, path, "true");
      EXPECT_EQ(r.status, 404) << m << " " << path;
      EXPECT_EQ(r.body, text + "\n");
    }
  }
}

TEST_F(AdminTest, AccessSettings) {
  Agent a(tmp.path);
  // Without this the access route answers 404.
  a.admin.authOn = true;
  // Lets the route refuse a viewer who has the administrator's name. The table sends the name with
  // blanks around it, so it must be trimmed before this is asked.
  a.admin.isAdminUser = [](const std::string& u) { return u == "admin"; };
  // Decides whether admin_current is right; a change of the administrator's password needs it.
  a.admin.checkAdminPassword = [](const std::string& p) { return p == "actual-123"; };
  std::vector<monitor::AccessConfig> applied;
  // Collects the configurations that the manager hands over, so the test can look at the hashes,
  // which the route does not list.
  a.mgr->SetAccessController([&](const monitor::AccessConfig& c) { applied.push_back(c); });
  a.Listen();
  // The first two steps show the order of the checks: with a wrong current password, 7 characters
  // are refused as too short, and only 8 get as far as the comparison. The request without a
  // viewer password comes while no hash is stored, so it is refused. The accepted request changes
  // both accounts at once, and the steps after it work on the hash it left.
  runSteps(
      a,
      {
          {"PUT", "/api/access", R"j({"admin_password":"1234567","admin_current":"nope"})j", 400,
           "la clave nueva es demasiado corta"},
          {"PUT", "/api/access", R"j({"admin_password":"12345678","admin_current":"nope"})j", 403,
           "la clave actual no coincide"},
          {"PUT", "/api/access",
           R"j({"viewer_enabled":true,"viewer_user":"ver","viewer_password":"1234567"})j", 400,
           "la clave del viewer es demasiado corta"},
          {"PUT", "/api/access", R"j({"viewer_enabled":true,"viewer_user":"ver"})j", 400,
           "falta la clave del viewer"},
          {"PUT", "/api/access",
           R"j({"viewer_enabled":true,"viewer_user":" admin ","viewer_password":"12345678"})j", 400,
           "el usuario del viewer no puede ser el mismo que el de -auth"},
          {"PUT", "/api/access", R"j({"viewer_enabled":1})j", 400, ""},
          {"PUT", "/api/access",
           R"j({"viewer_enabled":true,"viewer_user":" ver ","viewer_password":"viewer-pass","admin_password":"nueva-clave","admin_current":"actual-123"})j",
           204, "", true},
          {"GET", "/api/access", "", 200,
           R"j({"admin_changed":true,"has_password":true,"viewer_enabled":true,"viewer_user":"ver"})j"},
          // No viewer password: the stored hash stays.
          {"PUT", "/api/access",
           R"j({"viewer_enabled":false,"viewer_user":"ver","viewer_password":""})j", 204, "", true},
          {"GET", "/api/access", "", 200,
           R"j({"admin_changed":true,"has_password":true,"viewer_enabled":false,"viewer_user":"ver"})j"},
          // No viewer user: the hash goes and the viewer is off.
          {"PUT", "/api/access", R"j({"viewer_enabled":true,"viewer_user":""})j", 204, "", true},
          {"GET", "/api/access", "", 200,
           R"j({"admin_changed":true,"has_password":false,"viewer_enabled":false,"viewer_user":""})j"},
          {"POST", "/api/access", "{}", 405, "método no permitido"},
      });
  // Stops the test before front() is called on an empty vector.
  ASSERT_GE(applied.size(), 1u);
  // The first configuration comes from the request that set both passwords. Later ones can't be
  // used here, since the last accepted request drops the viewer's hash.
  monitor::AccessConfig c = applied.front();
  // The prefix stands for bcrypt, variant 2b, with a cost of 10.
  EXPECT_TRUE(HasPrefix(c.AdminHash, "$2b$10$"));
  EXPECT_TRUE(auth::CheckPassword(c.AdminHash, "nueva-clave"));
  EXPECT_TRUE(auth::CheckPassword(c.ViewerHash, "viewer-pass"));
  // Differs from the right password in the case of one letter, so the check must not be satisfied
  // by a near match.
  EXPECT_FALSE(auth::CheckPassword(c.ViewerHash, "viewer-pasS"));
  std::string file = readFile(a.StatePath());
  // Neither password may reach the state file in clear text. The last check below adds that the
  // route doesn't give out the hashes either.
  EXPECT_EQ(file.find("viewer-pass"), std::string::npos);
  EXPECT_EQ(file.find("nueva-clave"), std::string::npos);
  EXPECT_EQ(a.Call("GET", "/api/access").body.find("$2b$"), std::string::npos);
}

TEST_F(AdminTest, ThumbIntervalIsForSupportOnly) {
  Agent a(tmp.path);
  // Supplies the text that the log lines below must show as the origin of a change.
  a.admin.clientAddr = [](const http::Request&) { return std::string("10.1.1.1 (vía 127.0.0.1)"); };
  a.Listen();
  // Has to exist before the requests, as it is to catch what they log. The sw:: is needed because
  // testing alone would name the enclosing namespace.
  sw::testing::CapturedLog log;
  // The role is a field of the agent and can be changed between requests, so the same route is
  // tried first without and then with the support role.
  a.role = "admin";
  runSteps(a, {{"GET", "/api/premium/thumb-interval", "", 403,
                "requiere la cuenta de soporte del fabricante"}});
  a.role = "super";
  // The limits are inclusive: 3600 is accepted, while 0 and 3601 are refused with the value
  // written as a duration, 3601 as 1h0m1s. A fraction is refused as well. Setting a value turns
  // the source to override, and null brings back the flag's 5 seconds.
  runSteps(
      a,
      {
          {"GET", "/api/premium/thumb-interval", "", 200,
           R"j({"default_seconds":5,"max_seconds":3600,"min_seconds":1,"seconds":5,"source":"flag"})j"},
          {"PUT", "/api/premium/thumb-interval", "0", 400,
           "la cadencia del mosaico debe estar entre 1s y 1h0m0s (se pidió 0s)"},
          {"PUT", "/api/premium/thumb-interval", "3601", 400,
           "la cadencia del mosaico debe estar entre 1s y 1h0m0s (se pidió 1h0m1s)"},
          {"PUT", "/api/premium/thumb-interval", "1.5", 400, ""},
          {"PUT", "/api/premium/thumb-interval", "3600", 204, "", true},
          {"GET", "/api/premium/thumb-interval", "", 200,
           R"j({"default_seconds":5,"max_seconds":3600,"min_seconds":1,"seconds":3600,"source":"override"})j"},
          {"PUT", "/api/premium/thumb-interval", "null", 204, "", true},
          {"GET", "/api/premium/thumb-interval", "", 200,
           R"j({"default_seconds":5,"max_seconds":3600,"min_seconds":1,"seconds":5,"source":"flag"})j"},
          {"POST", "/api/premium/thumb-interval", "1", 405, "método no permitido"},
      });
  std::vector<std::string> lines = log.Lines();
  // Looks for a part of a line, so whatever else the logger puts around the message doesn't
  // matter.
  auto has = [&](const std::string& s) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  // Setting an interval and going back to the default have different messages, and both name the
  // client.
  EXPECT_TRUE(has("soporte: cadencia del mosaico pasa a 1h0m0s (desde 10.1.1.1 (vía 127.0.0.1))"));
  EXPECT_TRUE(has(
      "soporte: cadencia del mosaico vuelve al default del flag (desde 10.1.1.1 (vía 127.0.0.1))"));
}

// Every change made through the routes is in the state file and comes back after a restart.
TEST_F(AdminTest, ChangesSurviveARestart) {
  // Declared outside the block because the second agent is checked against the same addresses.
  std::string u1 = UDPURL(), u2 = UDPURL();
  {
    // The block ends this agent's life before the second one opens the same directory, so the two
    // never share the state file.
    Agent a(tmp.path);
    a.mgr->SetRelaySwitch(true);
    a.admin.audioOn = true;
    a.Listen();
    // The streams are added first, because a setting with an id is refused for an address that is
    // not monitored.
    for (auto [m, t, b] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/api/streams", "{\"url\":" + q(u1) + ",\"name\":\"Uno\",\"group\":\"G\"}"},
             {"POST", "/api/streams", "[{\"url\":" + q(u2) + "}]"},
             {"PUT", "/api/thresholds?id=" + u1, R"j({"min_mbps":3})j"},
             {"PUT", "/api/thresholds", R"j({"cc_rate_per_sec":7})j"},
             {"PUT", "/api/groups", R"j({"order":["G"]})j"},
             {"PUT", "/api/audio?id=" + u2, "true"},
             {"PUT", "/api/snmp", R"j({"enabled":true,"target":"10.0.0.1:162","community":"c1"})j"},
             {"PUT", "/api/relay?id=" + u1,
              R"j({"url":"srt://127.0.0.1:7001","enabled":true,"passphrase":"abcdefghijk"})j"},
             {"PATCH", "/api/streams?id=" + u2, R"j({"paused":true})j"},
         }) {
      Reply r = a.Call(m, t, b);
      // Covers the success codes in use here, 200, 201 and 204. A request that fails ends the test
      // at once, since the checks after the restart would then only mislead.
      ASSERT_LT(r.status, 300) << m << " " << t << ": " << r.body;
    }
  }
  Agent b(tmp.path);
  // This switch and audioOn were set directly on the first agent and not through a route, so they
  // are set again rather than expected from the file.
  b.mgr->SetRelaySwitch(true);
  b.admin.audioOn = true;
  b.Listen();
  // The second agent must have read the stored state without complaint.
  EXPECT_TRUE(b.warnings.empty());
  Json list = b.Call("GET", "/api/streams").json()["streams"];
  ASSERT_EQ(list.size(), 2u);
  // The order of the two depends on their addresses, so they are told apart by url.
  for (const Json& s : list) {
    if (s["url"] == u1) {
      // Compares the whole object, which also shows that the pause and audio setting of the other
      // stream did not end up on this one.
      EXPECT_EQ(s, Json::parse("{\"url\":" + q(u1) + ",\"name\":\"Uno\",\"group\":\"G\"}"));
    } else {
      // Set by the PATCH and the audio request for u2, whereas the stream itself came from a bare
      // list.
      EXPECT_EQ(s["paused"], true);
      EXPECT_EQ(s["audio"], true);
    }
  }
  Json th = b.Call("GET", "/api/thresholds").json();
  // The default and the stream's own limits are stored apart: each was sent in its own request and
  // must come back in its own place.
  EXPECT_EQ(th["default"]["cc_rate_per_sec"], 7);
  EXPECT_EQ(th["streams"][u1]["min_mbps"], 3);
  EXPECT_EQ(b.Call("GET", "/api/groups").json()["order"], Json::parse(R"j(["G"])j"));
  // The request left alarm_on out, so it reads as any. The community shows only as has_community.
  EXPECT_EQ(
      b.Call("GET", "/api/snmp").json(),
      Json::parse(
          R"j({"alarm_on":"any","enabled":true,"has_community":true,"target":"10.0.0.1:162"})j"));
  // The listing reports that there is a passphrase but not what it is, so the next check asks the
  // manager for the value.
  EXPECT_EQ(
      b.Call("GET", "/api/relay").json()["streams"][u1],
      Json::parse(R"j({"url":"srt://127.0.0.1:7001","enabled":true,"has_passphrase":true})j"));
  // The stored passphrase is kept when a change leaves it out, and is never listed.
  EXPECT_EQ(b.mgr->RelaySettings()[u1]->Passphrase, "abcdefghijk");
  EXPECT_EQ(b.Call("GET", "/api/streams").body.find("abcdefghijk"), std::string::npos);
}

}  // namespace
}  // namespace sw::web::api::testing
