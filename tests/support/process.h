// Test helpers: free loopback ports, child processes (peers and the sigwarden binary).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/time.h"

namespace sw::testing {

// A UDP or TCP port on 127.0.0.1 that was free when asked.
int FreeUDPPort();
int FreeTCPPort();

// Path of the built sigwarden binary of this build tree.
std::string SigwardenPath();

// True when the program is on PATH (used to skip tests whose peer is missing).
bool HaveProgram(const std::string& name);

// A child process with its standard output and error captured to files; killed (SIGTERM, then
// SIGKILL) when destroyed.
class Process {
 public:
  Process(std::vector<std::string> argv, bool captureOutput = true);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal.
  void Signal(int sig);
  // Waits up to d for the process to end; returns its exit status (or 128+signal), -1 on time-out.
  int Wait(Duration d);
  // Everything the process wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls Stdout()+Stderr() until it contains needle or d elapses.
  bool WaitForOutput(const std::string& needle, Duration d) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

}  // namespace sw::testing
