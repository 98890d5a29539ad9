#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace sw {
namespace {

TEST(Log, WarnAndLogLineFormats) {
  std::vector<std::string> lines;
  SetLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  Warn("multicast: rp_filter=1");
  LogLine("login de soporte");
  SetLogWriter(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "aviso: multicast: rp_filter=1");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d login de soporte)")))
      << lines[1];
}

TEST(Log, WholeLinesFromManyThreads) {
  std::vector<std::string> lines;
  SetLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) Warnf("hilo {} línea {}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  SetLogWriter(nullptr);
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, std::regex(R"(aviso: hilo \d línea \d+)")));
}

}  // namespace
}  // namespace sw
