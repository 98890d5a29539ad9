// The built binary on command lines that end before any stream is opened.
#include <gtest/gtest.h>

#include "app/options.h"
#include "support/process.h"

namespace sw {
namespace {

struct RunResult {
  int status;
  std::string out, err;
};

RunResult runSigwarden(std::vector<std::string> args) {
  // A clean slate for the variables the agent reads.
  std::vector<std::string> argv = {"env",      "-u", "GO2RTC_SELF", "-u",
                                   "WEB_AUTH", "-u", "HUB_TOKEN",   testing::SigwardenPath()};
  // The arguments must follow the binary's path; anything before it would be taken by env.
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Process p(argv);
  int status = p.Wait(30 * kSecond);
  return {status, p.Stdout(), p.Stderr()};
}

TEST(CliE2E, NoArgumentsPrintsUsageThenError) {
  RunResult r = runSigwarden({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Comparing with app::Usage() lets the help text change without touching this test.
  EXPECT_EQ(r.err, app::Usage() +
                       "error: falta al menos una URL de stream (o -web para agregarlas desde el "
                       "dashboard)\n");
}

TEST(CliE2E, VersionWinsOverFailingOptions) {
  RunResult r =
      runSigwarden({"-o", "none", "-history", "abc", "-metrics-auth", "maybe", "-version"});
  // Each of the other options is given a value that fails in FatalErrors or needs a server option
  // beside it, so status 0 shows that -version is acted on before values are checked.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sigwarden v2026.09.25.e0ed9cad\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliE2E, HelpAndParserErrors) {
  RunResult r = runSigwarden({"-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, app::Usage());
  r = runSigwarden({"--no-such-option", "udp://:5000"});
  // The parser's own errors end with status 2, while the errors in FatalErrors below end with 1.
  // The message shows the name with one dash, though two were typed.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "opción no definida: -no-such-option\n" + app::Usage());
}

TEST(CliE2E, FatalErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-o", "none", "udp://:5000"}, "error: -o none requiere al menos -web o -metrics\n"},
      {{"-history", "abc", "udp://:5000"},
       "error: -history inválido (ej. 720h, off): time: invalid duration \"abc\"\n"},
      {{"-metrics-auth", "maybe", "udp://:5000"},
       "error: -metrics-auth espera on u off, no \"maybe\"\n"},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = runSigwarden(args);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  RunResult r = runSigwarden({"-trusted-proxies", "not-an-ip", "udp://:5000"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(r.err.rfind("error: -trusted-proxies: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace sw
