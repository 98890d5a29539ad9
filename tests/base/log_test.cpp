/*
 * Checks the text handed to a writer installed with SetLogWriter: the prefix of warnings, the
 * timestamp of log lines, and that concurrent lines arrive whole.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace sw {
namespace {

TEST(Log, WarnAndLogLineFormats) {
  std::vector<std::string> lines;
  // The writer refers to a local vector, so it has to be removed before the test returns.
  SetLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  Warn("multicast: rp_filter=1");
  LogLine("login de soporte");
  SetLogWriter(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "aviso: multicast: rp_filter=1");
  // "YYYY/MM/DD HH:MM:SS " then the text.
  const std::string& l = lines[1];
  ASSERT_EQ(l.size(), 20 + std::string("login de soporte").size()) << l;
  for (size_t i : {4u, 7u}) EXPECT_EQ(l[i], '/') << l;
  for (size_t i : {13u, 16u}) EXPECT_EQ(l[i], ':') << l;
  EXPECT_EQ(l[10], ' ');
  EXPECT_EQ(l.substr(19), " login de soporte");
}

TEST(Log, WholeLinesFromManyThreads) {
  std::vector<std::string> lines;
  // This writer takes no lock, so the test relies on the log calling it from one thread at a time.
  SetLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) Warnf("hilo {} línea {}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  SetLogWriter(nullptr);
  // 8 threads with 200 lines each.
  ASSERT_EQ(lines.size(), 1600u);
  std::map<std::string, int> seen;
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind("aviso: hilo ", 0), 0u) << l;
    seen[l]++;
  }
  EXPECT_EQ(seen.size(), 1600u);  // every line whole and distinct
}

}  // namespace
}  // namespace sw
