/*
 * Drives a stream Manager through its public calls and checks the results, the sink calls and the
 * saved state file. The fixture supplies fake sources through a factory, so a URL prefix decides
 * whether a stream builds, opens or fails. Restarts are imitated by destroying one manager and
 * loading the same path with another. Thumbnail, SNMP and access controllers are installed before
 * EnablePersistence, because loading is what hands them the saved values. Background work is
 * awaited by polling, and the last test runs several threads against a sink that calls back into
 * the manager.
 */
#include "monitor/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "monitor/fake_source.h"

namespace sw::monitor {
namespace {

namespace fs = std::filesystem;
using testing::FakeSource;

// Polls 2000 times with 5 ms sleeps, so a condition gets at least 10 seconds before the last check
// decides. The generous limit costs time only when the condition stays false; otherwise it returns
// at the first success.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison in the caller.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces any existing content. It creates no directories and reports no failure, so callers make
// the parent directory first. The stream is closed on return, so the content can be read straight
// away.
void writeAll(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// A sink that only knows how to forget streams, and counts the calls.
class RemovingSink : public Sink, public SinkRemover {
 public:
  // The counter is atomic because the test thread polls it while a runner may be updating it.
  void Update(const Snapshot&) override { updates++; }
  void RemoveSource(const std::string& id) override {
    std::lock_guard lock(mu);
    removed.push_back(id);
  }
  // Returns a copy made under the lock, so the caller can compare it while further removals
  // arrive.
  std::vector<std::string> Removed() {
    std::lock_guard lock(mu);
    return removed;
  }
  std::atomic<int> updates{0};
  std::mutex mu;
  std::vector<std::string> removed;
};

// URLs starting with "fail:" cannot be built, "closed:" cannot be opened (until allowOpen).
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // The process id and test name keep tests that run at the same time in separate directories.
    // The "state" subdirectory is deliberately not created here: a test that doesn't make it
    // relies on the manager to do so on its first write.
    dir = fs::temp_directory_path() /
          ("sw_manager_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    path = (dir / "state" / "streams.json").string();
  }
  ~ManagerTest() override {
    // The manager goes first, so nothing it runs can still write into the directory while it is
    // being deleted.
    mgr.reset();
    fs::remove_all(dir);
  }

  std::unique_ptr<Manager> newManager() {
    Options base;
    base.Interval = 20ms;
    Thresholds def;
    // A non-zero default makes the defaults recognizable: it appears as 40.0 in the saved file and
    // as 40 after a reload.
    def.PCRJitterMaxMs = 40;
    auto factory = [this](const std::string& url) -> Result<std::shared_ptr<source::StreamSource>> {
      // Counts every attempt, including those that fail below, so tests compare differences and
      // not absolute values.
      built++;
      if (url.rfind("fail:", 0) == 0) return Error("transporte desconocido \"fail\"");
      // The flag is read when a source is built, not when it is opened. Setting allowOpen
      // therefore has no effect on an existing source; a retry has to call the factory again to
      // succeed.
      if (url.rfind("closed:", 0) == 0 && !allowOpen) {
        // Building succeeds here and the failure comes from the source itself, with this text.
        // That separates it from "fail:", where the factory returns the error and there is no
        // source at all.
        return std::shared_ptr<source::StreamSource>(
            std::make_shared<FakeSource>("udp: bind :1: address already in use"));
      }
      return std::shared_ptr<source::StreamSource>(std::make_shared<FakeSource>());
    };
    auto validate = [](const std::string& url) -> Result<void> {
      if (url.find("://") == std::string::npos) return Error("URL inválida");
      return Ok();
    };
    return std::make_unique<Manager>(run, sink, factory, base, def, validate);
  }

  // Members are destroyed in reverse order, so the context, the sink and the two atomics used by
  // the factory all outlive the manager, which is declared last.
  Context run = Context::Background();
  std::shared_ptr<RemovingSink> sink = std::make_shared<RemovingSink>();
  std::atomic<int> built{0};
  std::atomic<bool> allowOpen{false};
  fs::path dir;
  std::string path;
  std::unique_ptr<Manager> mgr;
};

TEST_F(ManagerTest, AddErrors) {
  mgr = newManager();
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  Result<void> r = mgr->Add("udp://:5000", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ya se está monitoreando \"udp://:5000\"");
  r = mgr->Add("fail://x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transporte desconocido \"fail\"");
  r = mgr->Add("closed://x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "udp: bind :1: address already in use");
  EXPECT_EQ(mgr->List().size(), 1u);  // failed adds record nothing

  // A duplicate of a paused stream gets a different message, one that points to resuming it
  // instead of adding it again.
  ASSERT_TRUE(mgr->SetPaused("udp://:5000", true).first);
  r = mgr->Add("udp://:5000", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "\"udp://:5000\" ya está en la lista, con el monitoreo pausado: reanudalo en vez de "
            "agregarlo");

  // Cancelling comes last because every later Add on this context is refused, even for a new and
  // valid URL.
  run.Cancel();
  r = mgr->Add("udp://:5001", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "monitor cerrándose");
}

TEST_F(ManagerTest, StateFileRoundTrip) {
  mgr = newManager();
  std::vector<Duration> thumbApplied;
  // The callback records each applied interval. 10s is the value from the flag, used when nothing
  // overrides it.
  mgr->SetThumbController(10s, [&](Duration d) { thumbApplied.push_back(d); });
  // The file does not exist yet, and a first start like that must give no warnings.
  EXPECT_TRUE(mgr->EnablePersistence(path).empty());
  // Added in the order 5001, 5000, 5002, while the file below lists 5000 first: entries are sorted
  // by URL, not by insertion.
  ASSERT_TRUE(mgr->Add("udp://:5001", "Uno"));
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  ASSERT_TRUE(mgr->Add("udp://:5002", ""));
  EXPECT_TRUE(mgr->SetGroup("udp://:5001", "Noticias"));
  Thresholds own;
  own.MinMbps = 2.5;
  EXPECT_TRUE(mgr->SetStreamThresholds("udp://:5000", own));
  EXPECT_TRUE(mgr->SetStreamAudio("udp://:5000", false));
  EXPECT_TRUE(mgr->SetStreamRelay("udp://:5001", RelayConfig{"udp://10.0.0.1:6000", true, ""}));
  EXPECT_TRUE(mgr->SetPaused("udp://:5002", true).first);
  mgr->SetGroupOrder({"Noticias", "Deportes"});
  mgr->SetSNMPConfig(SNMPConfig{true, "10.0.0.9:162", "secreto", "down"});
  mgr->SetAccessConfig(AccessConfig{true, "visor", "$2b$10$abc", ""});
  // One hour is the largest accepted interval. It reaches the controller at once and is saved in
  // seconds, as 3600.
  ASSERT_TRUE(mgr->SetThumbInterval(1h));
  EXPECT_EQ(thumbApplied, std::vector<Duration>{1h});
  EXPECT_FALSE(mgr->Rename("udp://:9999", "x"));

  // The whole text is compared, so key order, indentation and the missing final newline all count.
  // Settings left unset are omitted: 5000 has no name or group, 5002 has only its paused flag, and
  // the empty relay passphrase has no key. Thresholds are written in full, zeros included.
  EXPECT_EQ(readAll(path), R"({
  "streams": [
    {
      "url": "udp://:5000",
      "thresholds": {
        "pcr_jitter_max_ms": 0.0,
        "cc_rate_per_sec": 0.0,
        "min_mbps": 2.5,
        "srt_retrans_max_pct": 0.0,
        "hls_ratio_max": 0.0
      },
      "audio": false
    },
    {
      "url": "udp://:5001",
      "name": "Uno",
      "group": "Noticias",
      "relay": {
        "url": "udp://10.0.0.1:6000",
        "enabled": true
      }
    },
    {
      "url": "udp://:5002",
      "paused": true
    }
  ],
  "default_thresholds": {
    "pcr_jitter_max_ms": 40.0,
    "cc_rate_per_sec": 0.0,
    "min_mbps": 0.0,
    "srt_retrans_max_pct": 0.0,
    "hls_ratio_max": 0.0
  },
  "snmp": {
    "enabled": true,
    "target": "10.0.0.9:162",
    "community": "secreto",
    "alarm_on": "down"
  },
  "audio_default": false,
  "access": {
    "viewer_enabled": true,
    "viewer_user": "visor",
    "viewer_hash": "$2b$10$abc"
  },
  "group_order": [
    "Noticias",
    "Deportes"
  ],
  "thumb_interval_sec": 3600
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, which matters because it holds the SNMP community
  // and the viewer's password hash.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // The first manager must be gone before the second loads the file, or both would be using the
  // same path.
  mgr.reset();

  // A restart with one of the streams also on the command line.
  mgr = newManager();
  std::vector<SNMPConfig> snmpApplied;
  std::vector<AccessConfig> accessApplied;
  // Installed before EnablePersistence so that loading can pass on the saved settings. The size
  // checks further down expect exactly one call each.
  mgr->SetSNMPController(SNMPConfig{}, [&](const SNMPConfig& c) { snmpApplied.push_back(c); });
  mgr->SetAccessController([&](const AccessConfig& c) { accessApplied.push_back(c); });
  // Drops the 1h recorded by the first manager; otherwise the later check could not tell that
  // loading applied it again.
  thumbApplied.clear();
  mgr->SetThumbController(10s, [&](Duration d) { thumbApplied.push_back(d); });
  // The switch has no key in the file above, so a new manager needs it turned on again before
  // StreamRelay will report the saved relay.
  mgr->SetRelaySwitch(true);
  // Added before loading and without a name. Loading must merge the saved entry into it, which is
  // why the list has three streams and not four.
  ASSERT_TRUE(mgr->Add("udp://:5001", ""));
  EXPECT_TRUE(mgr->EnablePersistence(path).empty());

  std::vector<StreamSpec> list = mgr->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].URL, "udp://:5000");
  EXPECT_EQ(list[1].Name, "Uno");  // the command-line stream took the saved name
  EXPECT_EQ(list[1].Group, "Noticias");
  EXPECT_TRUE(list[2].Paused);
  EXPECT_EQ(mgr->Thresholds().second.at("udp://:5000"), own);
  EXPECT_EQ(mgr->Thresholds().first.PCRJitterMaxMs, 40);
  EXPECT_FALSE(mgr->AudioEnabled("udp://:5000"));
  EXPECT_EQ(mgr->StreamRelay("udp://:5001"),
            std::make_pair(std::string("udp://10.0.0.1:6000"), true));
  EXPECT_EQ(mgr->Groups().first, (std::vector<std::string>{"Noticias", "Deportes"}));
  ASSERT_EQ(snmpApplied.size(), 1u);
  EXPECT_EQ(snmpApplied[0].Community, "secreto");
  ASSERT_EQ(accessApplied.size(), 1u);
  EXPECT_EQ(accessApplied[0].ViewerUser, "visor");
  // The saved 1h wins over the 10s flag and is applied once, which the status then reports as an
  // override.
  EXPECT_EQ(thumbApplied, std::vector<Duration>{1h});
  auto thumb = mgr->ThumbIntervalStatus();
  EXPECT_EQ(thumb.Effective, 1h);
  EXPECT_EQ(thumb.Source, "override");
}

TEST_F(ManagerTest, RemovingLastStreamKeepsBackup) {
  mgr = newManager();
  (void)mgr->EnablePersistence(path);
  ASSERT_TRUE(mgr->Add("udp://:5000", "Uno"));
  // Taken while the list still has one stream; the backup must match it byte for byte.
  const std::string before = readAll(path);
  EXPECT_TRUE(mgr->Remove("udp://:5000"));
  // The second removal finds nothing and returns false, and the sink must not be told again: it
  // records a single call.
  EXPECT_FALSE(mgr->Remove("udp://:5000"));
  EXPECT_EQ(sink->Removed(), std::vector<std::string>{"udp://:5000"});
  // An empty list is written as null, not as [].
  EXPECT_NE(readAll(path).find("\"streams\": null"), std::string::npos);
  EXPECT_EQ(readAll(path + ".bak"), before);
  struct stat st {};
  ASSERT_EQ(::stat((path + ".bak").c_str(), &st), 0);
  // The backup holds the same settings as the state file, so it needs the same restricted mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second empty write leaves the backup of the last non-empty list alone.
  mgr->SetAudioDefault(true);
  EXPECT_EQ(readAll(path + ".bak"), before);
}

TEST_F(ManagerTest, UnusableStateFileIsSetAside) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string firstWarning;
  } cases[] = {
      {"invalid JSON", [](const std::string& p) { writeAll(p, "{\"streams\": ["); }, "corrupto"},
      {"wrong types", [](const std::string& p) { writeAll(p, R"({"streams": "x"})"); }, "corrupto"},
  };
  for (const auto& c : cases) {
    // Starting from an empty directory ensures that a .corrupt copy left by the previous case
    // cannot satisfy this one.
    fs::remove_all(dir);
    fs::create_directories(fs::path(path).parent_path());
    c.make(path);
    mgr = newManager();
    std::vector<std::string> w = mgr->EnablePersistence(path);
    ASSERT_EQ(w.size(), 2u) << c.name;
    // rfind with position 0 is a prefix test. Only the text up to the colon is fixed; the detail
    // after it is not compared.
    EXPECT_EQ(w[0].rfind("estado " + path + " " + c.firstWarning + ": ", 0), 0u) << w[0];
    EXPECT_EQ(w[1], "estado ilegible preservado en " + path +
                        ".corrupt; la sonda arranca sin streams (recuperación manual)");
    EXPECT_TRUE(fs::exists(path + ".corrupt")) << c.name;
    EXPECT_TRUE(mgr->List().empty());
    // The first change writes a fresh file.
    ASSERT_TRUE(mgr->Add("udp://:5000", ""));
    EXPECT_NE(readAll(path).find("udp://:5000"), std::string::npos) << c.name;
    mgr.reset();
  }
}

