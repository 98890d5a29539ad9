// The agent as a user runs it: -o json / -o text on real UDP input sent by ffmpeg, signals, the
// state file, and start-up errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/ffmpeg.h"
#include "support/http_server.h"
#include "support/json_lines.h"
#include "support/net.h"
#include "support/process.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::FreeUDPPort;
using testing::HaveProgram;
using testing::Process;

// Some tests paste this path between single quotes into a bash command, so it must not contain a
// single quote itself.
const std::string kAgent = AGENT_BIN;

// The result is empty when no line matched, so callers assert on it before reading fields.
std::optional<Json> waitForLine(const Process& p, const std::function<bool(const Json&)>& pred) {
  return testing::WaitForJSONLine(p, pred);
}

// The last three arguments must remain "-f", "mpegts" and the target: the SRT test overwrites the
// last one and makeHLS pops all three. At 25 frames per second, "-g 25" gives a key frame each
// second, so an agent joining midway soon has one and 1 s HLS segments can be cut.
std::vector<std::string> sender(int port) {
  return testing::FFmpegRealtime(
      {"testsrc=size=320x240:rate=25", "sine=frequency=1000"},
      {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-c:a", "aac",
       "-f", "mpegts", testing::UDPTarget(port)});
}

TEST(AgentE2E, JSONShowsReceivingThenStalledAndEndsOnSIGTERM) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int port = FreeUDPPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  Process agent({kAgent, "-o", "json", "-interval", "200ms", "-stall", "1s", url});
  // Held by pointer so that the sender can be ended halfway through the test while the agent lives
  // on.
  auto sending = std::make_unique<Process>(sender(port));

  auto receiving = waitForLine(agent, [](const Json& j) {
    // RECEIVING alone is not enough: the checks below read the first video entry, so the wait goes
    // on until the programs and the video list are filled.
    return j["health"] == "RECEIVING" && !j["TS"]["Programs"].is_null() &&
           !j["TS"]["Video"].is_null() && !j["TS"]["Video"].empty();
  });
  ASSERT_TRUE(receiving) << agent.Stdout().substr(0, 2000) << agent.Stderr();
  EXPECT_EQ((*receiving)["SourceID"], url);
  // The output has two keys that differ only in case: "health" is the text and "Health" the
  // number, with 2 for RECEIVING.
  EXPECT_EQ((*receiving)["Health"], 2);
  EXPECT_EQ((*receiving)["TS"]["Video"][0]["Codec"], "H.264");
  EXPECT_GT((*receiving)["TS"]["TotalPackets"].get<uint64_t>(), 0u);

  sending.reset();  // the sender stops
  auto stalled = waitForLine(agent, [](const Json& j) { return j["health"] == "STALLED"; });
  ASSERT_TRUE(stalled) << agent.Stderr();
  // Only the start is compared, because the time since the last data varies.
  EXPECT_EQ((*stalled)["HealthDetail"].get<std::string>().rfind("sin datos hace ", 0), 0u);

  agent.Signal(SIGTERM);
  // Status 0 means that the agent handled the signal and left by itself.
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
}

TEST(AgentE2E, TextLinesWithAndWithoutStreamID) {
  const int p1 = FreeUDPPort(), p2 = FreeUDPPort();
  const std::string u1 = "udp://127.0.0.1:" + std::to_string(p1);
  const std::string u2 = "udp://127.0.0.1:" + std::to_string(p2);
  {
    // Nothing sends to this port, so the no-data line is the expected output. The agent has to be
    // gone before the second one below binds the same port, hence the inner scope.
    Process one({kAgent, "-o", "text", "-interval", "100ms", u1});
    ASSERT_TRUE(one.WaitForOutput("[NO DATA: conectado, sin datos recibidos]", 30s))
        << one.Stderr();
    // SIGINT here and SIGTERM below, so both ways of stopping are covered.
    one.Signal(SIGINT);
    EXPECT_EQ(one.Wait(30s), 0);
    // The first line starts directly with the time.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(one.Stdout()[0]))) << one.Stdout();
  }
  Process two({kAgent, "-o", "text", "-interval", "100ms", u1, u2});
  // The trailing space makes the port match in full; without it a URL ending in 5000 would also be
  // found in one ending in 50001.
  ASSERT_TRUE(two.WaitForOutput(u2 + " ", 30s));
  ASSERT_TRUE(two.WaitForOutput(u1 + " ", 30s));
  two.Signal(SIGTERM);
  EXPECT_EQ(two.Wait(30s), 0);
}

