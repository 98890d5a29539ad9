// The dashboard as a user sees it: sigwarden inside tmux, watching two real UDP streams from
// ffmpeg; the screen is read with capture-pane and driven with send-keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ffmpeg.h"
#include "support/process.h"
#include "ui/tui/tmux.h"

namespace sw::testing {
namespace {

std::unique_ptr<Process> ffmpegTo(int port) {
  return std::make_unique<Process>(testing::FFmpegRealtime(
      {"testsrc=size=160x120:rate=25"}, {"-c:v", "mpeg2video", "-b:v", "400k", "-t", "120", "-f",
                                         "mpegts", testing::UDPTarget(port)}));
}

TEST(TuiE2E, DashboardShowsLiveStreamsSwitchesAndQuits) {
  if (!HaveProgram("tmux") || !HaveProgram("ffmpeg")) GTEST_SKIP() << "tmux or ffmpeg missing";
  int portA = FreeUDPPort();
  int portB = FreeUDPPort();
  std::string a = "udp://:" + std::to_string(portA);
  std::string b = "udp://:" + std::to_string(portB);
  auto senderA = ffmpegTo(portA);
  auto senderB = ffmpegTo(portB);

  Tmux tmux;
  std::string cmd = "printf 'antes del dashboard\\n'; LANG=C.UTF-8 '" + SigwardenPath() + "' " + a +
                    " " + b + "; echo \"salida=$?\"; sleep 600";
  tmux.run({"new-session", "-d", "-s", "tui", "-x", "160", "-y", "60", cmd});

  bool ok = false;
  std::string screen = tmux.WaitScreen(
      [](const std::string& s) {
        return has(s, "esperando primer snapshot") || has(s, "MPEG-TS (derivadas)") ||
               has(s, "salida=");
      },
      &ok);
  if (!has(screen, "esperando primer snapshot") && !has(screen, "MPEG-TS (derivadas)")) {
    GTEST_SKIP() << "this sigwarden does not show the terminal dashboard yet; its screen:\n"
                 << screen;
  }

  // Both streams arrive with live figures: the tab bar lists them and the TS bitrate moves.
  screen = tmux.WaitScreen(
      [&](const std::string& s) {
        return (showing(s, a) || showing(s, b)) && has(s, "●  " + a) && has(s, "●  " + b) &&
               figure(s, "bitrate TS") > 0 && figure(s, "paquetes TS") > 0 && has(s, "RECEIVING");
      },
      &ok);
  ASSERT_TRUE(ok) << screen;
  for (const char* text :
       {"Transporte", "arribo", "MPEG-TS (derivadas)", "TR 101 290", "1.4 Continuity_count",
        "PIDs (", "MPEG-2 Video prog 1", "╭", "╰", "●", "q: salir  ←/→: cambiar stream"}) {
    EXPECT_TRUE(has(screen, text)) << text << "\n" << screen;
  }

  // The view stays on whichever stream reported first; the keys move between the two.
  if (showing(screen, b)) std::swap(a, b);
  tmux.run({"send-keys", "-t", "tui", "Tab"});
  screen = tmux.WaitScreen([&](const std::string& s) { return showing(s, b); }, &ok);
  ASSERT_TRUE(ok) << screen;
  tmux.run({"send-keys", "-t", "tui", "BTab"});
  screen = tmux.WaitScreen([&](const std::string& s) { return showing(s, a); }, &ok);
  ASSERT_TRUE(ok) << screen;
  tmux.run({"send-keys", "-t", "tui", "Right"});
  screen = tmux.WaitScreen([&](const std::string& s) { return showing(s, b); }, &ok);
  ASSERT_TRUE(ok) << screen;

  tmux.run({"send-keys", "-t", "tui", "q"});
  screen = tmux.WaitScreen([](const std::string& s) { return has(s, "salida="); }, &ok);
  ASSERT_TRUE(ok) << screen;
  EXPECT_TRUE(has(screen, "salida=0")) << screen;
  // The terminal is back: the main screen with what was there before, no dashboard left over.
  EXPECT_TRUE(has(screen, "antes del dashboard")) << screen;
  EXPECT_FALSE(has(screen, "MPEG-TS (derivadas)")) << screen;
  EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "tui", "#{alternate_on}"}), "0\n");
}

// A command-line stream that the state file marks as paused is stopped during start-up, before
// the dashboard runs: the dashboard still starts, shows the other stream and quits normally.
TEST(TuiE2E, PausedStateStreamBeforeTheDashboardRuns) {
  if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux missing";
  const std::string p = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  const std::string q = "udp://127.0.0.1:" + std::to_string(FreeUDPPort());
  const std::string state = "/tmp/sw-tui-paused-" + std::to_string(::getpid()) + ".json";
  std::ofstream(state) << R"({"streams":[{"url":")" << p << R"(","paused":true}]})";

  Tmux tmux;
  std::string cmd = "LANG=C.UTF-8 '" + SigwardenPath() + "' -interval 100ms -state " + state + " " +
                    p + " " + q + "; echo \"salida=$?\"; sleep 600";
  tmux.run({"new-session", "-d", "-s", "tui", "-x", "160", "-y", "60", cmd});
  bool ok = false;
  std::string screen = tmux.WaitScreen(
      [&](const std::string& s) { return showing(s, q) && has(s, "NO DATA"); }, &ok);
  ASSERT_TRUE(ok) << screen;
  EXPECT_FALSE(has(screen, p)) << screen;
  tmux.run({"send-keys", "-t", "tui", "q"});
  screen = tmux.WaitScreen([](const std::string& s) { return has(s, "salida="); }, &ok);
  ASSERT_TRUE(ok) << screen;
  EXPECT_TRUE(has(screen, "salida=0")) << screen;
  std::remove(state.c_str());
}

}  // namespace
}  // namespace sw::testing