// -state naming a directory (a mistyped -state ~) or a FIFO: refused before start-up, and the
// manager itself never reads, renames nor writes over it (nor hangs on the FIFO).
TEST_F(ManagerTest, StatePathThatIsNotAFile) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(fs::path(path).parent_path());
    c.make(path);
    Result<void> check = CheckStatePath(path);
    ASSERT_FALSE(check) << c.name;
    EXPECT_EQ(check.error().Message(), "-state " + path + ": no es un archivo regular");
    mgr = newManager();
    std::vector<std::string> w = mgr->EnablePersistence(path);
    ASSERT_FALSE(w.empty()) << c.name;
    EXPECT_EQ(w[0], "estado " + path + " ilegible: " + path + " no es un archivo regular");
    // Add must still succeed although there is no usable file to save to: the stream runs in
    // memory only.
    ASSERT_TRUE(mgr->Add("udp://:5000", ""));
    EXPECT_FALSE(fs::exists(path + ".corrupt")) << c.name;
    // If a write had renamed a temporary file over the FIFO, a regular file would now be at this
    // path.
    EXPECT_FALSE(fs::is_regular_file(path)) << c.name;
    mgr.reset();
  }
  // A path that does not exist yet is accepted, since the first write will create it.
  EXPECT_TRUE(CheckStatePath((dir / "absent.json").string()));
}

