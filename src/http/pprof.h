// The process profiler under /debug/pprof/ (gperftools): a CPU profile of N seconds, the heap
// sample (when the program runs on tcmalloc), the command line, symbol lookup and the index.
// Profiles are in the format google-pprof reads (`google-pprof --text <binary> <profile>`).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"

namespace sw::http {

class Profiler {
 public:
  Profiler();
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // What /debug/pprof/cmdline shows of the command line (NUL-separated arguments): secret option
  // values are masked by the caller that knows the options. Set before Routes.
  void SetCommandLineFilter(std::function<std::string(std::string_view)> f) {
    cmdline_ = std::move(f);
  }

  // A router with /debug/pprof/ (index and named profiles), cmdline, profile, symbol and trace.
  Router Routes();

 private:
  void profile(const Request& req, Response& resp);
  void named(const Request& req, Response& resp);

  std::mutex mu_;
  std::jthread cpu_;  // the CPU profile in progress (one at a time)
  bool busy_ = false;
  std::function<std::string(std::string_view)> cmdline_;
};

}  // namespace sw::http
