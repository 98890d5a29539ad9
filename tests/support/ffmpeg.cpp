/*
 * Builds the command lines of the ffmpeg processes used by tests, and runs one to completion to
 * collect the file it wrote. The live test pattern goes through FFmpegRealtime and is paced by
 * -re, while FFmpegClip has its own list without that option. Each list begins with the program
 * name and holds one argument per element.
 */
#include "support/ffmpeg.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/process.h"

namespace sw::testing {

std::vector<std::string> FFmpegRealtime(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& output) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re"};
  // ffmpeg applies input options only to the next -i, so the lavfi format is repeated for each
  // source.
  for (const std::string& in : inputs) argv.insert(argv.end(), {"-f", "lavfi", "-i", in});
  argv.insert(argv.end(), output.begin(), output.end());
  return argv;
}

std::vector<std::string> FFmpegTestPattern(const std::string& target, const std::string& format) {
  return FFmpegRealtime({"testsrc=size=160x120:rate=25"},
                        {"-c:v", "mpeg2video", "-f", format, target});
}

std::vector<std::string> FFmpegClip(const std::string& path, int seconds,
                                    const std::vector<std::string>& extra) {
  // Both sources are endless, so -t is what ends the run; placed after the inputs, it limits the
  // output. With 25 frames per second, -g 25 puts key frames one second apart.
  std::vector<std::string> argv{"ffmpeg",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=320x240:rate=25",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=1000",
                                "-t",
                                std::to_string(seconds),
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-g",
                                "25",
                                "-c:a",
                                "aac"};
  // Options act on the file named after them, so extra has to come before path.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-f", "mpegts", path});
  return argv;
}

Bytes FFmpegOutput(const std::vector<std::string>& argv, const std::string& path, Duration wait) {
  Process ff(argv);
  if (ff.Wait(wait) != 0) return {};
  std::ifstream f(path, std::ios::binary);
  // The parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return b;
}

std::string UDPTarget(int port) {
  // Seven TS packets of 188 bytes make 1316.
  return "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
}

}  // namespace sw::testing