// Writing the state never follows a link planted beside it, and leaves no temporary file.
TEST_F(ManagerTest, StateWriteIgnoresPlantedLink) {
  fs::create_directories(fs::path(path).parent_path());
  const fs::path victim = dir / "victim";
  writeAll(victim, "intacto");
  fs::permissions(victim, fs::perms(0644));
  // The link sits at the obvious temporary name. Opening that name for writing would follow it and
  // overwrite the target's content.
  fs::create_symlink(victim, path + ".tmp");
  mgr = newManager();
  (void)mgr->EnablePersistence(path);
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  EXPECT_EQ(readAll(victim), "intacto");
  // The mode is checked as well as the content, because applying 0600 through the link would
  // change the target without touching its text.
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_NE(readAll(path).find("udp://:5000"), std::string::npos);
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    const std::string name = e.path().filename().string();
    // The link itself may stay where it was; any other name would be a temporary file left behind.
    EXPECT_TRUE(name == "streams.json" || name == "streams.json.tmp") << name;
  }
}

// Readable state with flaws keeps its streams: an invalid UTF-8 byte is replaced (no .corrupt
// copy), a URL listed twice keeps its first entry and its paused flag, a thumbnail cadence far
// out of range is ignored with the warning instead of overflowing.
TEST_F(ManagerTest, LenientStateFile) {
  fs::create_directories(fs::path(path).parent_path());
  // The byte 0xE9 starts a three-byte UTF-8 sequence, but a quote follows it, so the name is
  // invalid. It is joined on separately because a raw string does not process escapes. The
  // interval is the largest signed 64-bit number.
  writeAll(path, std::string(R"({"streams": [{"url": "udp://:5000", "name": "Caf)") + "\xe9" +
                     R"("}, {"url": "udp://:5001", "paused": true}, {"url": "udp://:5001"}],
                      "thumb_interval_sec": 9223372036854775807})");
  mgr = newManager();
  mgr->SetThumbController(10s, nullptr);
  std::vector<std::string> w = mgr->EnablePersistence(path);
  // The interval is shown as a duration: 9223372036854775807 seconds is 2562047788015215 hours
  // with 1807 seconds left over, which is 30m7s. Converting that many seconds to nanoseconds would
  // overflow 64 bits, so the range has to be checked first.
  EXPECT_EQ(w, (std::vector<std::string>{
                   "estado " + path + ": bytes UTF-8 inválidos reemplazados por U+FFFD",
                   "cadencia del mosaico guardada fuera de rango (2562047788015215h30m7s); se "
                   "usa la del flag",
                   "stream \"udp://:5001\" repetido en el estado: se usa la primera entrada"}));
  EXPECT_FALSE(fs::exists(path + ".corrupt"));
  std::vector<StreamSpec> list = mgr->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Caf\uFFFD");
  EXPECT_TRUE(list[1].Paused);
  EXPECT_EQ(mgr->ThumbIntervalStatus().Source, "flag");
  mgr->SetAudioDefault(true);  // rewrites the file
  const std::string saved = readAll(path);
  EXPECT_NE(saved.find("\"paused\": true"), std::string::npos) << saved;
  // The rejected interval is dropped on the next save, so the same warning does not return at each
  // start.
  EXPECT_EQ(saved.find("thumb_interval_sec"), std::string::npos) << saved;
  mgr.reset();

  // Each value breaks a simple integer conversion differently: too large for any 64-bit type,
  // negative, a fraction below one second, and the unsigned 64-bit maximum, which does not fit a
  // signed number.
  for (const char* v : {"1e30", "-5", "0.5", "18446744073709551615"}) {
    writeAll(path, std::string(R"({"thumb_interval_sec": )") + v + "}");
    mgr = newManager();
    mgr->SetThumbController(10s, nullptr);
    w = mgr->EnablePersistence(path);
    ASSERT_EQ(w.size(), 1u) << v;
    EXPECT_EQ(w[0].rfind("cadencia del mosaico guardada fuera de rango (", 0), 0u) << w[0];
    EXPECT_EQ(mgr->ThumbIntervalStatus().Effective, 10s) << v;
    mgr.reset();
  }
}

