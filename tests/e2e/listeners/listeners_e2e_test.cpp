// The agent's HTTP listeners through the built binary: probes, guards, the refused dashboard,
// the profiler, port conflicts and the fatal errors of the start-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "http/client.h"
#include "support/net.h"
#include "support/process.h"

namespace sw {
namespace {

using testing::FreeTCPPort;
using testing::FreeUDPPort;
using testing::Get;
using testing::Process;
using testing::WaitUntil;

// Compared byte for byte with the response body, so a change to the agent's wording has to be made
// here as well.
const std::string kRefusal =
    "sigwarden: el dashboard no se sirve sin clave en una dirección que sale del equipo.\n"
    "\n"
    "Cualquiera que alcance este puerto podría agregar y borrar señales, bajar el video crudo\n"
    "y abrir la vista en vivo. El monitoreo sigue corriendo; lo que está cerrado es el tablero.\n"
    "\n"
    "Para abrirlo, en el servicio del agente:\n"
    "  - poner una clave: -auth usuario:clave (o la variable WEB_AUTH), o\n"
    "  - escuchar solo en el equipo: -web 127.0.0.1:8080, y llegar por un túnel SSH, o\n"
    "  - dejarlo abierto a propósito: -web-insecure\n";

// The agent with a private home (state files) and none of the variables it reads.
std::unique_ptr<Process> agent(std::vector<std::string> args) {
  // The counter gives each agent of this test process its own home and the pid keeps parallel test
  // processes apart: process 4242 uses home-4242-1, then home-4242-2.
  static int n = 0;
  std::string home =
      ::testing::TempDir() + "/home-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  std::filesystem::create_directories(home);
  // env replaces itself with the agent, so the pid held by Process is the agent's own and signals
  // and exit codes need no forwarding. A WEB_AUTH left in the caller's shell would otherwise count
  // as -auth and change which warnings appear.
  std::vector<std::string> argv = {"env",       "-u",           "GO2RTC_SELF",
                                   "-u",        "WEB_AUTH",     "-u",
                                   "HUB_TOKEN", "HOME=" + home, testing::SigwardenPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv);
}

// No test here sends to this port, so the stream exists for the monitor but carries no data.
std::string udpURL() { return "udp://127.0.0.1:" + std::to_string(FreeUDPPort()); }

// The start-up barrier of these tests: the agent starts asynchronously, so nothing can be asked of
// it before its listener replies. Any reply counts, whatever its status, and no credentials are
// sent because /healthz stays open even with -auth.
bool answers(int port) {
  return WaitUntil([&] { return Get(port, "/healthz").has_value(); }, 30 * kSecond);
}

// Returns the exit code, 0 for a clean stop. Tests that compare the whole standard error do so
// after this call, when the agent can write nothing more.
int stop(Process& p) {
  p.Signal(SIGTERM);
  return p.Wait(30 * kSecond);
}

TEST(ListenersE2E, MetricsBehindBasicWithOpenProbes) {
  int port = FreeTCPPort();
  auto a = agent({"-o", "none", "-metrics", "127.0.0.1:" + std::to_string(port), "-auth",
                  "admin:secret", udpURL()});
  ASSERT_TRUE(answers(port)) << a->Stderr();
  auto h = Get(port, "/healthz");
  EXPECT_EQ(h->Status, 200);
  EXPECT_EQ(h->Body, "ok\n");
  EXPECT_EQ(Get(port, "/version")->Body, "sigwarden v2026.09.25.e0ed9cad\n");
  auto denied = Get(port, "/metrics");
  EXPECT_EQ(denied->Status, 401);
  EXPECT_EQ(denied->Header["www-authenticate"], "Basic realm=\"sigwarden\"");
  EXPECT_EQ(Get(port, "/metrics", "admin:wrong")->Status, 401);
  std::optional<testing::HTTPReply> page;
  // The page can be served before the stream has its first series, so it is polled. The lambda
  // stores each reply in page, which leaves the matching one for the header check below.
  ASSERT_TRUE(WaitUntil(
      [&] {
        page = Get(port, "/metrics", "admin:secret");
        return page && page->Body.find("sigwarden_health_state{") != std::string::npos;
      },
      30 * kSecond));
  EXPECT_EQ(page->Header["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(stop(*a), 0);
  // A loopback address with credentials gives no reason to warn, so standard error must stay
  // empty.
  EXPECT_EQ(a->Stderr(), "");
}

// Lines of -o json that the output refuses (a full disk) are lost: said once on standard error
// and counted on /metrics, while the monitoring goes on.
TEST(ListenersE2E, OutputWritesThatFailAreSaidAndCounted) {
  int port = FreeTCPPort();
  std::string home = ::testing::TempDir() + "/home-full-" + std::to_string(getpid());
  std::filesystem::create_directories(home);
  // With sh -c the first argument after the script becomes $0, here the agent's path, and the rest
  // become $@. exec keeps the same process, so the SIGTERM of stop() reaches the agent and not a
  // shell. Only standard output goes to /dev/full, where writes fail with ENOSPC; standard error
  // is still captured.
  Process a({"env", "-u", "WEB_AUTH", "-u", "HUB_TOKEN", "HOME=" + home, "sh", "-c",
             "exec \"$0\" \"$@\" >/dev/full", testing::SigwardenPath(), "-o", "json", "-metrics",
             "127.0.0.1:" + std::to_string(port), udpURL()});
  ASSERT_TRUE(answers(port)) << a.Stderr();
  ASSERT_TRUE(a.WaitForOutput(
      "aviso: salida: no se pudo escribir (No space left on device); las líneas se pierden "
      "hasta que se pueda\n",
      30 * kSecond))
      << a.Stderr();
  std::optional<testing::HTTPReply> page;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The counter must be on the page and differ from 0. The space before the 0 and the
        // newline after it matter: a value of 10 ends in "0\n" too, but has a 1 after the space,
        // so it is not taken for zero.
        page = Get(port, "/metrics");
        return page && page->Body.find("sigwarden_output_lines_lost_total ") != std::string::npos &&
               page->Body.find("sigwarden_output_lines_lost_total 0\n") == std::string::npos;
      },
      30 * kSecond));
  // Failed writes and dropped lines are counted apart: a full disk must raise only the first.
  EXPECT_NE(page->Body.find("sigwarden_output_lines_dropped_total 0\n"), std::string::npos);
  EXPECT_EQ(stop(a), 0);
  // Said once for the whole episode.
  const std::string err = a.Stderr();
  // Equal first and last positions mean one occurrence. Both would also be equal if the text were
  // absent, but the wait above has already seen it.
  EXPECT_EQ(err.find("no se pudo escribir"), err.rfind("no se pudo escribir")) << err;
}

TEST(ListenersE2E, MetricsAuthOffOnAPublicAddressWarns) {
  int port = FreeTCPPort();
  // With an empty host the address is just ":port", which the agent treats as not local; that is
  // what triggers the warning.
  std::string addr = ":" + std::to_string(port);
  auto a = agent(
      {"-o", "none", "-metrics", addr, "-auth", "admin:secret", "-metrics-auth", "off", udpURL()});
  ASSERT_TRUE(answers(port)) << a->Stderr();
  // No credentials are sent: -metrics-auth off lifts the protection from /metrics although -auth
  // is set.
  EXPECT_EQ(Get(port, "/metrics")->Status, 200);
  EXPECT_EQ(stop(*a), 0);
  EXPECT_EQ(a->Stderr(),
            "aviso: -metrics-auth=off y -metrics " + addr +
                " no es una dirección local: las métricas (nombres y URLs de los streams, estado, "
                "bitrates) quedan accesibles sin autenticación para quien alcance ese puerto. "
                "Acotalo por red o volvé a -metrics-auth=on\n");
}

TEST(ListenersE2E, DashboardRefusedOnAPublicAddressWithoutAuth) {
  int port = FreeTCPPort();
  std::string addr = ":" + std::to_string(port);
  // No stream URL is given: the dashboard alone is enough to keep the agent running.
  auto a = agent({"-o", "none", "-state", "off", "-events", "off", "-web", addr});
  ASSERT_TRUE(answers(port)) << a->Stderr();
  // The page, the API, a file and the event path must all get the same refusal, so no route slips
  // past it. The status is 503 and not 401, since no credentials exist that could open it.
  for (std::string path : {"/", "/api/streams", "/index.html", "/events"}) {
    auto r = Get(port, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 503) << path;
    EXPECT_EQ(r->Header["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header["cache-control"], "no-store");
    EXPECT_EQ(r->Body, kRefusal);
  }
  // The probes stay open during the refusal, which is also why answers() works in this test.
  EXPECT_EQ(Get(port, "/healthz")->Body, "ok\n");
  EXPECT_EQ(Get(port, "/version")->Status, 200);
  EXPECT_EQ(stop(*a), 0);
  EXPECT_EQ(
      a->Stderr(),
      "aviso: -web " + addr +
          " no es una dirección local y no hay -auth: el dashboard y su API de administración "
          "(agregar y borrar streams, /api/raw con el TS crudo de las señales, la vista en "
          "vivo) NO se sirven — el puerto contesta 503 salvo /healthz y /version. Configurá "
          "-auth usuario:clave (o WEB_AUTH), bindealo a 127.0.0.1 y llegá por un túnel SSH, "
          "o pasá -web-insecure si lo querés abierto a propósito. El monitoreo sigue "
          "corriendo\n");
}

TEST(ListenersE2E, DashboardServedLocallyOrOnPurpose) {
  struct Case {
    std::string host;
    std::vector<std::string> extra;
    std::string warning;  // with the address in place of {}
  } cases[] = {
      {"127.0.0.1", {}, ""},
      {"localhost", {}, ""},
      {"",
       {"-web-insecure"},
       "aviso: -web {} sin -auth y con -web-insecure: el dashboard y su API de administración "
       "quedan abiertos para quien alcance ese puerto, a pedido\n"},
  };
  // Each case runs its own agent on a new port and stops it before the next one starts.
  for (const Case& c : cases) {
    int port = FreeTCPPort();
    std::string addr = c.host + ":" + std::to_string(port);
    std::vector<std::string> args = {"-o", "none", "-state", "off", "-events", "off", "-web", addr};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto a = agent(args);
    ASSERT_TRUE(answers(port)) << addr << a->Stderr();
    // This only shows that the refusal is not in force; the content of the page is not checked.
    EXPECT_NE(Get(port, "/")->Status, 503) << addr;
    EXPECT_EQ(stop(*a), 0);
    std::string want = c.warning;
    // The port is known only at run time, so the address is filled in here: with port 40123 and an
    // empty host, "-web {} sin" becomes "-web :40123 sin". An empty warning has no braces and
    // stays empty, which demands a silent start.
    if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, addr);
    EXPECT_EQ(a->Stderr(), want) << addr;
  }
}

TEST(ListenersE2E, ProfilerNeedsALocalAddressOrAuth) {
  int port = FreeTCPPort();
  std::string addr = ":" + std::to_string(port);
  int metrics = FreeTCPPort();
  // The metrics listener is there to show that the agent is up, since the refused profiler offers
  // nothing to poll.
  auto open = agent(
      {"-o", "none", "-metrics", "127.0.0.1:" + std::to_string(metrics), "-pprof", addr, udpURL()});
  // Running (its stream is on the page) before it is stopped.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Get(metrics, "/metrics");
        return r && r->Body.find("sigwarden_health_state{") != std::string::npos;
      },
      30 * kSecond))
      << open->Stderr();
  // Unlike the dashboard, which answers 503, a refused profiler does not open its port. The check
  // means something only after the wait above: before it, silence could just be a slow start.
  EXPECT_FALSE(Get(port, "/healthz").has_value());  // nothing listens
  EXPECT_EQ(stop(*open), 0);
  EXPECT_EQ(open->Stderr(),
            "aviso: -pprof " + addr +
                " no es una dirección local y no hay -auth: /debug/pprof/cmdline devuelve la línea "
                "de comando (con las passphrases que vengan en las URLs) y el perfil de CPU lo "
                "dispara cualquiera, así que no se sirven. Bindealos a 127.0.0.1 (y llegá por un "
                "túnel SSH) o configurá -auth\n");

  // With -auth: served behind Basic even with -metrics-auth off.
  std::string url = udpURL();
  // The first agent has exited, so its profiler address can be used again.
  auto guarded = agent({"-o", "none", "-metrics", "127.0.0.1:" + std::to_string(FreeTCPPort()),
                        "-metrics-auth", "off", "-auth", "admin:secret", "-pprof", addr, url});
  ASSERT_TRUE(answers(port)) << guarded->Stderr();
  EXPECT_EQ(Get(port, "/debug/pprof/cmdline")->Status, 401);
  auto cmd = Get(port, "/debug/pprof/cmdline", "admin:secret");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Status, 200);
  // The arguments come separated by NUL bytes. The NUL is appended as a char because a string
  // literal holding one would be cut there when converted, and the search would then miss the
  // separator and match less.
  EXPECT_NE(cmd->Body.find(std::string("-pprof") + '\0' + addr), std::string::npos);
  EXPECT_EQ(Get(port, "/debug/pprof/", "admin:secret")->Status, 200);
  EXPECT_EQ(stop(*guarded), 0);
}

