#include "selfstat/sampler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sw::selfstat {
namespace {

namespace fs = std::filesystem;

TEST(ProcStat, HostCounters) {
  struct {
    std::string text;
    uint64_t busy, total;
  } cases[] = {
      // user nice system idle iowait irq softirq steal
      {"cpu  100 5 50 1000 20 3 2 0 0 0\ncpu0 1 2 3 4 5\n", 160, 1180},
      {"cpu 1 2 3 4 5", 6, 15},
      {"cpu 1 x 3 4 5 6", 8, 19},  // a field that is not a number is skipped
      {"cpu 1 2 3", 0, 0},         // four fields or fewer
      {"cpu0 1 2 3 4 5 6", 0, 0},  // not the summary line
      {"intr 1 2 3 4 5\ncpu 1 2 3 4 5", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    HostCPU h = ParseProcStat(c.text);
    EXPECT_EQ(h.Busy, c.busy) << c.text;
    EXPECT_EQ(h.Total, c.total) << c.text;
  }
}

class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("selfstat-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    src.ProcStat = (dir / "stat").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  void writeStat(const std::string& text) { std::ofstream(src.ProcStat) << text; }

  fs::path dir;
  Sources src;
};

TEST_F(SamplerTest, HostUseFromCounterDeltas) {
  writeStat("cpu 100 0 100 800 0\n");
  Sampler s("", "", src);
  EXPECT_EQ(s.Sample().sys_cpu_percent, -1);  // not measured before the first tick
  EXPECT_EQ(s.Sample().cpu_percent, 0);

  writeStat("cpu 150 0 100 850 0\n");  // 50 busy of 100
  s.Tick(Time::Now());
  EXPECT_DOUBLE_EQ(s.Sample().sys_cpu_percent, 50);
  writeStat("cpu 150 0 100 850 0\n");  // no change: keeps its value
  s.Tick(Time::Now());
  EXPECT_DOUBLE_EQ(s.Sample().sys_cpu_percent, 50);
  writeStat("cpu 10 0 10 10 0\n");  // went backwards: keeps its value
  s.Tick(Time::Now());
  EXPECT_DOUBLE_EQ(s.Sample().sys_cpu_percent, 50);
  writeStat("cpu 10 0 10 110 20\n");  // idle and iowait only
  s.Tick(Time::Now());
  EXPECT_DOUBLE_EQ(s.Sample().sys_cpu_percent, 0);
}

TEST_F(SamplerTest, NotTheSummaryLineLeavesHostUseUnknown) {
  writeStat("intr 1 2 3 4 5 6\n");
  Sampler s("", "", src);
  writeStat("intr 9 9 9 9 9 9\n");
  s.Tick(Time::Now());
  EXPECT_EQ(s.Sample().sys_cpu_percent, -1);
}

TEST_F(SamplerTest, ProcessUseOverTheWallClockInterval) {
  Time t0 = Time::Now();
  Sampler s("", "", src);
  // Burn some processor time, then measure it against a wall interval of our choosing.
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < 50'000'000; ++i) x = x + i;
  s.Tick(t0 + 100 * kSecond);
  double pct = s.Sample().cpu_percent;
  EXPECT_GT(pct, 0);
  EXPECT_LT(pct, 100);  // well under one processor over 100 s of wall time
}

TEST_F(SamplerTest, DiskAndDatabase) {
  Sampler none("", "", src);
  Sample a = none.Sample();
  EXPECT_EQ(a.disk_free_bytes, 0u);
  EXPECT_EQ(a.db_bytes, 0u);
  EXPECT_GT(a.rss_bytes, 0u);
  EXPECT_GE(a.tasks, 1);
  EXPECT_GT(a.open_fds, 0);
  EXPECT_GE(a.num_cpu, 1);
  EXPECT_GT(a.total_ram_bytes, 0u);
  EXPECT_GE(a.uptime_seconds, 0);

  std::string db = (dir / "events.db").string();
  std::ofstream(db) << std::string(4096, 'x');
  Sampler both(dir.string(), db, src);
  Sample b = both.Sample();
  EXPECT_GT(b.disk_free_bytes, 0u);
  EXPECT_EQ(b.db_bytes, 4096u);

  Sampler missing((dir / "nope").string(), (dir / "nope.db").string(), src);
  EXPECT_EQ(missing.Sample().disk_free_bytes, 0u);
  EXPECT_EQ(missing.Sample().db_bytes, 0u);
  // Every member, in its order.
  Json j = b;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cpu_percent", "sys_cpu_percent", "rss_bytes", "heap_bytes",
                                      "tasks", "open_fds", "num_cpu", "total_ram_bytes", "load1",
                                      "uptime_seconds", "disk_free_bytes", "db_bytes"}));
}

}  // namespace
}  // namespace sw::selfstat
