// Test helpers for the media services: a transport stream made by the real ffmpeg, sent over UDP
// at its own rate by a thread that can spoil it on demand (transport_error_indicator set on some
// packets), and ffprobe's view of a file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mediatool/ffmpeg.h"
#include "support/net.h"

namespace sw::testing {

// Seconds of H.264 test pattern with a tone, one key frame per second, as MPEG-TS.
inline std::string H264TS(int seconds, const std::string& size = "320x240") {
  return mediatool::FFmpegOutput(
      {"-f",       "lavfi",
       "-i",       "testsrc=size=" + size + ":rate=25:d=" + std::to_string(seconds),
       "-f",       "lavfi",
       "-i",       "sine=frequency=1000:duration=" + std::to_string(seconds),
       "-c:v",     "libx264",
       "-preset",  "ultrafast",
       "-g",       "25",
       "-pix_fmt", "yuv420p",
       "-c:a",     "aac",
       "-f",       "mpegts",
       "pipe:1"});
}

// Sends ts to 127.0.0.1:port in 1316-byte datagrams at `seconds` per pass, looping until
// destroyed. While Spoil is set, every fifth packet leaves with its error indicator set.
class PacedSender {
 public:
  PacedSender(std::string ts, int seconds, int port)
      : ts_(std::move(ts)), seconds_(seconds), udp_("127.0.0.1", port) {
    thread_ = std::thread([this] { loop(); });
  }
  ~PacedSender() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> Spoil{false};
  std::atomic<uint64_t> Sent{0};

 private:
  void loop() {
    const size_t kDgram = 1316;
    const size_t n = ts_.size() / kDgram;
    const Duration step = seconds_ * kSecond / static_cast<int64_t>(n);
    MonoTime next = MonoNow();
    while (!stop_) {
      for (size_t i = 0; i < n && !stop_; ++i) {
        std::string d = ts_.substr(i * kDgram, kDgram);
        if (Spoil) {
          for (size_t p = 0; p + 188 <= d.size(); p += 188 * 5) d[p + 1] |= 0x80;
        }
        udp_.Send(d);
        ++Sent;
        next += step;
        std::this_thread::sleep_until(next);
      }
    }
  }

  const std::string ts_;
  const int seconds_;
  UDPSender udp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ffprobe's streams of a file (codec_type, codec_name, width, height); null when it fails.
inline Json Probe(const std::string& path) {
  std::string probe = mediatool::Find("ffprobe");
  if (probe.empty()) return nullptr;
  auto r = mediatool::Run(
      Context::Background(),
      mediatool::Command{probe,
                         {"-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width,height", "-of", "json", path}},
      {}, 60 * kSecond, 1 << 20);
  if (!r || r->Status != 0) return nullptr;
  Json j = Json::parse(r->Stdout, nullptr, false);
  if (j.is_discarded()) return nullptr;
  return j["streams"];
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace sw::testing