TEST_F(ManagerTest, FailingStateStreamIsRetried) {
  fs::create_directories(fs::path(path).parent_path());
  // The unknown key must be ignored silently: the single warning expected below is about the
  // stream.
  writeAll(path, R"({"streams": [{"url": "closed://a", "name": "A"}], "unknown_key": 1})");
  mgr = newManager();
  std::vector<std::string> w = mgr->EnablePersistence(path);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "stream \"closed://a\" del estado no pudo abrirse (se reintenta cada 30s): udp: bind "
            ":1: address already in use");
  std::vector<StreamSpec> list = mgr->List();
  ASSERT_EQ(list.size(), 1u);
  // A stream that failed to open is pending, not paused. It stays listed with its saved name, but
  // without a runner it offers no capture and no tap.
  EXPECT_FALSE(list[0].Paused);
  EXPECT_EQ(list[0].Name, "A");
  EXPECT_TRUE(mgr->Capture("closed://a").empty());
  EXPECT_FALSE(mgr->Tap("closed://a").has_value());
  mgr.reset();

  // With a short period the retry picks it up once it can open.
  mgr = newManager();
  // Set before loading, because the normal period of 30s would outlast the 10 seconds that
  // eventually allows.
  mgr->SetRetryPeriod(20ms);
  // allowOpen is still false here, so the load must fail once and leave the stream to the retry.
  EXPECT_EQ(mgr->EnablePersistence(path).size(), 1u);
  allowOpen = true;
  // A tap exists only for a running stream, so getting one shows that the retry built a new source
  // and opened it.
  ASSERT_TRUE(eventually([&] { return mgr->Tap("closed://a").has_value(); }));
  auto tap = mgr->Tap("closed://a");
  tap->Cancel();
  EXPECT_EQ(mgr->List()[0].Name, "A");  // running, with its saved name
}

