// The real terminal side of the dashboard, inside tmux: alternate screen, keys, size changes,
// 256 colours and the terminal restored on every way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/process.h"
#include "ui/tui/tmux.h"

namespace sw::testing {
namespace {

// The fixture's first snapshot is of the udp stream, which stays shown when the srt one (sorting
// before it) arrives.
constexpr const char* kUDP = "udp://:5002";
constexpr const char* kSRT = "srt://:6000?passphrase=***";

TEST(Terminal, KeysResizeColoursAndRestore) {
  if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux missing";
  Tmux tmux;
  // The fixture runs three times, left with q, Esc and Ctrl+C in turn. The shell waits for Enter
  // between runs: otherwise the next dashboard could cover the exit line before it is seen.
  std::string cmd = std::string("printf 'antes del dashboard\\n'; for k in q esc ctrl-c; do '") +
                    TUI_FIXTURE + "'; echo \"salida-$k=$?\"; read -r _; done; sleep 600";
  tmux.run({"new-session", "-d", "-s", "tui", "-x", "160", "-y", "50", cmd});

  bool ok = false;
  std::string screen = tmux.WaitScreen(
      [](const std::string& s) {
        return showing(s, kUDP) && has(s, " " + std::string(kSRT) + " ") && has(s, "╮ ╭");
      },
      &ok);
  ASSERT_TRUE(ok) << screen;
  EXPECT_FALSE(has(screen, "secreto-de-prueba"));
  EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "tui", "#{alternate_on}"}), "1\n");
  // 256 colours reach the terminal: the RECEIVING badge on background 34, headings in 39.
  std::string styled = tmux.CaptureStyled();
  EXPECT_TRUE(has(styled, "48;5;34m")) << styled;
  EXPECT_TRUE(has(styled, "38;5;39m")) << styled;

  struct Step {
    const char* key;
    const char* shown;
  } steps[] = {{"Tab", kSRT},  {"Tab", kUDP},   {"BTab", kSRT}, {"Left", kUDP},
               {"Left", kSRT}, {"Right", kUDP}, {"n", kSRT},    {"p", kUDP}};
  for (const auto& s : steps) {
    tmux.run({"send-keys", "-t", "tui", s.key});
    screen = tmux.WaitScreen([&](const std::string& sc) { return showing(sc, s.shown); }, &ok);
    ASSERT_TRUE(ok) << s.key << "\n" << screen;
  }

  // Narrow: stacked; wide again: side by side.
  tmux.run({"resize-window", "-t", "tui", "-x", "90", "-y", "50"});
  screen = tmux.WaitScreen(
      [](const std::string& s) { return has(s, "MPEG-TS (derivadas)") && !has(s, "╮ ╭"); }, &ok);
  ASSERT_TRUE(ok) << screen;
  tmux.run({"resize-window", "-t", "tui", "-x", "160", "-y", "50"});
  screen = tmux.WaitScreen([](const std::string& s) { return has(s, "╮ ╭"); }, &ok);
  ASSERT_TRUE(ok) << screen;

  const std::pair<const char*, const char*> quits[] = {
      {"q", "salida-q=0"}, {"Escape", "salida-esc=0"}, {"C-c", "salida-ctrl-c=0"}};
  for (const auto& [key, done] : quits) {
    screen =
        tmux.WaitScreen([](const std::string& s) { return has(s, "MPEG-TS (derivadas)"); }, &ok);
    ASSERT_TRUE(ok) << screen;
    tmux.run({"send-keys", "-t", "tui", key});
    screen = tmux.WaitScreen(
        [&](const std::string& s) { return has(s, done) && !has(s, "MPEG-TS (derivadas)"); }, &ok);
    ASSERT_TRUE(ok) << key << "\n" << screen;
    EXPECT_TRUE(has(screen, "antes del dashboard")) << screen;
    EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "tui", "#{alternate_on}"}), "0\n");
    tmux.run({"send-keys", "-t", "tui", "Enter"});
  }
}

// SIGTERM cancels the run context: the dashboard ends cleanly and the terminal comes back.
TEST(Terminal, SignalRestoresTheTerminal) {
  if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux missing";
  Tmux tmux;
  std::string pidFile = "/tmp/sw-tui-fixture-" + std::to_string(::getpid()) + ".pid";
  std::remove(pidFile.c_str());
  std::string cmd = std::string("printf 'antes del dashboard\\n'; '") + TUI_FIXTURE + "' " +
                    pidFile + "; echo \"salida=$?\"; sleep 600";
  tmux.run({"new-session", "-d", "-s", "tui", "-x", "160", "-y", "50", cmd});
  bool ok = false;
  std::string screen = tmux.WaitScreen([](const std::string& s) { return showing(s, kUDP); }, &ok);
  ASSERT_TRUE(ok) << screen;
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  std::remove(pidFile.c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  screen = tmux.WaitScreen([](const std::string& s) { return has(s, "salida="); }, &ok);
  ASSERT_TRUE(ok) << screen;
  EXPECT_TRUE(has(screen, "salida=0")) << screen;
  EXPECT_TRUE(has(screen, "antes del dashboard")) << screen;
  EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "tui", "#{alternate_on}"}), "0\n");
}

}  // namespace
}  // namespace sw::testing