TEST(AgentE2E, StateFileIsWrittenAndRestored) {
  const fs::path dir = fs::temp_directory_path() / ("sw_core_e2e_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // "sub" does not exist and is not created here, so the agent has to make the missing directories
  // itself.
  const std::string state = (dir / "sub" / "streams.json").string();
  const std::string u1 = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  const std::string u2 = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  {
    Process first({kAgent, "-o", "json", "-interval", "100ms", "-state", state, u1});
    ASSERT_TRUE(waitForLine(first, [&](const Json& j) { return j["SourceID"] == u1; }));
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(30s), 0) << first.Stderr();
  }
  std::ifstream f(state);
  std::stringstream text;
  text << f.rdbuf();
  // The search includes the space after the colon, so it also fixes how the file is laid out.
  EXPECT_NE(text.str().find("\"url\": \"" + u1 + "\""), std::string::npos) << text.str();

  // Only u2 is on the command line; lines for u1 can come from nothing but the state file.
  Process second({kAgent, "-o", "json", "-interval", "100ms", "-state", state, u2});
  EXPECT_TRUE(waitForLine(second, [&](const Json& j) { return j["SourceID"] == u1; }));
  EXPECT_TRUE(waitForLine(second, [&](const Json& j) { return j["SourceID"] == u2; }));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(30s), 0);
  fs::remove_all(dir);
}

// A UDP port held by someone else for the life of the object.
class heldUDPPort {
 public:
  heldUDPPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    // The port field stays 0 from the initialiser, which asks the kernel for any free port.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      // If the bind fails port_ stays 0, and the test stops at its ASSERT_GT instead of using a
      // port that nobody holds.
      port_ = ntohs(a.sin_port);
    }
  }
  ~heldUDPPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AgentE2E, StartupErrors) {
  // Must outlive the loop below: the port counts as taken only while this socket is open.
  heldUDPPort taken;
  ASSERT_GT(taken.Port(), 0);
  testing::HttpServer http(fs::temp_directory_path().string());
  ASSERT_TRUE(http.ok());
  const int port = FreeUDPPort();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-interval", "1h", "-o", "xml", url},
       "error: salida desconocida \"xml\" (tui|text|json)\n"},
      {{"-interval", "1h", "-o", "json", "ftp://x:1"}, "error: "},
      {{"-interval", "1h", "-o", "json", url, url},
       "error: ya se está monitoreando \"" + url + "\"\n"},
      {{"-interval", "1h", "-o", "json", "srt://:5000?mode=raro"},
       "error: srt: mode=\"raro\" inválido (caller|listener)\n"},
      // A port already taken.
      {{"-interval", "1h", "-o", "json", "udp://127.0.0.1:" + std::to_string(taken.Port())},
       "error: udp: bind 127.0.0.1:" + std::to_string(taken.Port()) + ": "},
      // An origin that answers, and says the playlist is not there (one that does not answer is
      // retried instead: HLSOriginDownAtStartIsRetried).
      {{"-interval", "1h", "-o", "json", http.Base() + "/_status/404/live.m3u8"},
       "error: hls: GET " + http.Base() + "/_status/404/live.m3u8: HTTP 404"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.Wait(30s), 1) << c.err;
    EXPECT_EQ(p.Stderr().rfind(c.err, 0), 0u) << p.Stderr();
    // A start-up error must not put anything on standard output, where a consumer expects only
    // stream records.
    EXPECT_EQ(p.Stdout(), "") << c.err;
  }
}