TEST_F(ManagerTest, PauseStopsRunnerClosesTapsAndResumeRestarts) {
  mgr = newManager();
  (void)mgr->EnablePersistence(path);
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  auto tap = mgr->Tap("udp://:5000");
  ASSERT_TRUE(tap);
  // Waiting for an update proves the runner is working before the pause; otherwise the test could
  // pass without stopping anything.
  ASSERT_TRUE(eventually([&] { return sink->updates > 0; }));

  // Despite its name, err is a Result<void>: true means success. found tells separately whether
  // the URL is in the list.
  auto [found, err] = mgr->SetPaused("udp://:5000", true);
  EXPECT_TRUE(found && err);
  // Items queued before the pause may still come out, so they are drained before the channel is
  // checked for closure.
  while (tap->Out->Recv()) {
  }
  EXPECT_TRUE(tap->Out->Closed());
  tap->Cancel();
  // The sink cannot pause, so it forgets the stream.
  EXPECT_EQ(sink->Removed(), std::vector<std::string>{"udp://:5000"});
  EXPECT_NE(readAll(path).find("\"paused\": true"), std::string::npos);
  EXPECT_TRUE(mgr->SetPaused("udp://:5000", true).first);  // pausing a paused stream
  EXPECT_FALSE(mgr->SetPaused("udp://:9", true).first);

  // Only the difference matters, since the counter already includes the source built by Add.
  const int builtBefore = built;
  std::tie(found, err) = mgr->SetPaused("udp://:5000", false);
  EXPECT_TRUE(found && err);
  EXPECT_EQ(built, builtBefore + 1);  // a new source and runner
  // The key is omitted for a running stream rather than written as false, so the word must be gone
  // from the file.
  EXPECT_EQ(readAll(path).find("paused"), std::string::npos);
  std::tie(found, err) = mgr->SetPaused("udp://:5000", false);
  EXPECT_TRUE(found && err);
  EXPECT_FALSE(mgr->SetPaused("udp://:9", false).first);

  // A resume whose source fails stays pending, unpaused, and reports the error.
  ASSERT_TRUE(mgr->SetPaused("udp://:5000", true).first);
  // The address can be changed only while paused. The new one is accepted without being opened, so
  // its failure appears on resume.
  ASSERT_TRUE(mgr->ChangeURL("udp://:5000", "closed://b"));
  std::tie(found, err) = mgr->SetPaused("closed://b", false);
  // The two results differ here: the stream was found, yet opening its source failed.
  EXPECT_TRUE(found);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "udp: bind :1: address already in use");
  ASSERT_EQ(mgr->List().size(), 1u);
  EXPECT_FALSE(mgr->List()[0].Paused);
}

