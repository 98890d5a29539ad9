// Command line of the agent: the option table, the usage screen, the environment variables and
// the validation that comes before the service start-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace sw::app {

// What the process environment contributes to the command line.
struct Environment {
  // HUB_TOKEN, WEB_AUTH, SUPER_AUTH, SNMP_COMMUNITY, GO2RTC_SELF
  std::map<std::string, std::string> vars;
  std::string home;  // the user's home directory, empty when unknown

  static Environment FromProcess();
  std::string Get(const std::string& name) const;
};

// The shortest -interval accepted: below it a snapshot of a busy stream outlasts its period.
constexpr Duration kMinInterval = 10 * kMillisecond;

// Writes of the history that may wait in memory for the database.
constexpr int kDefaultEventsQueue = 65536;

// Every option with its default. Paths and retentions are resolved by ParseCommandLine.
struct Options {
  std::string O = "tui";
  Duration Interval = 500 * kMillisecond;
  Duration RateWindow = 2 * kSecond;
  Duration Stall = 2 * kSecond;
  Duration StartupMargin = 5 * kSecond;
  Duration ErrorHold = 30 * kSecond;
  Duration DegradeAfter = 3 * kSecond;
  double PCRJitterMax = 40;  // ms
  double ESStoppedMax = 0;   // ms; 0 = off
  double MDIDFMax = 0;       // ms; 0 = off
  double GOPMax = 0;         // pictures; 0 = off
  std::string Metrics;
  std::string Web;
  bool WebInsecure = false;
  std::string State;   // resolved: default applied, "off" -> empty
  std::string Events;  // resolved likewise
  std::string History = "720h";
  std::string EventsRetain = "2160h";
  int EventsMaxMB = 0;                    // 0: no limit but the disk
  int EventsQueue = kDefaultEventsQueue;  // writes waiting for the database
  std::string Audit;                      // resolved likewise
  std::string AuditRetain = "2160h";
  int AuditRefusals = 60;      // refusals without identity recorded per minute (the rest summed up)
  std::string TrustedProxies;  // validated; the audit layer builds the list from it
  std::string FFmpeg = "ffmpeg";
  Duration ThumbInterval = 10 * kSecond;
  int ThumbCPU = 50;  // percent of one core the thumbnail cycle's ffmpeg may use
  int RxThreads = 0;  // receive pool threads, 0 = one per core
  int LiveMax = 8;
  int LiveMaxTranscode = 2;
  bool Live = true;
  std::string HWEnc = "off";
  std::string Go2RTC;      // deprecated, ignored
  std::string Go2RTCSelf;  // deprecated, ignored
  bool LiveFFmpeg = true;  // deprecated, ignored
  bool Audio = false;
  double AudioSilenceDB = -50;
  Duration AudioSilenceHold = 2 * kSecond;
  double AudioTargetLUFS = -23;
  double AudioToleranceLU = 0;
  int AudioMaxStreams = 0;
  bool VideoCheck = false;
  double VideoFreezeDiff = 1;
  double VideoBlackLuma = 20;
  Duration VideoFrozenAfter = 8 * kSecond;
  Duration VideoBlackAfter = 4 * kSecond;
  int VideoMaxStreams = 0;
  bool Relay = false;
  bool Problems = false;
  int VersusMinSamples = 20;                     // comparison: matched PTS values needed
  Duration VersusMaxSpread = 40 * kMillisecond;  // comparison: widest middle half of delays
  std::string Capture;
  Duration CapturePostroll = 15 * kSecond;
  std::string Auth;  // after -auth-file and WEB_AUTH
  std::string AuthFile;
  std::string SuperAuth;  // after -super-auth-file and SUPER_AUTH
  std::string SuperAuthFile;
  Duration CaptureLeadIn = 3 * kSecond;
  int CaptureMax = 8;  // recordings under way at once
  Duration RingSeconds = 4 * kSecond;
  int RingMin = 256 * 1024;        // bytes
  int RingMax = 64 * 1024 * 1024;  // bytes
  Duration RingIdle = 30 * kSecond;
  int HTTPMaxConns = 512;      // per listener; clamped below the descriptor limit
  int HTTPMaxConnsPerIP = 64;  // per client address and listener
  Duration HTTPAnonIdle = 10 * kSecond;
  int RawMax = 16;
  Duration EventsWriteTimeout = 20 * kSecond;
  std::string MetricsAuth = "on";
  std::string Pprof;
  bool PprofContention = false;
  std::string Hub;
  std::string HubToken;  // after -hub-token-file and HUB_TOKEN
  std::string HubTokenFile;
  std::string AgentName;  // -agent-name and its alias -probe-name
  std::string SNMPTrap;
  std::string SNMPCommunity = "public";  // after SNMP_COMMUNITY
  std::string SNMPAlarmOn = "any";
  bool Version = false;

  std::vector<std::string> URLs;  // the stream URLs, in order

  // Parsed retentions; zero means off (-history: no metric sampler; the others: keep everything).
  Duration HistoryRetention{0};
  Duration EventsRetention{0};
  Duration AuditRetention{0};

  // The options given on the command line, name -> value, sanitised for diagnostics.
  std::map<std::string, std::string> Snapshot;
};

// Result of processing the command line. When Exit is set the process prints Stdout and Stderr
// and ends with that status; otherwise the start-up goes on with Opts (Stderr may hold warnings).
struct Outcome {
  std::optional<int> Exit;
  std::string Stdout;
  std::string Stderr;
  Options Opts;
};

// The value of a secret option read from a file: the file must be readable by its owner alone
// (no permission for group or others, as with chmod 600); one trailing line end is dropped.
Result<std::string> ReadSecretFile(const std::string& option, const std::string& path);

// The command line as /debug/pprof/cmdline shows it (arguments separated by NUL bytes): the
// value of every secret option ("-auth x", "-auth=x", ...) replaced by "(definido)" and stream
// URLs by their public form.
std::string MaskCommandLine(std::string_view cmdline);

// Parses and validates the arguments (without the program name).
Outcome ParseCommandLine(const std::vector<std::string>& args, const Environment& env);

// The usage screen: header, option list, examples.
std::string Usage();

// The diagnostics form of one option value.
std::string SanitizeOption(std::string_view name, std::string_view value);

}  // namespace sw::app
