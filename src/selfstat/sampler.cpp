/*
 * Processor rates come from Tick, which compares two successive counter readings, while the other
 * figures are read afresh whenever Sample is called. The constructor takes the first readings, so
 * the first Tick already has a baseline, and Run repeats Tick until its context ends. mu_ guards
 * the percentages and the last readings; files are read outside it, so a slow read in one method
 * does not block the other.
 */
#include "selfstat/sampler.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sw::selfstat {

// gperftools' numeric properties, present when the program links tcmalloc.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace {

constexpr Duration kTickEvery = 2 * kSecond;

// Reads to the end of the stream instead of asking for a size, because files in /proc report a
// size of 0. An unreadable file gives empty text, in which the parsers find no fields.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole text must be a number that fits: "12kB", "-1" and an overflowing value all fail. v may
// have changed even then; "12kB" leaves 12 in it.
bool parseU64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// A run of blanks counts as one separator. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Gives -1 when the directory cannot be opened; an error midway ends the count with what was found
// so far. Counting /proc/self/fd includes the descriptor opened for the listing itself.
int64_t countEntries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return -1;
  int64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

uint64_t heapBytes() {
  // The weak symbol has a null address when tcmalloc is not linked, so it must be tested before
  // the call.
  if (MallocExtension_GetNumericProperty) {
    size_t v = 0;
    if (MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &v)) return v;
  }
  struct mallinfo2 mi = mallinfo2();
  // Bytes in use within the allocator's arenas plus blocks mapped separately.
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

void to_json(Json& j, const Sample& s) {
  j = Json{{"cpu_percent", s.cpu_percent},
           {"sys_cpu_percent", s.sys_cpu_percent},
           {"rss_bytes", s.rss_bytes},
           {"heap_bytes", s.heap_bytes},
           {"tasks", s.tasks},
           {"open_fds", s.open_fds},
           {"num_cpu", s.num_cpu},
           {"total_ram_bytes", s.total_ram_bytes},
           {"load1", s.load1},
           {"uptime_seconds", s.uptime_seconds},
           {"disk_free_bytes", s.disk_free_bytes},
           {"db_bytes", s.db_bytes}};
  if (!s.history.is_null()) j["history"] = s.history;
}

// "cpu 100 0 50 800 50" gives a Total of 1000, of which 850 is idle and iowait, so Busy is 150.
HostCPU ParseProcStat(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  std::vector<std::string_view> f = fields(line);
  if (f.size() <= 4 || f[0] != "cpu") return {};
  HostCPU h;
  uint64_t idle = 0;
  int n = 0;
  for (size_t i = 1; i < f.size(); ++i) {
    uint64_t v = 0;
    if (!parseU64(f[i], v)) continue;
    ++n;
    h.Total += v;
    if (n == 4 || n == 5) idle += v;  // idle and iowait
  }
  h.Busy = h.Total >= idle ? h.Total - idle : 0;
  return h;
}

// The percentages keep their initial 0 and -1 until the first Tick, since one reading gives no
// rate.
Sampler::Sampler(std::string diskPath, std::string dbPath, Sources src)
    : diskPath_(std::move(diskPath)),
      dbPath_(std::move(dbPath)),
      src_(std::move(src)),
      start_(Time::Now()) {
  lastWall_ = start_;
  lastCPU_ = processCPU();
  HostCPU h = hostCPU();
  lastHostBusy_ = h.Busy;
  lastHostTotal_ = h.Total;
}

Duration Sampler::processCPU() {
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return Duration{};
  auto ns = [](const timeval& tv) {
    return Duration(int64_t(tv.tv_sec) * 1'000'000'000 + int64_t(tv.tv_usec) * 1000);
  };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

HostCPU Sampler::hostCPU() const { return ParseProcStat(readFile(src_.ProcStat)); }

void Sampler::Run(const Context& ctx) {
  while (ctx.SleepFor(kTickEvery)) Tick(Time::Now());
}

// The baselines move on at every call, even when a percentage is left as it was.
void Sampler::Tick(Time now) {
  Duration cpu = processCPU();
  HostCPU h = hostCPU();
  std::lock_guard lock(mu_);
  double elapsed = Seconds(now - lastWall_);
  // Measured against one processor: 3 s of processor time in 2 s of wall time is 150. If the clock
  // stood still or went back, the old figure stays.
  if (elapsed > 0) cpuPct_ = Seconds(cpu - lastCPU_) / elapsed * 100;
  if (h.Total > lastHostTotal_) {
    sysCPUPct_ =
        double(h.Busy - std::min(h.Busy, lastHostBusy_)) / double(h.Total - lastHostTotal_) * 100;
  }
  lastCPU_ = cpu;
  lastWall_ = now;
  lastHostBusy_ = h.Busy;
  lastHostTotal_ = h.Total;
}

Sample Sampler::Sample() const {
  selfstat::Sample s;
  {
    std::lock_guard lock(mu_);
    s.cpu_percent = cpuPct_;
    s.sys_cpu_percent = sysCPUPct_;
  }
  const std::string proc = src_.ProcDir;
  // Only the first line counts; the views point into these strings.
  std::string statmText = readFile(proc + "/self/statm");
  std::vector<std::string_view> statm =
      fields(std::string_view(statmText).substr(0, statmText.find('\n')));
  uint64_t pages = 0;
  // The second field is the resident size in pages: 2560 pages of 4096 bytes are 10485760 bytes.
  if (statm.size() >= 2 && parseU64(statm[1], pages)) {
    s.rss_bytes = pages * uint64_t(sysconf(_SC_PAGESIZE));
  }
  s.heap_bytes = heapBytes();
  // A running process has at least one thread, so a failed count of -1 also becomes 1.
  s.tasks = std::max<int64_t>(1, countEntries(proc + "/self/task"));
  s.open_fds = countEntries(proc + "/self/fd");
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // host has. The fallback may return 0 when it does not know, hence the minimum of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    s.num_cpu = std::max(1, CPU_COUNT(&set));
  } else {
    s.num_cpu = std::max<int64_t>(1, std::thread::hardware_concurrency());
  }
  std::istringstream mem(readFile(proc + "/meminfo"));
  for (std::string line; std::getline(mem, line);) {
    std::vector<std::string_view> f = fields(line);
    uint64_t kib = 0;
    if (f.size() >= 2 && f[0] == "MemTotal:" && parseU64(f[1], kib)) {
      // The kernel labels this figure kB but counts units of 1024 bytes.
      s.total_ram_bytes = kib * 1024;
      break;
    }
  }
  std::string load = readFile(proc + "/loadavg");
  std::vector<std::string_view> lf = fields(std::string_view(load).substr(0, load.find('\n')));
  if (!lf.empty()) {
    double v = 0;
    auto [p, ec] = std::from_chars(lf[0].data(), lf[0].data() + lf[0].size(), v);
    if (ec == std::errc()) s.load1 = v;
  }
  s.uptime_seconds = Seconds(Time::Now() - start_);
  if (!diskPath_.empty()) {
    struct statvfs vfs {};
    // f_bavail leaves out blocks reserved for the superuser, and its unit is f_frsize.
    if (statvfs(diskPath_.c_str(), &vfs) == 0)
      s.disk_free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  }
  if (!dbPath_.empty()) {
    std::error_code ec;
    uintmax_t n = std::filesystem::file_size(dbPath_, ec);
    if (!ec) s.db_bytes = n;
  }
  return s;
}

}  // namespace sw::selfstat