TEST(ListenersE2E, SecondAgentOnTheSamePortWarnsAndKeepsMonitoring) {
  int port = FreeTCPPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto first = agent({"-o", "none", "-state", "off", "-events", "off", "-web", addr});
  // The first agent must hold the port before the second starts; otherwise either of them could
  // win it.
  ASSERT_TRUE(answers(port)) << first->Stderr();
  auto second = agent({"-o", "json", "-interval", "100ms", "-state", "off", "-events", "off",
                       "-web", addr, udpURL()});
  // A JSON line proves that the second agent monitors its stream although its dashboard could not
  // start.
  ASSERT_TRUE(second->WaitForOutput("\"SourceID\"", 30 * kSecond)) << second->Stderr();
  std::string err = second->Stderr();
  // Only the two ends are fixed, because the middle carries the reason for the failure.
  EXPECT_TRUE(err.starts_with("aviso: web: ")) << err;
  EXPECT_TRUE(err.ends_with(" — dashboard web desactivado (¿puerto ocupado?)\n")) << err;
  EXPECT_EQ(stop(*second), 0);
  EXPECT_EQ(stop(*first), 0);
}

TEST(ListenersE2E, FatalStartUpErrors) {
  // Each pair is a command line and its exact error. Both halves of user:password are required, so
  // "admin", ":secret" and "admin:" fail alike.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-o", "xml", "udp://:5000"}, "error: salida desconocida \"xml\" (tui|text|json)\n"},
      {{"-o", "json", "-auth", "admin", "udp://:5000"}, "error: -auth espera usuario:clave\n"},
      {{"-o", "json", "-auth", ":secret", "udp://:5000"}, "error: -auth espera usuario:clave\n"},
      {{"-o", "json", "-auth", "admin:", "udp://:5000"}, "error: -auth espera usuario:clave\n"},
      {{"-o", "json", "-events", "off", "-hub", "http://hub.example", "udp://:5000"},
       "error: -hub requiere el event log activo (no combinar con -events off)\n"},
      {{"-o", "json", "ftp://x:1"},
       "error: esquema no soportado \"ftp\" (srt://, udp://, rtp://, http(s)://)\n"},
  };
  for (const auto& [args, want] : cases) {
    auto a = agent(args);
    // No signal is sent: the agent has to exit by itself, with 1 where a clean stop gives 0.
    EXPECT_EQ(a->Wait(30 * kSecond), 1) << want;
    EXPECT_EQ(a->Stderr(), want);
    // Errors must not leak into standard output, where a reader of -o json expects only JSON.
    EXPECT_EQ(a->Stdout(), "");
  }
}

}  // namespace
}  // namespace sw
