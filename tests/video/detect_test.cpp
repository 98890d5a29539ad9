/*
 * Feeds synthetic gray pictures with made-up timestamps to Detector and compares the changes it
 * reports with short strings. In the table test, run and cat build the frames of a case, Feed
 * takes them one by one and show turns each returned Change into text; the final state is checked
 * after the last frame. Times are offsets from the fixed kT0, so nothing depends on the real
 * clock. Smaller tests cover Restart, the picture difference, the defaults for limits and the
 * parsing of showinfo lines.
 */
#include "video/detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sw::video {
namespace {

// One byte per pixel, 2304 bytes for a picture.
constexpr size_t kPx = 64 * 36;
const Time kT0 = Time::FromUnix(1'700'000'000);
// Marks a frame without a timestamp. NaN is not equal to itself, so it has to be tested with
// isnan.
const double kNoPTS = std::numeric_limits<double>::quiet_NaN();

// Synthetic gray pictures: a picture of its own for each seed (the moving control), a flat one
// of a level (black at 16), and a seed's picture with small noise as an encoder leaves on a
// still picture.
std::vector<uint8_t> picture(int seed, int noise = 0) {
  std::vector<uint8_t> px(kPx);
  // The noise depends on the seed alone, so the same arguments give the same bytes in every run.
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(seed);
  for (size_t i = 0; i < kPx; ++i) {
    // Values run from 60 to 209, which keeps them above the black level of 20 used below and
    // leaves room for the noise without wrapping a byte. Seeds one apart shift the ramp by 13
    // levels, far beyond the difference threshold of 1.
    px[i] = static_cast<uint8_t>(60 + (i * 7 + static_cast<size_t>(seed) * 13) % 150);
    if (noise > 0) {
      x = x * 1664525u + 1013904223u;
      // The top byte is reduced to the range -noise to +noise. Noise 1 changes a pixel by about
      // 0.7 on average, under the table's threshold of 1, and noise 4 by about 2.2, over it.
      px[i] = static_cast<uint8_t>(px[i] + static_cast<int>(x >> 24) % (2 * noise + 1) - noise);
    }
  }
  return px;
}
std::vector<uint8_t> flat(uint8_t level) { return std::vector<uint8_t>(kPx, level); }

// The stream time and the read time are separate so that a case can make them disagree.
struct Step {
  std::vector<uint8_t> px;
  double pts;
  double at;  // seconds after kT0 the frame is read
};

// "frozen+@2" is a frozen picture that started 2 s after kT0; "black-@9/5" one that ended at 9
// s after 5 s.
std::string show(const Change& c) {
  std::string s = c.what == Change::Frozen ? "frozen" : "black";
  s += c.Start ? "+@" : "-@";
  s += fmt::format("{:g}", Seconds(c.At - kT0));
  // Only an end carries a duration, so a start is shown without one.
  if (!c.Start) s += fmt::format("/{:g}", Seconds(c.Duration));
  return s;
}

// n frames one second apart from pts (and read time) start, all from make(i).
template <class F>
std::vector<Step> run(int n, double start, F make) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.push_back({make(i), start + i, start + i});
  return out;
}
// Joins runs without shifting their times, so the caller picks starts that follow on: ten frames
// from 0 end at 9, and the next run starts at 10.
std::vector<Step> cat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Detector, Table) {
  const auto moving = [](int i) { return picture(i); };
  const auto still = [](int) { return picture(7); };
  const auto black = [](int) { return flat(16); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
    // The state after the last frame, not whether it ever occurred: a freeze that has ended leaves
    // frozen false.
    bool frozen, dark;
  };
  // In the second case the stills reach the 8 s hold at second 8 and the freeze is dated 0; the
  // moving picture at 10 ends it after 10 s. In the PTS case the steps 100 to 104, 2 to 5 and 900
  // to 901 add 4, 3 and 1 s, while the jumps between them add nothing. That makes 8 s at read time
  // 10, so the start is dated 2.
  const Case cases[] = {
      {"a moving picture is neither", run(15, 0, moving), {}, false, false},
      {"a still picture freezes once its key frames span the hold, dated from the first",
       cat({run(10, 0, still), run(2, 10, moving)}),
       {"frozen+@0", "frozen-@10/10"},
       false,
       false},
      {"encoder noise on a still picture stays equal",
       run(10, 0, [](int i) { return picture(7, i % 2 ? 1 : 0); }),
       {"frozen+@0"},
       true,
       false},
      {"noise beyond the difference threshold is a moving picture",
       run(12, 0, [](int i) { return picture(7, i % 2 ? 4 : 0); }),
       {},
       false,
       false},
      {"key frames whose PTS stand still never age the picture",
       {{picture(7), 5, 0}, {picture(7), 5, 1}, {picture(7), 5, 20}, {picture(7), 5, 40}},
       {},
       false,
       false},
      {"a black picture is black, not frozen; black from its first frame",
       cat({run(6, 0, black), run(1, 6, moving)}),
       {"black+@0", "black-@6/6"},
       false,
       false},
      {"frozen picture cut to black ends the freeze, then black",
       cat({run(9, 0, still), run(5, 9, black)}),
       {"frozen+@0", "frozen-@9/9", "black+@9"},
       false,
       true},
      {"a mid-grey still above the black level is frozen, not black",
       run(9, 0, [](int) { return flat(128); }),
       {"frozen+@0"},
       true,
       false},
      {"PTS going back or leaping adds no picture time",
       {{picture(7), 100, 0},
        {picture(7), 104, 4},
        {picture(7), 2, 5},
        {picture(7), 5, 8},
        {picture(7), 900, 9},
        {picture(7), 901, 10}},
       {"frozen+@2"},
       true,
       false},
      {"without PTS the arrival times count",
       {{picture(7), kNoPTS, 0}, {picture(7), kNoPTS, 5}, {picture(7), kNoPTS, 8.5}},
       {"frozen+@0"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Difference threshold 1, black level 20, 8 s to call a picture frozen and 4 s to call it
    // black. A new detector for each case keeps state from leaking into the next.
    Detector d(Limits{1, 20, 8 * kSecond, 4 * kSecond});
    std::vector<std::string> got;
    for (const Step& s : c.steps) {
      // One frame can bring several changes or none, so the results are gathered in order over the
      // whole case.
      for (const Change& ch : d.Feed(s.px, s.pts, kT0.Add(FromSeconds(s.at)))) {
        got.push_back(show(ch));
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d.Frozen(), c.frozen);
    EXPECT_EQ(d.Black(), c.dark);
  }
}

TEST(Detector, RestartForgetsTheTimelineButNotThePicture) {
  Detector d(Limits{1, 20, 2 * kSecond, 2 * kSecond});
  d.Feed(picture(3), 50, kT0);
  d.Restart();
  // A new process starts its timestamps afresh: the step back is not time, the next ones are.
  EXPECT_TRUE(d.Feed(picture(3), 0, kT0.Add(kSecond)).empty());
  EXPECT_TRUE(d.Feed(picture(3), 1, kT0.Add(2 * kSecond)).empty());
  // The hold is 2 s, and only the steps from 0 to 1 and from 1 to 2 count towards it, so the
  // freeze comes with this frame and not earlier.
  EXPECT_EQ(d.Feed(picture(3), 2, kT0.Add(3 * kSecond)).size(), 1u);
  EXPECT_EQ(d.Freezes(), 1u);
}

TEST(Detector, PicturesOfAnotherSizeNeverMatch) {
  // Both are filled with the same level, so the size is the only difference. An infinite result
  // exceeds any finite threshold.
  std::vector<uint8_t> small(100, 90), big(200, 90);
  EXPECT_TRUE(std::isinf(MeanAbsDiff(small, big)));
  EXPECT_EQ(MeanAbsDiff(small, small), 0);
}

TEST(Detector, LimitsOutOfRangeReadAsDefaults) {
  // Each field gets a value of its own that is out of range, negative or zero, so each replacement
  // is checked.
  Limits l = WithDefaults(Limits{-1, 0, Duration(0), -kSecond});
  EXPECT_EQ(l.FreezeDiff, Limits{}.FreezeDiff);
  EXPECT_EQ(l.BlackLuma, Limits{}.BlackLuma);
  EXPECT_EQ(l.FrozenAfter, Limits{}.FrozenAfter);
  EXPECT_EQ(l.BlackAfter, Limits{}.BlackAfter);
}

TEST(ShowinfoPTS, Lines) {
  struct {
    std::string line;
    // No value at all means that the line does not describe a frame.
    std::optional<double> want;  // NaN: a frame line without a time
  } cases[] = {
      {"[Parsed_showinfo_2 @ 0x55d0] n:   3 pts: 270000 pts_time:3       duration:  3600 "
       "duration_time:0.04 fmt:gray",
       3.0},
      {"[Parsed_showinfo_2 @ 0x55d0] n:  12 pts:1425600 pts_time:15.84 pos:  12 fmt:gray", 15.84},
      {"[Parsed_showinfo_2 @ 0x55d0] n:   0 pts:NOPTS pts_time:NOPTS duration:0", kNoPTS},
      {"[Parsed_showinfo_2 @ 0x55d0]   color_range:tv color_space:bt709", std::nullopt},
      {"[mpegts @ 0x55d0] pts_time:3 n: 1 but not the filter", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<double> got = ShowinfoPTS(c.line);
    // Stops here if only one side has a value, so the dereferences below are valid.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace sw::video
