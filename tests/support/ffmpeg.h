// Argument lists of the ffmpeg peers that tests start: lavfi test sources encoded in real time.
#pragma once

#include <string>
#include <vector>

namespace sw::testing {

// ffmpeg reading each lavfi source in `inputs` at its native rate (-re), quiet, without stdin,
// followed by `output` (codecs, format, target).
std::vector<std::string> FFmpegRealtime(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& output);

// The plain test pattern: 160x120 at 25 fps in MPEG-2 video, muxed as `format` to `target`.
std::vector<std::string> FFmpegTestPattern(const std::string& target,
                                           const std::string& format = "mpegts");

// A UDP target on loopback with one datagram per seven TS packets.
std::string UDPTarget(int port);

}  // namespace sw::testing
