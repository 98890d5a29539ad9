/*
 * Pins down how an argument list and a set of variables become either filled Options or an exit
 * status with given text on stdout and stderr. Most tests go through run, which calls
 * ParseCommandLine with arguments that leave out the program name, then read Exit, Stdout, Stderr
 * and Opts of the Outcome. An empty Exit means start-up goes on; the tests expect 0 for help and
 * version, 2 for a line the parser cannot read and 1 for a value refused after parsing.
 * MaskCommandLine, SanitizeOption and Usage are also called directly. Many messages are compared
 * in full, so a change of wording in the program must be repeated here.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sw::app {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Without env the parser gets a default-constructed Environment, so a test supplies variables
// through env.vars and not through the process.
Outcome run(const Args& args, Environment env = {}) { return ParseCommandLine(args, env); }

// One command line mixes one and two dashes, values after "=" and values in the next argument, so
// an option that took too much or too little would also upset the ones behind it.
TEST(AppOptions, ValueTypesAndForms) {
  auto r = run({"-interval", "1.5s", "--rate-window=4s", "-pcr-jitter-max=12.5", "-live-max", "-3",
                "-live=false", "-relay", "--problems=true", "-o=json", "-trusted-proxies",
                "10.0.0.0/8", "-audio-silence-db", "-60", "-agent-name", "-relay", "udp://:1"});
  ASSERT_FALSE(r.Exit) << r.Stderr;
  const Options& o = r.Opts;
  EXPECT_EQ(o.Interval, 1500ms);
  EXPECT_EQ(o.RateWindow, 4s);
  EXPECT_EQ(o.PCRJitterMax, 12.5);
  EXPECT_EQ(o.LiveMax, -3);
  EXPECT_FALSE(o.Live);
  // Set by the first -relay; the second is consumed as the value of -agent-name, which only
  // AgentName and URLs can show.
  EXPECT_TRUE(o.Relay);
  EXPECT_TRUE(o.Problems);
  EXPECT_EQ(o.O, "json");
  EXPECT_EQ(o.TrustedProxies, "10.0.0.0/8");
  EXPECT_EQ(o.AudioSilenceDB, -60);
  EXPECT_EQ(o.AgentName, "-relay");  // a value may look like an option
  EXPECT_EQ(o.URLs, Args{"udp://:1"});
  // Untouched options keep their defaults.
  EXPECT_EQ(o.Stall, 2s);
  // Holds because run got no SNMP_COMMUNITY variable, which would replace this default.
  EXPECT_EQ(o.SNMPCommunity, "public");
  EXPECT_EQ(o.FFmpeg, "ffmpeg");
  EXPECT_TRUE(o.LiveFFmpeg);
}

TEST(AppOptions, StopsAtFirstNonOption) {
  struct Case {
    Args args;
    Args urls;
    bool relay;
  };
  // Both "--" and a lone "-" end the options, but "--" is dropped while "-" is kept as the first
  // URL.
  const Case cases[] = {
      {{"-o", "text", "udp://:1", "-relay", "srt://:2"}, {"udp://:1", "-relay", "srt://:2"}, false},
      {{"-relay", "false", "udp://:1"}, {"false", "udp://:1"}, true},  // booleans take no value
      {{"--", "-relay"}, {"-relay"}, false},
      {{"-relay", "-", "udp://:1"}, {"-", "udp://:1"}, true},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r.Exit) << r.Stderr;
    EXPECT_EQ(r.Opts.URLs, c.urls);
    EXPECT_EQ(r.Opts.Relay, c.relay);
  }
}

// Both names write the same field, so position decides. Both orders are tried because a fixed
// priority of one name would pass one of them.
TEST(AppOptions, AliasLastOneWins) {
  auto r = run({"-agent-name", "a", "-probe-name", "b", "udp://:1"});
  EXPECT_EQ(r.Opts.AgentName, "b");
  r = run({"-probe-name", "b", "-agent-name", "a", "udp://:1"});
  EXPECT_EQ(r.Opts.AgentName, "a");
}

TEST(AppOptions, ParserErrorsPrintUsageAndExit2) {
  // Each row pairs the arguments with the first line of stderr. An unknown option is reported with
  // one dash even when typed with two, while a malformed one such as ---o is quoted as typed.
  // 99999999999 is a well-formed integer too big for the option, so its message differs from that
  // of 2.5. "-relay=" carries an empty value and is refused, unlike a bare -relay, which means
  // true.
  const std::pair<Args, std::string> cases[] = {
      {{"-nope", "udp://:1"}, "opción no definida: -nope"},
      {{"--nope=1"}, "opción no definida: -nope"},
      {{"-interval", "abc", "udp://:1"},
       R"(valor "abc" inválido para la opción -interval: time: invalid duration "abc")"},
      {{"-interval=10", "udp://:1"},
       R"(valor "10" inválido para la opción -interval: time: missing unit in duration "10")"},
      {{"-live-max", "2.5"},
       R"(valor "2.5" inválido para la opción -live-max: se espera un número entero)"},
      {{"-live-max", "99999999999"},
       R"(valor "99999999999" inválido para la opción -live-max: fuera de rango)"},
      {{"-pcr-jitter-max", "x"},
       R"(valor "x" inválido para la opción -pcr-jitter-max: se espera un número)"},
      {{"-live=maybe"}, R"(valor booleano "maybe" inválido para -live)"},
      {{"-relay=", "udp://:1"}, R"(valor booleano "" inválido para -relay)"},
      {{"-o"}, "la opción necesita un valor: -o"},
      {{"---o", "json"}, "sintaxis de opción inválida: ---o"},
      {{"-=x"}, "sintaxis de opción inválida: -=x"},
      // The version flag does not rescue a command line the parser refuses.
      {{"-version", "-nope"}, "opción no definida: -nope"},
  };
  for (const auto& [args, msg] : cases) {
    SCOPED_TRACE(msg);
    auto r = run(args);
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(r.Exit);
    EXPECT_EQ(*r.Exit, 2);
    EXPECT_EQ(r.Stderr, msg + "\n" + Usage());
    EXPECT_EQ(r.Stdout, "");
  }
}

// Help is answered as soon as it is met: the unknown -nope behind --help is not reported, and
// options in front of -h do not hinder it. -version differs, as the parser still refuses a bad
// option after it.
TEST(AppOptions, HelpExits0) {
  for (const Args& args :
       {Args{"-h"}, Args{"-help"}, Args{"--help", "-nope"}, Args{"-o", "json", "-h"}}) {
    auto r = run(args);
    ASSERT_TRUE(r.Exit);
    EXPECT_EQ(*r.Exit, 0);
    EXPECT_EQ(r.Stderr, Usage());
  }
}

TEST(AppOptions, Environment) {
  Environment env;
  env.vars = {{"HUB_TOKEN", "ht"}, {"WEB_AUTH", "u:p"}, {"SNMP_COMMUNITY", "c0mm"}};
  auto r = run({"udp://:1"}, env);
  EXPECT_EQ(r.Opts.HubToken, "ht");
  EXPECT_EQ(r.Opts.Auth, "u:p");
  EXPECT_EQ(r.Opts.SNMPCommunity, "c0mm");
  EXPECT_EQ(r.Stderr, "");
  // Explicit options win, except a community of "public", which the variable replaces.
  r = run({"-hub-token", "x", "-auth", "a:b", "-snmp-community", "public", "udp://:1"}, env);
  EXPECT_EQ(r.Opts.HubToken, "x");
  EXPECT_EQ(r.Opts.Auth, "a:b");
  // The typed "public" equals the default, and the variable wins over that value; "private" below
  // shows that another typed value stays.
  EXPECT_EQ(r.Opts.SNMPCommunity, "c0mm");
  r = run({"-snmp-community", "private", "udp://:1"}, env);
  EXPECT_EQ(r.Opts.SNMPCommunity, "private");
  // An empty variable counts as not set: the community stays "public" instead of becoming empty.
  env.vars["SNMP_COMMUNITY"] = "";
  r = run({"udp://:1"}, env);
  EXPECT_EQ(r.Opts.SNMPCommunity, "public");
}

TEST(AppOptions, SecretsFromFiles) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("sw_secret_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path f = dir / "auth";
  // The temporary stream closes at the end of the statement, so the text is on file before run
  // reads it. The newline must not end up in the credentials checked below.
  std::ofstream(f) << "admin:de-archivo\n";
  // Set explicitly because the mode of a new file depends on the umask, and a file that others can
  // read is refused.
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  Environment env;
  // WEB_AUTH must lose to the file, while SUPER_AUTH has no competing option and must come
  // through.
  env.vars = {{"WEB_AUTH", "u:p"}, {"SUPER_AUTH", "s:q"}};
  auto r = run({"-auth-file", f.string(), "-web", ":1"}, env);
  EXPECT_FALSE(r.Exit) << r.Stderr;
  EXPECT_EQ(r.Opts.Auth, "admin:de-archivo");
  EXPECT_EQ(r.Opts.SuperAuth, "s:q");
  // The snapshot shows that the option was given but not the path. A missing entry would fail too,
  // as operator[] would yield an empty string.
  EXPECT_EQ(r.Opts.Snapshot["auth-file"], "(definido)");
  // Readable by anyone else, given twice, missing: refused with a clear error.
  fs::permissions(f, fs::perms::group_read, fs::perm_options::add);
  r = run({"-super-auth-file", f.string(), "-web", ":1"}, env);
  // Comparing the optional itself also fails cleanly when it is empty, so no ASSERT is needed
  // first.
  EXPECT_EQ(r.Exit, 1);
  // The message quotes the octal mode: 0600 plus the group read bit 0040 gives 0640.
  EXPECT_NE(r.Stderr.find("permisos 0640"), std::string::npos) << r.Stderr;
  EXPECT_NE(r.Stderr.find("chmod 600"), std::string::npos) << r.Stderr;
  // Back to owner-only, so that the next refusal can only come from giving the token twice and not
  // from the mode.
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  r = run({"-hub-token", "t", "-hub-token-file", f.string(), "-web", ":1"}, env);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Stderr.find("-hub-token y -hub-token-file juntos"), std::string::npos) << r.Stderr;
  r = run({"-auth-file", (dir / "nada").string(), "-web", ":1"}, env);
  EXPECT_EQ(r.Exit, 1);
  // Still reached after a failed check, because this test uses EXPECT throughout.
  fs::remove_all(dir);
}

TEST(AppOptions, CommandLineShownWithoutSecrets) {
  // Joins the arguments with NUL bytes, none at the end. The separator is built as a string of
  // length 1 because the literal "\0" would convert to an empty string.
  auto join = [](const Args& a) {
    std::string out;
    for (const std::string& s : a) out += (out.empty() ? "" : std::string(1, '\0')) + s;
    return out;
  };
  // Secrets are replaced both as a separate argument and after "=", leaving the number of
  // arguments unchanged. -pprof-contention takes no value, so the -hub behind it must survive.
  // URLs keep host and path but lose their query.
  EXPECT_EQ(MaskCommandLine(join({"sigwarden", "-auth", "a:b", "-super-auth=s:c", "-web", ":8080",
                                  "-pprof-contention", "-hub", "https://hub/x?token=T",
                                  "--hub-token", "HT", "srt://:6000?passphrase=P1234567890"})),
            join({"sigwarden", "-auth", "(definido)", "-super-auth=(definido)", "-web", ":8080",
                  "-pprof-contention", "-hub", "https://hub/x", "--hub-token", "(definido)",
                  "srt://:6000"}));
}

// The warning depends on the option or variable being present, not on its value. -live-ffmpeg is
// ignored as well but stays silent.
TEST(AppOptions, DeprecationWarning) {
  const std::string warning =
      "aviso: -go2rtc/-go2rtc-self están deprecados y se ignoran (la vista en vivo ya no usa "
      "go2rtc)\n";
  Environment env;
  EXPECT_EQ(run({"-go2rtc", "x", "udp://:1"}).Stderr, warning);
  EXPECT_EQ(run({"-go2rtc-self=http://h", "udp://:1"}).Stderr, warning);
  EXPECT_EQ(run({"-live-ffmpeg=false", "udp://:1"}).Stderr, "");
  // The variable alone triggers the warning, even on a run that only prints the version; it goes
  // to stderr, so stdout holds just the version line.
  env.vars["GO2RTC_SELF"] = "1";
  auto r = run({"-version"}, env);
  EXPECT_EQ(r.Stderr, warning);
  EXPECT_EQ(r.Stdout, "sigwarden v2026.09.25.e0ed9cad\n");
}

// Covers the checks made after parsing. They run in a fixed order and the first failure ends the
// run, so a line with two bad values reports one.
TEST(AppOptions, ProcessingSteps) {
  struct Case {
    Args args;
    int exit;  // -1: start-up goes on
    std::string err;
    // Defaulted so that rows expecting nothing on stdout can leave it out.
    std::string out = "";
  };
  // A missing URL prints the usage before the error; the refused values below print the error line
  // alone.
  const std::string noURL =
      Usage() +
      "error: falta al menos una URL de stream (o -web para agregarlas desde el dashboard)\n";
  const Case cases[] = {
      {{}, 1, noURL},
      {{"-o", "text"}, 1, noURL},
      {{"-version", "-o", "none", "-history", "abc", "-metrics-auth", "maybe"},
       0,
       "",
       "sigwarden v2026.09.25.e0ed9cad\n"},
      {{"-version=false", "udp://:1"}, -1, ""},
      {{"-web", ":8080"}, -1, ""},
      {{"-o", "none", "udp://:1"}, 1, "error: -o none requiere al menos -web o -metrics\n"},
      {{"-o", "none", "-metrics", ":9090", "udp://:1"}, -1, ""},
      {{"-o", "none", "-web", ":8080"}, -1, ""},
      {{"-history", "abc", "udp://:1"},
       1,
       "error: -history inválido (ej. 720h, off): time: invalid duration \"abc\"\n"},
      {{"-events-retain", "10", "udp://:1"},
       1,
       "error: -events-retain inválido (ej. 2160h, off): time: missing unit in duration \"10\"\n"},
      {{"-events-max-mb", "-1", "udp://:1"},
       1,
       "error: -events-max-mb -1 inválido (0 = sin límite)\n"},
      {{"-capture-max", "0", "udp://:1"}, 1, "error: -capture-max 0 inválido (mínimo 1)\n"},
      {{"-thumb-cpu", "0", "udp://:1"}, 1, "error: -thumb-cpu 0 inválido (de 1 a 100)\n"},
      {{"-thumb-cpu", "101", "udp://:1"}, 1, "error: -thumb-cpu 101 inválido (de 1 a 100)\n"},
      {{"-audit-retain", "1x", "udp://:1"},
       1,
       "error: -audit-retain inválido (ej. 2160h, off): time: unknown unit \"x\" in duration "
       "\"1x\"\n"},
      {{"-trusted-proxies", "10.0.0.1, garbage", "udp://:1"},
       1,
       "error: -trusted-proxies: proxy de confianza \"garbage\" inválido: no es una dirección "
       "IP\n"},
      {{"-trusted-proxies", "10.0.0.0/33", "udp://:1"},
       1,
       "error: -trusted-proxies: proxy de confianza \"10.0.0.0/33\" inválido: no es un prefijo "
       "CIDR\n"},
      {{"-trusted-proxies", " 10.1.2.3/24, ,::1,fd00::/8 ", "udp://:1"}, -1, ""},
      {{"-trusted-proxies", "off", "udp://:1"}, -1, ""},
      {{"-metrics-auth", "maybe", "udp://:1"},
       1,
       "error: -metrics-auth espera on u off, no \"maybe\"\n"},
      {{"-metrics-auth", "ON", "udp://:1"}, 1, "error: -metrics-auth espera on u off, no \"ON\"\n"},
      {{"-metrics-auth", "off", "udp://:1"}, -1, ""},
      // -interval: a period no snapshot can keep is refused; 0 or less takes the default.
      {{"-interval", "1us", "udp://:1"},
       1,
       "error: -interval 1µs es demasiado corto (mínimo 10ms)\n"},
      {{"-interval", "9ms", "udp://:1"},
       1,
       "error: -interval 9ms es demasiado corto (mínimo 10ms)\n"},
      {{"-interval", "10ms", "udp://:1"}, -1, ""},
      // -rx-threads: 0 is one per core; a negative count is refused.
      {{"-rx-threads", "-1", "udp://:1"},
       1,
       "error: -rx-threads -1 inválido (0 = uno por núcleo)\n"},
      {{"-rx-threads", "0", "udp://:1"}, -1, ""},
      {{"-rx-threads", "3", "udp://:1"}, -1, ""},
      {{"-interval", "0", "udp://:1"}, -1, ""},
      {{"-interval", "9223372036854775807ns", "udp://:1"}, -1, ""},
      // Step order: -history is checked before -metrics-auth.
      {{"-metrics-auth", "x", "-history", "y", "udp://:1"},
       1,
       "error: -history inválido (ej. 720h, off): time: invalid duration \"y\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    if (c.exit < 0) {
      EXPECT_FALSE(r.Exit);
    } else {
      ASSERT_TRUE(r.Exit);
      EXPECT_EQ(*r.Exit, c.exit);
    }
    // Compared for accepted rows too, which must therefore print nothing.
    EXPECT_EQ(r.Stderr, c.err);
    EXPECT_EQ(r.Stdout, c.out);
  }
}

TEST(AppOptions, Retentions) {
  struct Case {
    std::string value;
    Duration want;
  };
  // "off", zero, an empty value and a negative duration all end as 0s rather than as an error.
  const Case cases[] = {{"off", 0s}, {"0", 0s},    {"", 0s},
                        {"-5h", 0s}, {"36h", 36h}, {"1h30m", 90min}};
  for (const auto& c : cases) {
    // The same value goes to all three options, which must read it alike.
    auto r =
        run({"-history", c.value, "-events-retain", c.value, "-audit-retain", c.value, "udp://:1"});
    ASSERT_FALSE(r.Exit) << r.Stderr;
    EXPECT_EQ(r.Opts.HistoryRetention, c.want) << c.value;
    EXPECT_EQ(r.Opts.EventsRetention, c.want) << c.value;
    EXPECT_EQ(r.Opts.AuditRetention, c.want) << c.value;
  }
  // Without options the defaults apply: 30 days of history, 90 days of events and audit.
  auto r = run({"udp://:1"});
  EXPECT_EQ(r.Opts.HistoryRetention, 720h);
  EXPECT_EQ(r.Opts.EventsRetention, 2160h);
  EXPECT_EQ(r.Opts.AuditRetention, 2160h);
}

TEST(AppOptions, DefaultPaths) {
  const std::string d = "/home/ana/.local/state/sigwarden/";
  struct Case {
    Args args;
    std::string home;
    std::string state, events, audit;
    std::map<std::string, std::string> env = {};
  };
  // With -web, the state file defaults to the home directory, and events and audit follow the
  // directory of the state file: /srv/sw/s.json gives /srv/sw/events.db, and a bare s.json gives a
  // bare events.db. "-state off" sends them back to the home directory. The audit path is filled
  // in only when credentials are set, by -auth or WEB_AUTH. Moving -events does not move the state
  // file.
  const Case cases[] = {
      {{"-web", ":8080"}, "/home/ana", d + "streams.json", d + "events.db", ""},
      {{"-web", ":8080", "-auth", "a:b"},
       "/home/ana",
       d + "streams.json",
       d + "events.db",
       d + "audit.jsonl"},
      {{"-web", ":8080"},
       "/home/ana",
       d + "streams.json",
       d + "events.db",
       d + "audit.jsonl",
       {{"WEB_AUTH", "a:b"}}},
      {{"-web", ":8080", "-auth", "a:b", "-state", "off"},
       "/home/ana",
       "",
       d + "events.db",
       d + "audit.jsonl"},
      {{"-web", ":8080", "-auth", "a:b", "-state", "/srv/sw/s.json"},
       "/home/ana",
       "/srv/sw/s.json",
       "/srv/sw/events.db",
       "/srv/sw/audit.jsonl"},
      {{"-web", ":8080", "-state", "s.json"}, "/home/ana", "s.json", "events.db", ""},
      {{"-web", ":8080", "-auth", "a:b", "-events", "off", "-audit", "off"},
       "/home/ana",
       d + "streams.json",
       "",
       ""},
      {{"-web", ":8080", "-events", "/e.db"}, "/home/ana", d + "streams.json", "/e.db", ""},
      // Without a home directory the defaults stay off; explicit paths still count.
      {{"-web", ":8080", "-auth", "a:b"}, "", "", "", ""},
      {{"-web", ":8080", "-auth", "a:b", "-state", "/x/s.json"},
       "",
       "/x/s.json",
       "/x/events.db",
       "/x/audit.jsonl"},
      // Without -web nothing defaults, and "off" still means off.
      {{"-auth", "a:b", "udp://:1"}, "/home/ana", "", "", ""},
      {{"-state", "off", "-events", "/e.db", "udp://:1"}, "/home/ana", "", "/e.db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " home=" + c.home);
    Environment env;
    // An empty home stands for a user without a home directory.
    env.home = c.home;
    env.vars = c.env;
    auto r = run(c.args, env);
    ASSERT_FALSE(r.Exit) << r.Stderr;
    EXPECT_EQ(r.Opts.State, c.state);
    EXPECT_EQ(r.Opts.Events, c.events);
    EXPECT_EQ(r.Opts.Audit, c.audit);
  }
}

TEST(AppOptions, Snapshot) {
  Environment env;
  env.vars = {{"HUB_TOKEN", "from-env"}};
  auto r = run({"-auth",
                "admin:pw",
                "-snmp-community",
                "s3cret",
                "-hub",
                "https://u:p@hub.example/base/?token=abc",
                "-interval",
                "0.25s",
                "-relay",
                "-metrics-auth",
                "on",
                "-super-auth",
                "",
                "-capture",
                "/srv/cap",
                "-agent-name",
                "a",
                "-probe-name",
                "b",
                "-web",
                "127.0.0.1:8080"},
               env);
  ASSERT_FALSE(r.Exit) << r.Stderr;
  // Holds the options that were typed, with their final values: 0.25s becomes 250ms, a bare -relay
  // becomes "true", and the hub URL loses user, query and trailing slash. Both alias names show
  // "b", the last value given, although -agent-name was typed with "a". An empty -super-auth is
  // still listed as set. The whole map is compared, so an extra entry fails as well.
  std::map<std::string, std::string> want = {
      {"auth", "(definido)"},
      {"snmp-community", "(definido)"},
      {"hub", "https://hub.example/base"},
      {"interval", "250ms"},
      {"relay", "true"},
      {"metrics-auth", "(definido)"},
      {"super-auth", "(definido)"},
      {"capture", "/srv/cap"},
      {"agent-name", "b"},
      {"probe-name", "b"},
      {"web", "127.0.0.1:8080"},
  };
  EXPECT_EQ(r.Opts.Snapshot, want);  // hub-token came from the environment: not listed

  const std::pair<std::string, std::string> words[] = {
      {"hub-token", "(definido)"}, {"X-PASSWORD", "(definido)"},  {"api-key", "(definido)"},
      {"my-secret", "(definido)"}, {"ffmpeg", "/usr/bin/ffmpeg"}, {"hub", "srt://…"}};
  for (const auto& [name, want] : words) {
    // The hub row feeds a URL whose "[" is never closed; only the scheme may remain of it, so the
    // passphrase does not show. The ffmpeg path comes back unchanged. The want of this loop hides
    // the map above.
    EXPECT_EQ(SanitizeOption(name, name == "hub" ? "srt://[x?passphrase=y" : want), want);
  }
}

TEST(AppUsage, Layout) {
  std::string u = Usage();
  // rfind limited to position 0 is a prefix test: it yields 0 only when the usage begins with this
  // text.
  EXPECT_EQ(u.rfind("sigwarden v2026.09.25.e0ed9cad — monitor de salud de streams en vivo\n\nUso:\n"
                    "  sigwarden [flags] <url> [<url>...]\n\nURLs:\n"
                    "  srt://host:puerto[?opciones]   SRT caller (conecta al host)\n",
                    0),
            0u);
  // Each entry is a name with its value type, then an indented description ending in the default.
  // String defaults are quoted, as in "tui", while durations and numbers are not; -version and the
  // empty strings show none. Starting an entry with a newline ties it to the start of a line.
  for (std::string_view entry : {
           "\nFlags:\n  -agent-name string\n",
           "\n  -interval duration\n    \tperíodo de refresco de métricas (default 500ms)\n",
           "\n  -o string\n    \tmodo de salida: tui, text, json o none (modo servicio: salida "
           "solo "
           "por -web y -metrics) (default \"tui\")\n",
           "\n  -stall duration\n    \tsin datos por más de esto => STALLED (default 2s)\n",
           "\n  -pcr-jitter-max float\n",
           "(default 40)\n",
           "\n  -audio-silence-db float\n    \tumbral de silencio de audio en dBFS (default -50)\n",
           "\n  -live-max int\n",
           "\n  -live\n",
           "\n  -version\n    \tmostrar versión y salir\n  -versus-max-spread duration\n",
           "\n  -go2rtc string\n    \t(deprecado, ignorado: la vista en vivo ya no usa go2rtc)\n",
           "\n  -go2rtc-self string\n    \t(deprecado, ignorado)\n",
           "\n  -live-ffmpeg\n    \t(deprecado, ignorado: la vista en vivo siempre usa ffmpeg) "
           "(default true)\n",
           "\n  -history string\n",
           "(default \"720h\")\n",
       }) {
    EXPECT_NE(u.find(entry), std::string::npos) << entry;
  }

  // One entry per option, sorted by name; nine examples.
  std::istringstream in(u);
  // prev starts empty, which sorts before any name, so the first comparison holds.
  std::string line, prev;
  int entries = 0, examples = 0;
  bool inExamples = false;
  while (std::getline(in, line)) {
    // Stays set to the end, so lines after this heading no longer count as options.
    if (line == "Ejemplos:") inExamples = true;
    if (inExamples && line.rfind("  sigwarden ", 0) == 0) examples++;
    if (!inExamples && line.rfind("  -", 0) == 0) {
      // Takes the text between the "-" and the next space: "  -o string" has its space at 4, and 4
      // - 3 gives "o". A boolean line such as "  -live" has no space, so find returns npos and
      // substr clamps the huge length to the end of the line.
      std::string name = line.substr(3, line.find(' ', 3) - 3);
      // Strictly less, so a name listed twice fails as well as one out of order.
      EXPECT_LT(prev, name);
      prev = name;
      entries++;
    }
  }
  // Adding or removing an option means changing this count; the examples below have their own.
  EXPECT_EQ(entries, 80);
  EXPECT_EQ(examples, 9);
  for (std::string_view comment : {"# varios streams", "# + Prometheus en /metrics",
                                   "# sin URLs: se agregan desde el dashboard"}) {
    EXPECT_NE(u.find(comment), std::string::npos) << comment;
  }
}

}  // namespace
}  // namespace sw::app
