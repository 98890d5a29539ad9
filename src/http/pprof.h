// The process profiler under /debug/pprof/ (gperftools): a CPU profile of N seconds, the heap
// sample (when the program runs on tcmalloc), the command line, symbol lookup and the index.
// Profiles are in the format google-pprof reads (`google-pprof --text <binary> <profile>`).
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "http/server.h"

namespace sw::http {

class Profiler {
 public:
  Profiler();
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // A router with /debug/pprof/ (index and named profiles), cmdline, profile, symbol and trace.
  Router Routes();

 private:
  void profile(const Request& req, Response& resp);
  void named(const Request& req, Response& resp);

  std::mutex mu_;
  std::jthread cpu_;  // the CPU profile in progress (one at a time)
  bool busy_ = false;
};

}  // namespace sw::http
