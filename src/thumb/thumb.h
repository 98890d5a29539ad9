// Thumbnails: one small JPEG per monitored stream for the dashboard's mosaic, made by ffmpeg
// from the stream's recent bytes (its TS ring) in a serial cycle, one process at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "monitor/manager.h"

namespace sw::thumb {

// Fewer recent bytes than 100 packets make no picture.
constexpr size_t kMinBytes = 18800;
// Time allowed to one extraction.
constexpr Duration kLimit = 5 * kSecond;
// Shortest interval between cycles.
constexpr Duration kMinInterval = kSecond;

struct Provider {
  std::function<std::vector<monitor::StreamSpec>()> List;
  std::function<std::vector<uint8_t>(const std::string& id)> Capture;
};

struct Picture {
  std::shared_ptr<const std::string> JPEG;
  Time At;
};

class Thumbnailer {
 public:
  // onUpdate(id) is called, outside any lock, whenever a stream has a new picture.
  Thumbnailer(std::string ffmpeg, Provider src, std::function<void(const std::string&)> onUpdate,
              Duration interval = 10 * kSecond);

  std::optional<Picture> Image(const std::string& id) const;
  // Stores d, raised to at least 1s; it applies from the next wait between cycles.
  void SetInterval(Duration d);
  Duration Interval() const;
  // The share of one core the tool may use (0 < share <= 1): after each picture the cycle
  // pauses for the tool's CPU time times (1 / share - 1). 1 never pauses.
  void SetCPUShare(double share);

  // What the cycles cost so far.
  struct Usage {
    uint64_t Runs = 0;  // times the tool ran
    Duration ToolCPU{};  // its user and system time
    Duration Paused{};   // pauses for the CPU share
  };
  Usage Costs() const;

  // The cycle, until ctx ends: wait the interval, make every listed stream's picture.
  void Run(const Context& ctx);
  // One cycle without the wait.
  void Cycle(const Context& ctx);

 private:
  void picture(const Context& ctx, const std::string& id);

  const std::string ffmpeg_;
  const Provider src_;
  const std::function<void(const std::string&)> onUpdate_;
  mutable std::mutex mu_;
  Duration interval_;
  double share_ = 1;
  Usage usage_;
  std::map<std::string, Picture> imgs_;
};

// The tool's arguments for one picture.
std::vector<std::string> Args();
// Whether the bytes, realigned on packets, are mostly scrambled (more than a fifth).
bool Scrambled(std::span<const uint8_t> data);
// Whether the output is one JPEG image: its start and end markers.
bool IsJPEG(std::string_view out);

}  // namespace sw::thumb
