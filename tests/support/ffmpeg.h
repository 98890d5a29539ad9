// Argument lists of the ffmpeg peers that tests start: lavfi test sources encoded in real time.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "support/ts_builder.h"

namespace sw::testing {

// ffmpeg reading each lavfi source in `inputs` at its native rate (-re), quiet, without stdin,
// followed by `output` (codecs, format, target).
std::vector<std::string> FFmpegRealtime(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& output);

// The plain test pattern: 160x120 at 25 fps in MPEG-2 video, muxed as `format` to `target`.
std::vector<std::string> FFmpegTestPattern(const std::string& target,
                                           const std::string& format = "mpegts");

// ffmpeg writing `seconds` of a 320x240 test pattern (H.264, a key frame every second) and a
// 1 kHz tone (AAC) as a transport stream to `path`, as fast as it can. `extra` (metadata, mux
// rate...) goes before the output format.
std::vector<std::string> FFmpegClip(const std::string& path, int seconds,
                                    const std::vector<std::string>& extra = {});

// Runs the ffmpeg of argv, which writes to path, and returns what it wrote (empty when ffmpeg
// fails or takes longer than `wait`); the file is removed.
Bytes FFmpegOutput(const std::vector<std::string>& argv, const std::string& path, Duration wait);

// A UDP target on loopback with one datagram per seven TS packets.
std::string UDPTarget(int port);

}  // namespace sw::testing
