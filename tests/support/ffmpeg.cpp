#include "support/ffmpeg.h"

namespace sw::testing {

std::vector<std::string> FFmpegRealtime(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& output) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re"};
  for (const std::string& in : inputs) argv.insert(argv.end(), {"-f", "lavfi", "-i", in});
  argv.insert(argv.end(), output.begin(), output.end());
  return argv;
}

std::vector<std::string> FFmpegTestPattern(const std::string& target, const std::string& format) {
  return FFmpegRealtime({"testsrc=size=160x120:rate=25"},
                        {"-c:v", "mpeg2video", "-f", format, target});
}

std::string UDPTarget(int port) {
  return "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
}

}  // namespace sw::testing
