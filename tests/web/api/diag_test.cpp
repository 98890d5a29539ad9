/*
 * Builds diagnostic bundles and opens them with outside tools, so the archive is judged by readers
 * that share no code with its writer. One test plants secrets in stream URLs, relay settings and
 * the data returned by the callbacks, then asks HandleDiag for the zip and searches the extracted
 * bytes for them. The others check how the file name is formed and how the list of files depends
 * on which parts of DiagInput are filled in.
 */
#include "web/api/diag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "web/api/harness.h"

namespace sw::web::api::testing {
namespace {

// Returns what the shell command writes to standard output. A command that fails to start gives an
// empty string and the exit status is dropped, so callers have to judge by the text; error output
// is included only if the command redirects it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(DiagFileName, KeepsOnlySafeHostCharacters) {
  Time t = Time::FromUnix(1'800'000'000);
  time_t tt = 1'800'000'000;
  struct tm tm {};
  // The stamp is expected in local time, so it is computed here with the machine's own zone; a
  // literal would pass in one zone only.
  localtime_r(&tt, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &tm);
  // Characters outside the accepted set are removed, not replaced: the space in "estudio 1.local"
  // goes and the parts join up.
  EXPECT_EQ(DiagFileName("estudio 1.local", t),
            std::string("sigwarden-diag-estudio1.local-") + stamp + ".zip");
  EXPECT_EQ(DiagFileName("a_b-c", t), std::string("sigwarden-diag-a_b-c-") + stamp + ".zip");
  // Nothing of this name survives the filter, so the word "agente" takes its place and the file
  // name keeps its shape.
  EXPECT_EQ(DiagFileName(" /ñ\"", t), std::string("sigwarden-diag-agente-") + stamp + ".zip");
}

// The bundle of an agent whose stream URLs and relay destination carry secrets: the files in
// order, Deflate, and none of the secrets anywhere in the extracted bytes.
TEST(Diag, BundleOpensAndHoldsNoSecret) {
  if (!sw::testing::HaveProgram("unzip")) GTEST_SKIP() << "unzip missing";
  TempDir tmp;
  Agent a(tmp.path);
  a.mgr->SetRelaySwitch(true);
  a.Listen();
  const std::string pass = "PassPhraseSecreta42";
  const std::string relayPass = "RelayClaveSecreta77";
  // The whole URL, query included, is the stream's internal id. A secret in it can therefore reach
  // the bundle wherever an id is written, as a key, a field or part of a message.
  std::string srt = UDPURL("?passphrase=" + pass + "&latency=200");
  std::string udp = UDPURL("?rcvbuf=262144&token=TokenSecreto&x=<a&b>");
  ASSERT_TRUE(a.mgr->Add(srt, "Con clave"));
  ASSERT_TRUE(a.mgr->Add(udp, ""));
  ASSERT_TRUE(a.mgr->SetStreamRelay(
      udp, monitor::RelayConfig{"srt://127.0.0.1:9000?passphrase=" + relayPass, true, relayPass}));
  // A paused stream is listed with its stored settings, relay destination included.
  std::string paused = UDPURL("?key=ClavePausada5");
  ASSERT_TRUE(a.mgr->Add(paused, ""));
  ASSERT_TRUE(a.mgr->SetStreamRelay(
      paused,
      monitor::RelayConfig{"srt://127.0.0.1:9001?passphrase=" + relayPass, true, relayPass}));
  ASSERT_TRUE(a.mgr->SetPaused(paused, true).first);
  // Waits for snapshots of the two running streams, because snapshots.json is checked later
  // against real sink output.
  ASSERT_TRUE(sw::testing::WaitUntil([&] { return a.sink->Snapshot(srt) && a.sink->Snapshot(udp); },
                                     30 * kSecond));

  // Makes a fresh DiagInput on each call. The callbacks deliberately return raw material, with
  // full ids, a relay passphrase and an id inside the incident text, so that hiding them is left
  // entirely to the code under test.
  auto input = [&] {
    DiagInput in;
    in.now = Time::Now();
    in.hostname = "sonda norte";
    in.version = "v-test";
    in.streams = a.mgr->List();
    in.capabilities = Json{{"role", "admin"}, {"diag", true}};
    in.flags = {{"-web", "127.0.0.1:8080"}, {"-auth", "(definido)"}};
    in.relayStatus = [&](const std::string& id) -> std::optional<Json> {
      // Answers for one stream and gives nullopt for the rest, as when no relay status exists for
      // them.
      if (id != udp) return std::nullopt;
      return Json{{"dest", "srt://127.0.0.1:9000?passphrase=" + relayPass}, {"running", false}};
    };
    in.snapshot = [&](const std::string& id) { return a.sink->Snapshot(id); };
    in.incidents = [&](const std::string& id, Time, int) -> Result<std::vector<event::Incident>> {
      event::Incident i;
      i.SourceID = id;
      i.Detail = "cortado en " + id;
      return std::vector<event::Incident>{i};
    };
    return in;
  };

  // A viewer-less agent with logins: only admin and support get the bundle.
  http::Response denied;
  HandleDiag(true, "viewer", input, denied);
  EXPECT_EQ(denied.Status, 403);
  EXPECT_EQ(denied.Body, "el paquete de diagnóstico es del administrador\n");

  // The role "super" gets the full bundle, with the same input that was refused to the viewer.
  http::Response resp;
  HandleDiag(true, "super", input, resp);
  ASSERT_EQ(resp.Status, 200) << resp.Body;
  EXPECT_EQ(resp.Header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(resp.Header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(HasPrefix(resp.Header.Get("Content-Disposition"),
                        "attachment; filename=\"sigwarden-diag-sondanorte-"));

  std::string zip = (tmp.path / "diag.zip").string();
  {
    // The inner scope closes and flushes the file before unzip reads it. Binary mode keeps the
    // bytes as they came.
    std::ofstream f(zip, std::ios::binary);
    f << resp.Body;
  }
  // The -t option unpacks the entries in memory and checks their CRCs, so this covers the contents
  // as well as the directory.
  std::string test = run("unzip -t " + zip + " 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;

  // Names, order and method, as the zipfile reader sees them.
  std::string listing =
      run("python3 -c 'import sys,zipfile\n"
          "for i in zipfile.ZipFile(sys.argv[1]).infolist(): "
          "print(i.filename, i.compress_type)' " +
          zip);
  // Method 8 is Deflate in the zip format. self.json and hub.json are missing from the list
  // because the input sets neither of those parts.
  EXPECT_EQ(listing,
            "LEAME.txt 8\nversion.json 8\nruntime.json 8\nconfig.json 8\nflags.json 8\n"
            "streams.json 8\nsnapshots.json 8\nrelay.json 8\nincidents.json 8\n");

  // The search runs on extracted text, since compression would hide a secret in the raw zip. The
  // check for emptiness matters: with no output, every "not found" below would pass without
  // proving anything.
  std::string all = run("unzip -p " + zip);
  ASSERT_FALSE(all.empty());
  for (const std::string& secret :
       {pass, relayPass, std::string("TokenSecreto"), std::string("ClavePausada5"), srt, udp}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(all.find("Paquete de diagnóstico de sigwarden"), std::string::npos);
  EXPECT_NE(all.find(config::PublicID(srt)), std::string::npos);

  Json streams = Json::parse(run("unzip -p " + zip + " streams.json"));
  ASSERT_EQ(streams.size(), 3u);
  std::map<std::string, Json> byID;
  // Indexing by public id makes the checks independent of list order; an entry with no id would
  // land under the empty key.
  for (const Json& s : streams) byID[s.value("id", "")] = s;
  EXPECT_EQ(
      byID[config::PublicID(srt)],
      Json::parse("{\"id\":" + Json(config::PublicID(srt)).dump() + ",\"name\":\"Con clave\"}"));
  // Equality on the whole object also proves absence: this stream has no name and its relay is
  // configured, yet neither a name nor a relay field may appear for a stream that is running.
  EXPECT_EQ(byID[config::PublicID(udp)], (Json{{"id", config::PublicID(udp)}}));
  EXPECT_EQ(byID[config::PublicID(paused)], (Json{{"id", config::PublicID(paused)},
                                                  {"paused", true},
                                                  {"relay_to", "srt://127.0.0.1:9001"},
                                                  {"relay_enabled", true}}));
  std::string snaps = run("unzip -p " + zip + " snapshots.json");
  EXPECT_NE(snaps.find("\n  \""), std::string::npos) << "two-space indentation";
  Json sj = Json::parse(snaps);
  // The id has to be replaced in two places, the key of the outer object and the SourceID inside
  // the snapshot's own JSON.
  EXPECT_EQ(sj[config::PublicID(srt)]["SourceID"], config::PublicID(srt));
  EXPECT_EQ(Json::parse(run("unzip -p " + zip + " relay.json"))[config::PublicID(udp)]["dest"],
            "srt://127.0.0.1:9000");
  Json inc = Json::parse(run("unzip -p " + zip + " incidents.json"));
  // Free text is covered too: the raw URL that the callback put in Detail comes out as the public
  // id, with the words around it kept.
  EXPECT_EQ(inc[config::PublicID(udp)][0]["detail"], "cortado en " + config::PublicID(udp));
  Json rt = Json::parse(run("unzip -p " + zip + " runtime.json"));
  EXPECT_GE(rt["tasks"].get<int>(), 1);
  EXPECT_EQ(rt["hostname"], "sonda norte");
}

TEST(Diag, OptionalFilesFollowTheirProviders) {
  DiagInput in;
  in.now = Time::Now();
  // With no callbacks set, relay.json is still listed, whereas incidents.json needs its provider.
  EXPECT_EQ(DiagFiles(in), (std::vector<std::string>{"LEAME.txt", "version.json", "runtime.json",
                                                     "config.json", "flags.json", "streams.json",
                                                     "snapshots.json", "relay.json"}));
  // An empty object is enough to count as present, so self.json appears after runtime.json. The
  // hub and incident files likewise take fixed places in the order instead of going at the end as
  // they are set.
  in.self = Json::object();
  in.hub = Json{{"enabled", true}};
  in.incidents = [](const std::string&, Time, int) -> Result<std::vector<event::Incident>> {
    return Error("roto");
  };
  EXPECT_EQ(DiagFiles(in),
            (std::vector<std::string>{"LEAME.txt", "version.json", "runtime.json", "self.json",
                                      "config.json", "flags.json", "streams.json", "snapshots.json",
                                      "hub.json", "relay.json", "incidents.json"}));
  // The incident callback fails, yet the bundle must still be built: one broken provider may not
  // cost the user the other files. "PK" is how a zip's first header begins.
  Result<std::string> z = BuildDiag(in);
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(z->substr(0, 2), "PK");
}

}  // namespace
}  // namespace sw::web::api::testing