TEST_F(ManagerTest, FailedResumeIsRetriedWithoutStateFile) {
  mgr = newManager();
  mgr->SetRetryPeriod(20ms);
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  ASSERT_TRUE(mgr->SetPaused("udp://:5000", true).first);
  ASSERT_TRUE(mgr->ChangeURL("udp://:5000", "closed://b"));
  // No state file is enabled in this test, so the retry has to work from the failed resume alone
  // and not depend on loading.
  EXPECT_FALSE(mgr->SetPaused("closed://b", false).second);
  allowOpen = true;
  EXPECT_TRUE(eventually([&] { return mgr->Tap("closed://b").has_value(); }));
  if (auto t = mgr->Tap("closed://b")) t->Cancel();
}

TEST_F(ManagerTest, ChangeURLRules) {
  mgr = newManager();
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  ASSERT_TRUE(mgr->Add("udp://:5001", ""));
  ASSERT_TRUE(mgr->Add("udp://:5002", ""));
  ASSERT_TRUE(mgr->SetPaused("udp://:5000", true).first);
  ASSERT_TRUE(mgr->SetPaused("udp://:5002", true).first);
  const struct {
    const char* from;
    const char* to;
    const char* err;  // empty: success
  } cases[] = {
      {"udp://:5000", "  ", "dirección vacía"},
      {"udp://:5000", "nada", "URL inválida"},
      {"udp://:5001", "udp://:6000",
       "el stream tiene que estar pausado para cambiarle la dirección"},
      {"udp://:7000", "udp://:6000", "no se está monitoreando \"udp://:7000\""},
      {"udp://:5000", "udp://:5001", "ya se está monitoreando \"udp://:5001\""},
      {"udp://:5000", "udp://:5002", "\"udp://:5002\" ya está en la lista"},
      {"udp://:5000", " udp://:5000 ", ""},
      {"udp://:5000", " udp://:6000\n", ""},
  };
  for (const auto& c : cases) {
    Result<void> r = mgr->ChangeURL(c.from, c.to);
    // An empty expected message marks success. One such case is the stream's own address with
    // spaces around it, which must not be refused as a duplicate.
    if (*c.err == 0) {
      EXPECT_TRUE(r) << c.from << " -> " << c.to;
    } else {
      ASSERT_FALSE(r) << c.from << " -> " << c.to;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  std::vector<StreamSpec> list = mgr->List();
  ASSERT_EQ(list.size(), 3u);
  // The list is sorted by URL, so the renamed stream moves from first place to last, after 5001
  // and 5002, and is still paused.
  EXPECT_EQ(list[2].URL, "udp://:6000");
  EXPECT_TRUE(list[2].Paused);
}

TEST_F(ManagerTest, ThumbIntervalBounds) {
  mgr = newManager();
  Result<void> r = mgr->SetThumbInterval(500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "la cadencia del mosaico debe estar entre 1s y 1h0m0s (se pidió 500ms)");
  // Both limits are inclusive: 1s is accepted here and 1h in the round trip test, while 500ms and
  // one second over an hour are refused.
  EXPECT_TRUE(mgr->SetThumbInterval(1s));
  EXPECT_FALSE(mgr->SetThumbInterval(1h + 1s));
  mgr.reset();

  fs::create_directories(fs::path(path).parent_path());
  // 7200 seconds is 2h, above the limit but harmless to convert. Null streams load as an empty
  // list without a warning of their own.
  writeAll(path, R"({"streams": null, "thumb_interval_sec": 7200})");
  mgr = newManager();
  mgr->SetThumbController(10s, nullptr);
  std::vector<std::string> w = mgr->EnablePersistence(path);
  EXPECT_EQ(w, std::vector<std::string>{
                   "cadencia del mosaico guardada fuera de rango (2h0m0s); se usa la del flag"});
  EXPECT_EQ(mgr->ThumbIntervalStatus().Effective, 10s);
  EXPECT_EQ(mgr->ThumbIntervalStatus().Source, "flag");
}

TEST_F(ManagerTest, RelayNeedsSwitchAndRunningStream) {
  mgr = newManager();
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  // The relay is stored even though the switch is off. Until it is turned on, the relay and its
  // passphrase are reported as empty.
  ASSERT_TRUE(mgr->SetStreamRelay("udp://:5000", RelayConfig{"srt://h:1", true, "clave-larga"}));
  EXPECT_EQ(mgr->StreamRelay("udp://:5000"), std::make_pair(std::string(), false));
  EXPECT_EQ(mgr->StreamRelayPassphrase("udp://:5000"), "");
  EXPECT_FALSE(mgr->RelayAnyAllowed());
  mgr->SetRelaySwitch(true);
  EXPECT_EQ(mgr->StreamRelay("udp://:5000"), std::make_pair(std::string("srt://h:1"), true));
  EXPECT_EQ(mgr->StreamRelayPassphrase("udp://:5000"), "clave-larga");
  ASSERT_TRUE(mgr->SetPaused("udp://:5000", true).first);
  // Pausing hides the relay from StreamRelay, but the setting is kept, as the next line shows, so
  // it is not lost while the stream is paused.
  EXPECT_EQ(mgr->StreamRelay("udp://:5000"), std::make_pair(std::string(), false));
  EXPECT_TRUE(mgr->RelaySettings().at("udp://:5000").has_value());
}

TEST_F(ManagerTest, DefaultThresholdsReachStreamsWithoutOwn) {
  mgr = newManager();
  ASSERT_TRUE(mgr->Add("udp://:5000", ""));
  ASSERT_TRUE(mgr->Add("udp://:5001", ""));
  Thresholds own;
  own.MinMbps = 1;
  ASSERT_TRUE(mgr->SetStreamThresholds("udp://:5001", own));
  Thresholds def;
  def.CCRatePerSec = 3;
  mgr->SetDefaultThresholds(def);
  // The first value holds the defaults and the second one entry per stream. An entry without a
  // value means the stream follows the defaults, so changing them leaves 5001 with its own
  // thresholds.
  auto [d, per] = mgr->Thresholds();
  EXPECT_EQ(d, def);
  EXPECT_FALSE(per.at("udp://:5000").has_value());
  EXPECT_EQ(per.at("udp://:5001"), own);
  EXPECT_FALSE(mgr->SetStreamThresholds("udp://:9", own));
}

TEST_F(ManagerTest, StateDirectoryFailureWarns) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The writer refers to local variables, so it must be removed before they go out of scope. That
  // happens ahead of the assertions, since a failed ASSERT returns from the test at once.
  SetLogWriter([&](std::string_view l) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(l);
  });
  fs::create_directories(dir);
  // A regular file now has the name of the directory that should hold streams.json, so creating
  // the directory fails.
  writeAll(dir / "state", "a file where the directory should be");
  mgr = newManager();
  (void)mgr->EnablePersistence(path);
  Result<void> r = mgr->Add("udp://:5000", "");
  SetLogWriter(nullptr);
  EXPECT_TRUE(r);  // the write failure never fails the operation
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("aviso: no se pudo crear el directorio de estado: mkdir ", 0), 0u)
      << lines.back();
}