// Standard output closed by its reader (`| head -1`): the agent ends with status 0 as on a
// signal; with -metrics serving it goes on and warns once.
TEST(AgentE2E, ClosedStdoutEndsTheAgentUnlessServing) {
  const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  // PIPESTATUS[0] is the agent's status; the pipeline's own would be that of head. It is echoed to
  // stderr so that stdout holds just the line head let through.
  Process piped({"bash", "-c",
                 "'" + kAgent + "' -o json -interval 50ms " + url +
                     " | head -1; echo \"agent=${PIPESTATUS[0]}\" >&2"});
  EXPECT_EQ(piped.Wait(60s), 0) << piped.Stderr();
  EXPECT_NE(piped.Stderr().find("agent=0"), std::string::npos) << piped.Stderr();
  // The first newline is also the last character, so there is exactly one line.
  EXPECT_EQ(piped.Stdout().find('\n'), piped.Stdout().size() - 1) << piped.Stdout();

  const int metricsPort = testing::FreeTCPPort();
  // exec puts the agent in the shell's place, so the SIGTERM below reaches the agent and not bash.
  // The reader leaves after one byte, which closes the output while the agent is still writing.
  Process serving({"bash", "-c",
                   "exec '" + kAgent + "' -o json -interval 50ms -metrics 127.0.0.1:" +
                       std::to_string(metricsPort) + " " + url + " > >(head -c 1 >/dev/null)"});
  ASSERT_TRUE(serving.WaitForOutput("aviso: la salida estándar se cerró", 60s)) << serving.Stderr();
  EXPECT_EQ(serving.Wait(1s), -1);  // still running
  serving.Signal(SIGTERM);
  EXPECT_EQ(serving.Wait(30s), 0) << serving.Stderr();
  const std::string err = serving.Stderr();
  // First and last occurrence at the same position means one warning. Both would also agree if it
  // were absent, but the wait above has already seen it.
  EXPECT_EQ(err.find("la salida estándar se cerró"), err.rfind("la salida estándar se cerró"));
}

