// The external media tool (ffmpeg): where it is, and how the agent runs it. Every run takes an
// argument list (never a shell), is bound to a context whose end kills it, and is always waited
// for, so no zombie is left behind. Standard error is read line by line with a bounded buffer.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace sw::mediatool {

// Directories tried after the search path when the name holds no "/".
inline constexpr const char* kFallbackDirs[] = {"/opt/homebrew/bin", "/usr/local/bin",
                                                "/opt/local/bin", "/snap/bin"};

// Resolves the tool's name (or path) to an executable path; empty when nothing is found.
std::string Find(const std::string& name);

struct Command {
  std::string Path;
  std::vector<std::string> Args;  // without argv[0]
  // Each stream is a pipe when set; otherwise it is connected to /dev/null.
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
};

// A running child process. Destroying it kills the process if it still runs and waits for it.
class Process {
 public:
  // Starts cmd. The process is killed (SIGKILL) as soon as ctx ends. A failure to create a pipe
  // returns the system's text; a failure to start the program returns an error for which
  // IsSpawnError is true.
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Descriptors of the pipes (-1 when not piped or closed). The process owns them.
  int StdinFD() const { return in_; }
  int StdoutFD() const { return out_; }
  int StderrFD() const { return err_; }
  // Closes standard input: the tool sees the end of its input.
  void CloseStdin();

  // Sends SIGKILL unless the process was already waited for.
  void Kill();
  // Waits for the process to end (once; later calls return the same status). Returns its exit
  // code, or 128 + the signal that ended it.
  int Wait();
  // User and system time the process (and what it waited for) used; zero until it was waited for.
  Duration CPUTime() const;

 private:
  Process() = default;

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  mutable std::mutex mu_;  // guards reaped_ against a kill racing the reaping
  bool reaped_ = false;
  int status_ = -1;
  Duration cpu_{};
  Context::CallbackHandle onCancel_;
};

// True for the error of a program that could not be started (as opposed to a pipe failure).
bool IsSpawnError(const Error& e);

// Blocks SIGPIPE on the calling thread while it lives, so that writing to a tool that went away
// fails with EPIPE instead of ending the agent. Threads that write to a tool hold one.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

// Writes all of data to fd (hold a SigpipeBlock); false when a write fails (the reader went away).
bool WriteAll(int fd, std::span<const uint8_t> data);

// Reads fd line by line (without the end of line) until end of file, handing every line to fn.
// A line longer than maxLine ends the reading: the function then returns false.
bool ReadLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& fn);

// The outcome of a run with a limit.
struct Outcome {
  std::string Stdout;      // at most the collection limit
  std::string StderrTail;  // the last bytes of standard error (4096)
  int Status = -1;         // as Process::Wait
  bool TimedOut = false;   // killed by the limit
  Duration CPU{};          // user and system time of the process
};

// Runs cmd once with input on standard input, collecting standard output (at most maxOut bytes)
// and the tail of standard error. The process is killed when limit elapses or ctx ends. One
// thread, no extra task. An error only when the process could not be started.
Result<Outcome> Run(const Context& ctx, Command cmd, std::span<const uint8_t> input, Duration limit,
                    size_t maxOut);

}  // namespace sw::mediatool
