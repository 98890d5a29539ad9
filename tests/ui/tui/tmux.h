// Test helper: a private tmux server with one pane named "tui", read with capture-pane and driven
// with send-keys.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace sw::testing {

inline constexpr auto kPatience = 30 * kSecond;

class Tmux {
 public:
  Tmux() : socket_("sw-tui-" + std::to_string(::getpid())) {
    conf_ = "/tmp/" + socket_ + ".conf";
    std::ofstream(conf_) << "set -g default-terminal tmux-256color\n"
                         << "set -g history-limit 0\n";
  }
  ~Tmux() {
    run({"kill-server"});
    std::remove(conf_.c_str());
  }

  // Runs a tmux command on our own server; returns its standard output.
  std::string run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", conf_};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    p.Wait(kPatience);
    return p.Stdout();
  }

  std::string Capture() { return run({"capture-pane", "-p", "-t", "tui"}); }
  // The screen with its colours and attributes as escape sequences.
  std::string CaptureStyled() { return run({"capture-pane", "-p", "-e", "-t", "tui"}); }

  // Polls the screen until pred holds or the patience runs out; returns the last screen.
  template <class Pred>
  std::string WaitScreen(Pred pred, bool* ok) {
    MonoTime end = MonoNow() + kPatience;
    std::string screen;
    do {
      screen = Capture();
      if (pred(screen)) {
        *ok = true;
        return screen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (MonoNow() < end);
    *ok = false;
    return screen;
  }

 private:
  std::string socket_;
  std::string conf_;
};

inline bool has(const std::string& s, const std::string& needle) {
  return s.find(needle) != std::string::npos;
}

// The header line names the stream shown: " sigwarden  <HEALTH>  <url>".
inline bool showing(const std::string& screen, const std::string& url) {
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(start, end - start);
    line.erase(line.find_last_not_of(' ') + 1);
    std::string tail = "  " + url;
    if (line.rfind(" sigwarden  ", 0) == 0 && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The number after label on the screen (for example the Mbps of "bitrate TS"), or -1.
inline double figure(const std::string& screen, const std::string& label) {
  size_t at = screen.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(screen.c_str() + at + label.size(), nullptr);
}

}  // namespace sw::testing
