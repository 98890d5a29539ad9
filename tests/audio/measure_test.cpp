/*
 * Checks the path from a line of ffmpeg's log to the audio figures of a stream. ParseLine sorts a
 * line into loudness, silence or neither, and a Measurement folds such lines, with the time each
 * one arrived, into its statistics and into silence events. The parser is tried on written lines
 * and then on the output of ffmpeg run with the arguments that the configuration produces. The
 * Measurement tests pass in their own times wherever a figure depends on the clock, so holds and
 * durations can be compared exactly. The last test pins the filter string that makes ffmpeg print
 * these lines in the first place.
 */
#include "audio/measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "audio/monitor.h"
#include "audio/parse.h"
#include "mediatool/ffmpeg.h"

namespace sw::audio {
namespace {

// Each case gives a line and the whole record expected from it. A field whose key is absent stays
// 0, and a silence mark without a channel gets channel -1, which stands for the mix. For a peak
// list the first channel's value is kept: "FTPK: -3.1 -3.2" gives -3.1.
TEST(ParseTest, TokenShapes) {
  struct Case {
    std::string line;
    Line::Kind kind;
    R128 r;
    SilenceMark m;
  } cases[] = {
      // Key and value in one token or in two; -inf; two-channel peak lists.
      {"[Parsed_ebur128_0 @ 0x55] t: 1.2 TARGET:-23 LUFS M: -inf S:-120.7 I: -24.0 LUFS "
       "LRA: 3.2 LU FTPK: -3.1 -3.2 dBFS TPK: -2.9 -3.0 dBFS",
       Line::Loudness,
       {1.2, -120, -120, -24, 3.2, -3.1, -2.9},
       {}},
      // A value that is not a number leaves its key out (it reads 0); +inf reads 0; NaN -120.
      {"[Parsed_ebur128_0 @ 0x1] t:3 M:-20 S: x I: nan FTPK: inf",
       Line::Loudness,
       {3, -20, 0, -120, 0, 0, 0},
       {}},
      {"[Parsed_silencedetect_2 @ 0x1] channel: 1 | silence_start: 12.5",
       Line::Silence,
       {},
       {1, true, 12.5, 0}},
      {"[silencedetect @ 0x1] silence_end: 4 | silence_duration: 3",
       Line::Silence,
       {},
       {-1, false, 4, 3}},
      {"[Parsed_silencedetect_1 @ 0x1] silence_end: 9", Line::Silence, {}, {-1, false, 9, 0}},
      // Not candidates: other prefixes, no "] ", too short, neither loudness nor silence.
      {"t: 1 M: -20", Line::Other, {}, {}},
      {"[mpegts @ 0x1] t: 1 M: -20", Line::Other, {}, {}},
      {"[Parsed_ebur128_0]t: 1 M: -20", Line::Other, {}, {}},
      {"[Parsed", Line::Other, {}, {}},
      {"[Parsed_ebur128_0 @ 0x1] Summary:", Line::Other, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Line l = ParseLine(c.line);
    // A wrong kind stops the test here, as the fields compared below have a meaning only for the
    // matching kind.
    ASSERT_EQ(l.kind, c.kind);
    if (c.kind == Line::Loudness) {
      const R128& g = l.loudness;
      EXPECT_EQ(
          std::tie(g.T, g.Momentary, g.ShortTerm, g.Integrated, g.Range, g.FramePeak, g.TruePeak),
          std::tie(c.r.T, c.r.Momentary, c.r.ShortTerm, c.r.Integrated, c.r.Range, c.r.FramePeak,
                   c.r.TruePeak));
    }
    if (c.kind == Line::Silence) {
      const SilenceMark& g = l.silence;
      // At holds the start or the end time, depending on Start; Duration stays 0 when the line
      // gives none.
      EXPECT_EQ(std::tie(g.Channel, g.Start, g.At, g.Duration),
                std::tie(c.m.Channel, c.m.Start, c.m.At, c.m.Duration));
    }
  }
}

// The lines of Debian's ffmpeg itself, for a known stereo signal: channel 0 a -20 dBFS tone for
// one second then silence, channel 1 silent throughout.
TEST(ParseTest, RealFilterLines) {
  if (mediatool::FFmpegPath().empty()) GTEST_SKIP() << "ffmpeg missing";
  Config cfg = WithDefaults(Config{});
  // The hold has to be shorter than the silences in the signal, which last 3 and 4 seconds, or no
  // mark would be printed.
  cfg.SilenceHold = 500 * kMillisecond;
  std::vector<std::string> args = Args(cfg);
  // The same arguments, with a generated input in place of the pipe.
  auto in = std::find(args.begin(), args.end(), "pipe:0");
  *in = "aevalsrc=0.1*sin(1000*2*PI*t)*lt(t\\,1)|0:d=4:s=48000";
  *(in - 2) = "lavfi";
  std::vector<std::string> lines = mediatool::FFmpegLog(args);

  int loudness = 0;
  R128 last;
  std::vector<std::tuple<int, bool, double, double>> marks;
  for (const std::string& l : lines) {
    Line p = ParseLine(l);
    // A second, simpler test for a loudness line, made apart from the parser. Comparing both on
    // every line catches missed lines as well as false hits such as the summary's heading, which
    // names the filter but has no " t:".
    bool r128Line = l.find("ebur128") != std::string::npos && l.find(" t:") != std::string::npos;
    EXPECT_EQ(p.kind == Line::Loudness, r128Line) << l;
    if (p.kind == Line::Loudness) {
      ++loudness;
      last = p.loudness;
    }
    if (p.kind == Line::Silence) {
      const SilenceMark& m = p.silence;
      // Times are rounded to a tenth of a second, so a detector that is a few samples off still
      // gives the exact tuples expected below.
      marks.emplace_back(m.Channel, m.Start, std::round(m.At * 10) / 10,
                         std::round(m.Duration * 10) / 10);
    }
  }
  // The filter reports about every 100 ms, so four seconds give some 40 lines; 30 leaves a margin.
  EXPECT_GE(loudness, 30);
  EXPECT_NEAR(last.T, 4, 0.2);
  EXPECT_NEAR(last.TruePeak, -20, 0.5);  // the tone's peak, kept after it ended
  EXPECT_EQ(last.Momentary, -120);       // silence reads as the floor
  // The two detectors write to one log, so the test does not rely on the order of their lines.
  // Sorting by channel and then by Start puts each end (false) before its start (true).
  std::sort(marks.begin(), marks.end());
  // The tone stops at 1 s and the input at 4 s, so the mix and channel 0 are silent for 3 seconds
  // and channel 1 for all 4. The end marks appear because the detector closes an open silence when
  // its input ends.
  std::vector<std::tuple<int, bool, double, double>> want = {{-1, false, 4, 3}, {-1, true, 1, 0},
                                                             {0, false, 4, 3},  {0, true, 1, 0},
                                                             {1, false, 4, 4},  {1, true, 0, 0}};
  EXPECT_EQ(marks, want);
}

// Lines as the two detectors write them: the mix detector names no channel, the per-channel one
// does.
constexpr const char* kMixStart = "[silencedetect @ 0x1] silence_start: 10";
constexpr const char* kMixEnd = "[silencedetect @ 0x1] silence_end: 17 | silence_duration: 7";
constexpr const char* kCh1Start = "[silencedetect @ 0x2] channel: 1 | silence_start: 3";
constexpr const char* kCh1End =
    "[silencedetect @ 0x2] channel: 1 | silence_end: 20 | silence_duration: 17";

TEST(MeasurementTest, SilenceOfTheMixAndOfChannels) {
  Time t0 = Time::FromUnix(1'700'000'000);
  // A hold of 2 s, a target of -23 LUFS and a tolerance of 0, which turns the loudness judgement
  // off.
  Measurement m("s", 2 * kSecond, -23, 0);
  m.Started(t0);

  // A channel's mark changes the statistics but gives no event; events are for the mix.
  EXPECT_FALSE(m.Handle(kCh1Start, t0 + kSecond));
  EXPECT_EQ(m.Stats(t0 + kSecond).MuteChannels.items, std::vector<int>{1});

  auto start = m.Handle(kMixStart, t0 + 10 * kSecond);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->Start);
  EXPECT_EQ(start->SourceID, "s");
  EXPECT_EQ(start->At, t0 + 8 * kSecond);                // the silence began one hold earlier
  EXPECT_FALSE(m.Handle(kMixStart, t0 + 11 * kSecond));  // already silent: counted once

  monitor::AudioStats a = m.Stats(t0 + 12 * kSecond);
  EXPECT_TRUE(a.Silent);
  EXPECT_EQ(a.Silences, 1u);
  // Counted from the corrected start: 12 - 8 = 4 seconds, not the 2 since the line arrived.
  EXPECT_DOUBLE_EQ(a.SilentSeconds, 4);
  EXPECT_TRUE(a.MuteChannels.IsNull());  // a silent mix has no dead channel

  auto end = m.Handle(kMixEnd, t0 + 17 * kSecond);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->Start);
  EXPECT_EQ(end->At, t0 + 17 * kSecond);
  // The duration is the one ffmpeg printed, 17 - 10 = 7 seconds. The difference between the two
  // events' times would be 17 - 8 = 9, because these arrival times do not include the hold.
  EXPECT_EQ(end->Duration, 7 * kSecond);
  EXPECT_FALSE(m.Handle(kMixEnd, t0 + 18 * kSecond));  // no silence to end

  a = m.Stats(t0 + 18 * kSecond);
  EXPECT_FALSE(a.Silent);
  EXPECT_EQ(a.SilentSeconds, 0);
  // Channel 1 was hidden while the mix was silent, not forgotten: its own silence has not ended,
  // so it shows again.
  EXPECT_EQ(a.MuteChannels.items, std::vector<int>{1});
  m.Handle(kCh1End, t0 + 20 * kSecond);
  EXPECT_TRUE(m.Stats(t0 + 20 * kSecond).MuteChannels.IsNull());
}

TEST(MeasurementTest, LoudnessComplianceWaitsThirtySeconds) {
  Time t0 = Time::FromUnix(1'700'000'000);
  struct Case {
    double tolerance;
    double integrated;
    Duration after;
    bool off;
  } cases[] = {
      {1, -26, 10 * kSecond, false},                                   // too early to judge
      {1, -26, 31 * kSecond, true},  {1, -23.5, 31 * kSecond, false},  // within tolerance
      {1, -70, 31 * kSecond, false},                                   // near silence is not judged
      {0, -40, 31 * kSecond, false},                                   // no tolerance: never judged
  };
  // With a target of -23 and a tolerance of 1, -26 is 3 off and fails while -23.5 is 0.5 off and
  // passes. The verdict depends on the time since Started, not on the "t:" in the line, which is 9
  // in each case.
  for (const Case& c : cases) {
    Measurement m("s", 2 * kSecond, -23, c.tolerance);
    m.Started(t0);
    m.Handle(fmt::format("[Parsed_ebur128_0 @ 0x1] t: 9 M: -20 S: -21 I: {} LUFS LRA: 2 "
                         "FTPK: -6 -7 dBFS TPK: -5 -5 dBFS",
                         c.integrated),
             t0 + c.after);
    monitor::AudioStats a = m.Stats(t0 + c.after);
    EXPECT_TRUE(a.HasLoudness);
    EXPECT_EQ(a.LUFSIntegrated, c.integrated);
    EXPECT_EQ(a.LoudnessOff, c.off) << c.integrated << " after " << FormatDuration(c.after);
    EXPECT_EQ(a.Updated, t0 + c.after);
  }
}

// Error text is gathered while the process runs but shown only after Ended. The later error
// replaces the earlier one, its outer spaces are trimmed, and the harmless line after it does not
// displace it.
TEST(MeasurementTest, TheLastErrorLineExplainsAStoppedProcess) {
  Measurement m("s", 2 * kSecond, -23, 0);
  m.Started(Time::Now());
  m.Handle("[mpegts @ 0x1] Could not find codec parameters", Time::Now());
  m.Handle("  pipe:0: Invalid data found when processing input  ", Time::Now());
  m.Handle("[aac @ 0x1] decoding went fine", Time::Now());
  EXPECT_TRUE(m.Stats(Time::Now()).Measuring);
  EXPECT_EQ(m.Stats(Time::Now()).Detail, "");
  m.Ended();
  EXPECT_FALSE(m.Stats(Time::Now()).Measuring);
  EXPECT_EQ(m.Stats(Time::Now()).Detail, "pipe:0: Invalid data found when processing input");
}

}  // namespace
}  // namespace sw::audio

namespace sw::audio {
namespace {

// The same threshold and hold go to both detectors, and mono=1 makes the second one work per
// channel. Numbers carry no needless decimals: 500 ms becomes d=0.5 and two seconds d=2.
TEST(ConfigTest, ZeroesTakeTheirDefaultsAndTheFilterIsWrittenShortest) {
  struct Case {
    Config in;
    std::string filter;
  } cases[] = {
      {Config{}, "ebur128=peak=true,silencedetect=n=-50dB:d=2,silencedetect=n=-50dB:d=2:mono=1"},
      {Config{"", -42.5, 500 * kMillisecond},
       "ebur128=peak=true,silencedetect=n=-42.5dB:d=0.5,silencedetect=n=-42.5dB:d=0.5:mono=1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Args(WithDefaults(c.in));
    auto af = std::find(args.begin(), args.end(), "-af");
    ASSERT_NE(af, args.end());
    EXPECT_EQ(*(af + 1), c.filter);
  }
  EXPECT_EQ(WithDefaults(Config{}).TargetLUFS, -23);
  // A target that is set survives even though the hold beside it is zero and takes its default.
  EXPECT_EQ(WithDefaults(Config{"", -50, {}, -24}).TargetLUFS, -24);
}

}  // namespace
}  // namespace sw::audio