// A sink that calls back into the manager from Update and RemoveSource.
class ReentrantSink : public Sink, public SinkRemover {
 public:
  // These calls would deadlock if the manager held a non-recursive lock they need while notifying
  // the sink. The pointer is atomic because runner threads read it while the test sets and clears
  // it.
  void Update(const Snapshot& s) override {
    if (Manager* m = mgr.load()) (void)m->AudioEnabled(s.SourceID), (void)m->List();
  }
  void RemoveSource(const std::string&) override {
    if (Manager* m = mgr.load()) (void)m->List();
  }
  std::atomic<Manager*> mgr{nullptr};
};

TEST_F(ManagerTest, ConcurrentOperationsWithReentrantSink) {
  auto reentrant = std::make_shared<ReentrantSink>();
  Options base;
  base.Interval = 5ms;
  auto factory = [](const std::string&) -> Result<std::shared_ptr<source::StreamSource>> {
    return std::shared_ptr<source::StreamSource>(std::make_shared<FakeSource>());
  };
  // Built directly because newManager uses the other sink. No validator is given, and the short
  // interval makes callbacks overlap the operations more often.
  auto m = std::make_unique<Manager>(run, reentrant, factory, base, Thresholds{}, nullptr);
  reentrant->mgr = m.get();
  (void)m->EnablePersistence(path);

  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 15; i++) {
        // Each worker cycles through three URLs of its own, for example 6100 to 6102 for worker 1.
        // The threads compete for the manager, not for the same stream.
        const std::string url = "udp://:" + std::to_string(6000 + w * 100 + i % 3);
        (void)m->Add(url, "");
        m->Rename(url, "n" + std::to_string(i));
        (void)m->SetPaused(url, i % 2 == 0);
        (void)m->SetPaused(url, false);
        if (auto t = m->Tap(url)) t->Cancel();
        (void)m->Capture(url);
        // Removal happens in rounds 0, 4, 8 and 12, which hit URLs 0, 1, 2 and 0, so each stream
        // is removed at least once and added again later. In other rounds Add may find the URL
        // already listed, hence the ignored result.
        if (i % 4 == 0) m->Remove(url);
      }
    });
  }
  for (auto& t : workers) t.join();
  // Cancelling asks the runners to stop and Wait lets them finish. Only then is the sink's pointer
  // cleared and the manager destroyed, so no callback can reach a manager that is gone.
  run.Cancel();
  m->Wait();
  reentrant->mgr = nullptr;
  m.reset();
}

}  // namespace
}  // namespace sw::monitor
