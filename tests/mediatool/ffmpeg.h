// Test helpers: media made by the real ffmpeg at test time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "mediatool/process.h"

namespace sw::mediatool {

inline std::string FFmpegPath() { return Find("ffmpeg"); }

// Runs ffmpeg with args (after -hide_banner -loglevel error) and returns its standard output.
inline std::string FFmpegOutput(std::vector<std::string> args, Duration limit = 300 * kSecond) {
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error"});
  auto r = Run(Context::Background(), Command{FFmpegPath(), std::move(args)}, {}, limit, 1 << 28);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return "";
  EXPECT_EQ(r->Status, 0) << r->StderrTail;
  return r->Stdout;
}

// Runs ffmpeg with args and returns every line of its standard error (the filters' lines).
inline std::vector<std::string> FFmpegLog(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-nostdin"});
  auto p = Process::Start(Context::Background(),
                          Command{FFmpegPath(), std::move(args), false, false, true});
  EXPECT_TRUE(p) << p.error().Message();
  std::vector<std::string> lines;
  if (!p) return lines;
  ReadLines((*p)->StderrFD(), 1 << 20, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ((*p)->Wait(), 0);
  return lines;
}

}  // namespace sw::mediatool