// Standard output that nobody reads (a full pipe): SIGTERM still ends the agent at once.
TEST(AgentE2E, BlockedStdoutDoesNotHoldShutdown) {
  const fs::path fifo =
      fs::temp_directory_path() / ("sw-blocked-" + std::to_string(::getpid()) + ".fifo");
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for reading without blocking succeeds although there is no writer yet, and it must
  // come before the agent starts: bash would otherwise hang on opening the fifo for its
  // redirection.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
  ASSERT_GE(reader, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  Process agent(
      {"bash", "-c",
       "exec '" + kAgent + "' -o json -interval 10ms " + url + " > '" + fifo.string() + "'"});
  // Enough lines to fill the pipe several times over.
  for (int i = 0; i < 600; i++) {
    int queued = 0;
    // Waits for 32 KiB to pile up, for at most 600 x 50 ms = 30 s, as proof that output is flowing
    // and nobody takes it.
    if (::ioctl(reader, FIONREAD, &queued) == 0 && queued >= 32768) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // More time for the pipe to fill, so that the signal finds the agent stuck in a write.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  agent.Signal(SIGTERM);
  // The reader is closed only after this. Closing it earlier would give the agent a broken pipe,
  // which is the case of the previous test, instead of a blocked one.
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
  ::close(reader);
  fs::remove(fifo);
}

// -state naming a directory (a mistyped -state ~) is refused and the directory left alone.
TEST(AgentE2E, StateThatIsADirectory) {
  const fs::path dir = fs::temp_directory_path() / ("sw-state-dir-" + std::to_string(::getpid()));
  // An entry inside makes the directory non-empty, so the check below can show that its contents
  // were left in place.
  fs::create_directories(dir / "inside");
  Process agent({kAgent, "-o", "json", "-state", dir.string(),
                 "udp://127.0.0.1:" + std::to_string(FreeUDPPort())});
  EXPECT_EQ(agent.Wait(30s), 1);
  EXPECT_EQ(agent.Stderr(), "error: -state " + dir.string() + ": no es un archivo regular\n");
  EXPECT_TRUE(fs::is_directory(dir / "inside"));
  // Nor may the directory have been moved aside under this name.
  EXPECT_FALSE(fs::exists(dir.string() + ".corrupt"));
  fs::remove_all(dir);
}

// An SRT listener URL fed by ffmpeg as caller reaches RECEIVING with its SRT record.
TEST(AgentE2E, SRTListenerFedByFFmpeg) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int port = FreeUDPPort();
  const std::string url = "srt://:" + std::to_string(port) + "?passphrase=clave-de-prueba-1";
  Process agent({kAgent, "-o", "json", "-interval", "200ms", url});
  // ffmpeg is the caller here, so the agent must be listening before it starts or the connection
  // could fail.
  ASSERT_TRUE(waitForLine(agent, [](const Json& j) {
    return j.value("HealthDetail", "").rfind("listening on", 0) == 0;
  })) << agent.Stderr();
  std::vector<std::string> publish = sender(port);
  // Only the target changes; "-f mpegts" in front of it still applies. The passphrase must equal
  // the one in the agent's URL, and 1316 bytes hold seven whole 188-byte TS packets.
  publish.back() =
      "srt://127.0.0.1:" + std::to_string(port) + "?passphrase=clave-de-prueba-1&pkt_size=1316";
  Process sending(publish);
  auto receiving = waitForLine(agent, [](const Json& j) {
    return j.value("health", "") == "RECEIVING" && j["Transport"]["SRT"].is_object();
  });
  ASSERT_TRUE(receiving) << agent.Stdout().substr(0, 2000) << agent.Stderr();
  // The URL sets no latency, so this is SRT's default of 120 ms.
  EXPECT_EQ((*receiving)["Transport"]["SRT"]["MsRecvTsbPdDelay"], 120);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
}

// ffmpeg writing a live HLS playlist of 1 s segments, dir/live.m3u8, into a fresh dir.
std::unique_ptr<Process> makeHLS(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The port does not matter, because the target is removed again below.
  std::vector<std::string> make = sender(0);
  make.pop_back();  // "-f mpegts udp://..." becomes a live HLS playlist
  make.pop_back();
  make.pop_back();
  for (const char* a :
       {"-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "delete_segments"}) {
    make.emplace_back(a);
  }
  make.push_back((dir / "live.m3u8").string());
  auto p = std::make_unique<Process>(make);
  // Gives up quietly after 200 x 50 ms = 10 s, so callers check for the playlist themselves.
  for (int i = 0; i < 200 && !fs::exists(dir / "live.m3u8"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The caller has to keep this object: the playlist grows only while ffmpeg runs.
  return p;
}

// A live HLS playlist made by ffmpeg and served over HTTP reaches RECEIVING with its HLS record
// and the video found in the segments.
TEST(AgentE2E, LiveHLSOverHTTP) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const fs::path dir = fs::temp_directory_path() / ("sw-hls-e2e-" + std::to_string(::getpid()));
  std::unique_ptr<Process> making = makeHLS(dir);
  testing::HttpServer http(dir.string());
  ASSERT_TRUE(http.ok());
  ASSERT_TRUE(fs::exists(dir / "live.m3u8")) << making->Stderr();

  const std::string url = http.Base() + "/live.m3u8";
  Process agent({kAgent, "-o", "json", "-interval", "200ms", url});
  auto receiving = waitForLine(agent, [](const Json& j) {
    return j["health"] == "RECEIVING" && j["Transport"]["HLS"].is_object() &&
           !j["TS"]["Video"].is_null() && !j["TS"]["Video"].empty();
  });
  ASSERT_TRUE(receiving) << agent.Stdout().substr(0, 2000) << agent.Stderr();
  const Json& hls = (*receiving)["Transport"]["HLS"];
  EXPECT_GT(hls["SegmentsDownloaded"].get<uint64_t>(), 0u);
  // The segments are MPEG-TS, which ffmpeg's HLS output uses unless told otherwise.
  EXPECT_EQ(hls["SegmentFormat"], "ts");
  EXPECT_EQ((*receiving)["TS"]["Video"][0]["Codec"], "H.264");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  fs::remove_all(dir);
}

// An HLS origin that is down when the agent starts does not end the start-up: the stream is
// listed, shown retrying with its error, and receives once the origin comes up.
TEST(AgentE2E, HLSOriginDownAtStartIsRetried) {
  if (!HaveProgram("ffmpeg") || !HaveProgram("python3")) GTEST_SKIP() << "ffmpeg/python3 missing";
  const fs::path dir = fs::temp_directory_path() / ("sw-hls-down-" + std::to_string(::getpid()));
  std::unique_ptr<Process> making = makeHLS(dir);
  ASSERT_TRUE(fs::exists(dir / "live.m3u8")) << making->Stderr();
  // Nothing listens on this port until the origin is started further down, so the agent's first
  // requests are refused.
  const std::string port = std::to_string(testing::FreeTCPPort());
  const std::string url = "http://127.0.0.1:" + port + "/live.m3u8";
  Process agent({kAgent, "-o", "json", "-interval", "200ms", url});
  auto retrying = waitForLine(agent, [&](const Json& j) {
    // An unreachable origin shows as Health 0 together with an error text; the line must have
    // both.
    return j["SourceID"] == url && j["Health"] == 0 && j.contains("status_error");
  });
  ASSERT_TRUE(retrying) << agent.Stdout().substr(0, 2000) << agent.Stderr();
  EXPECT_EQ((*retrying)["HealthDetail"], "origen inaccesible, reintentando");
  EXPECT_EQ((*retrying)["status_error"].get<std::string>().rfind("hls: GET " + url + ": ", 0), 0u)
      << (*retrying)["status_error"];

  // Started only after the retrying line was seen, and on the very port in the agent's URL, so the
  // agent can recover without a restart.
  Process origin(
      {"python3", "-m", "http.server", port, "--bind", "127.0.0.1", "--directory", dir.string()});
  // This can match only after a retry succeeded, since no server was there before.
  auto receiving = waitForLine(
      agent, [&](const Json& j) { return j["SourceID"] == url && j["health"] == "RECEIVING"; });
  ASSERT_TRUE(receiving) << agent.Stderr() << origin.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  fs::remove_all(dir);
}

// A stream that never receives repeats the same snapshot every interval; switching its audio
// measurement off and on again through the API shows in its very next lines all the same.
TEST(AgentE2E, AudioSwitchOfAnIdleStreamShowsAtOnce) {
  if (!HaveProgram("ffmpeg") || !HaveProgram("curl")) GTEST_SKIP() << "ffmpeg/curl missing";
  const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  const std::string web = "127.0.0.1:" + std::to_string(testing::FreeTCPPort());
  Process agent({kAgent, "-o", "json", "-interval", "200ms", "-state", "off", "-events", "off",
                 "-audio", "-web", web, url});
  // The audio record of the newest line.
  auto lastDetail = [&] {
    std::istringstream lines(agent.Stdout());
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    Result<Json> j = ParseJson(last);
    return j && j->contains("Audio") ? (*j)["Audio"].value("Detail", "") : std::string("?");
  };
  auto put = [&](const char* body) {
    Process curl({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                  "Content-Type: application/json", "--data", body,
                  "http://" + web + "/api/audio?id=" + url});
    EXPECT_EQ(curl.Wait(20s), 0);
    EXPECT_EQ(curl.Stdout(), "204") << curl.Stderr();
  };
  const std::string waiting = "esperando la PMT";
  const std::string off = "medición de audio desactivada para este stream";
  ASSERT_TRUE(testing::WaitUntil([&] { return lastDetail() == waiting; }, 30 * kSecond))
      << lastDetail() << agent.Stderr();
  put("false");
  EXPECT_TRUE(testing::WaitUntil([&] { return lastDetail() == off; }, 10 * kSecond))
      << lastDetail();
  put("true");
  EXPECT_TRUE(testing::WaitUntil([&] { return lastDetail() == waiting; }, 10 * kSecond))
      << lastDetail();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
}

}  // namespace
}  // namespace sw
