// The agent's own cost and the health of its host, for the dashboard: processor use of the
// process and of the whole host (measured every 2 s), memory, tasks, descriptors, load, free disk
// of the state directory and the size of the event database (read on demand from /proc and two
// system calls). Every figure that cannot be read takes its neutral value.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace sw::selfstat {

struct Sample {
  double cpu_percent = 0;
  double sys_cpu_percent = -1;
  uint64_t rss_bytes = 0;
  uint64_t heap_bytes = 0;
  int64_t tasks = 1;
  int64_t open_fds = -1;
  int64_t num_cpu = 1;
  uint64_t total_ram_bytes = 0;
  double load1 = 0;
  double uptime_seconds = 0;
  uint64_t disk_free_bytes = 0;
  uint64_t db_bytes = 0;
  // The history writer's condition (state ok, locked or failing, queued and lost writes); left
  // out when the agent keeps no history.
  Json history;
};
void to_json(Json& j, const Sample& s);

// The host's processor counters in clock ticks.
struct HostCPU {
  uint64_t Busy = 0;
  uint64_t Total = 0;
};
// From the text of /proc/stat: the first line must be the "cpu" summary with more than four
// fields; otherwise both are 0.
HostCPU ParseProcStat(std::string_view text);

// Where the figures come from; tests point them at files of their own.
struct Sources {
  std::string ProcStat = "/proc/stat";
  std::string ProcDir = "/proc";
};

class Sampler {
 public:
  // diskPath: directory whose file system is measured (empty: none); dbPath: the event database
  // (empty: none).
  Sampler(std::string diskPath, std::string dbPath, Sources src = {});

  // Measures every 2 seconds until ctx ends.
  void Run(const Context& ctx);
  // One processor measurement at `now` (wall clock).
  void Tick(Time now);
  selfstat::Sample Sample() const;

 private:
  // The process's processor time (user + system).
  static Duration processCPU();
  HostCPU hostCPU() const;

  const std::string diskPath_;
  const std::string dbPath_;
  const Sources src_;
  const Time start_;

  mutable std::mutex mu_;
  Duration lastCPU_{};
  Time lastWall_;
  double cpuPct_ = 0;
  uint64_t lastHostBusy_ = 0;
  uint64_t lastHostTotal_ = 0;
  double sysCPUPct_ = -1;
};

}  // namespace sw::selfstat
