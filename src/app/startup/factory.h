// The source factory: turns one stream URL into an unopened source. Every kind is built in; tests
// may replace the SRT and HLS builders.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "monitor/manager.h"
#include "source/source.h"

namespace sw::startup {

using KindBuilder =
    std::function<Result<std::shared_ptr<source::StreamSource>>(const config::StreamConfig& cfg)>;

struct FactoryOptions {
  KindBuilder SRT;  // absent: the SRT source
  KindBuilder HLS;  // absent: the HLS source
  // Prints the multicast preflight warnings (default: sw::Warn).
  std::function<void(const std::string&)> Warn;
  // Directory standing for /proc in the multicast preflight (tests).
  std::string ProcRoot = "/proc";
  // -stall: how long an RTP sender or an SRT publisher may be silent before another takes over.
  Duration Stall = 2 * kSecond;
};

// Parse the URL, run the multicast preflight, build the source by kind and wrap it for RTP.
monitor::SourceFactory NewSourceFactory(FactoryOptions opts = {});

}  // namespace sw::startup
