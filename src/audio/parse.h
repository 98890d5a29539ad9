// Reading the measurement lines that ffmpeg's ebur128 and silencedetect filters log.
#pragma once

#include <string_view>

namespace sw::audio {

// One loudness line of ebur128 (LUFS, LU, dBFS).
struct R128 {
  double T = 0;
  double Momentary = 0;
  double ShortTerm = 0;
  double Integrated = 0;
  double Range = 0;
  double FramePeak = 0;
  double TruePeak = 0;
};

// One silencedetect line. Times in seconds of the tool's timeline.
struct SilenceMark {
  int Channel = -1;  // -1: the whole mix
  bool Start = false;
  double At = 0;
  double Duration = 0;
};

struct Line {
  enum Kind { Other, Loudness, Silence };
  Kind kind = Other;
  R128 loudness;
  SilenceMark silence;
};

// Classifies one line of the tool's standard error.
Line ParseLine(std::string_view line);

// Levels below -120 (minus infinity included) and NaN read -120; plus infinity reads 0.
double ClampLevel(double v);

// A line that is not a measurement but reports a failure of the tool.
bool IsErrorLine(std::string_view line);

}  // namespace sw::audio
