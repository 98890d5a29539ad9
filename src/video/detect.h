// Frozen and black pictures from a stream's key frames, each reduced to a small gray picture:
// consecutive key frames that differ less than a threshold while their PTS advance are a frozen
// picture, a mean luma below a threshold is a black one. Each lasts a set time before it is
// declared. Pure logic: the caller gives every frame with the instant it read it.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace sw::video {

struct Limits {
  double FreezeDiff = 1;  // mean absolute luma difference (0-255) below which frames are equal
  double BlackLuma = 20;  // mean luma (0-255) below which a picture is black
  Duration FrozenAfter = 8 * kSecond;
  Duration BlackAfter = 4 * kSecond;
};
// Out-of-range values read as the defaults.
Limits WithDefaults(Limits l);

// A start or an end of a frozen or black picture.
struct Change {
  enum What { Frozen, Black };
  What what = Frozen;
  bool Start = false;
  Time At;                  // when it started (a start) or ended (an end)
  sw::Duration Duration{};  // of one that ended
};

// Mean luma of a gray picture (0 when empty).
double MeanLuma(std::span<const uint8_t> px);
// Mean absolute difference of two gray pictures of the same size (infinity when the sizes
// differ: such pictures are never equal).
double MeanAbsDiff(std::span<const uint8_t> a, std::span<const uint8_t> b);

class Detector {
 public:
  explicit Detector(Limits l) : lim_(WithDefaults(l)) {}

  // One key frame: its gray pixels, its presentation time in seconds (NaN when unknown: the
  // time between frames is then the time between their arrivals), read at now.
  std::vector<Change> Feed(std::span<const uint8_t> px, double pts, Time now);
  // A new decoding process: its timestamps do not follow on from the last ones.
  void Restart() { lastPTS_.reset(); }

  bool Frozen() const { return frozen_; }
  bool Black() const { return black_; }
  Time FrozenSince() const { return frozenSince_; }
  Time BlackSince() const { return blackSince_; }
  uint64_t Freezes() const { return freezes_; }
  uint64_t Blacks() const { return blacks_; }
  double Luma() const { return luma_; }
  double Difference() const { return diff_; }
  uint64_t Frames() const { return frames_; }

 private:
  // Picture time elapsed since the previous frame.
  Duration step(double pts, Time now);

  Limits lim_;
  std::vector<uint8_t> prev_;
  std::optional<double> lastPTS_;
  Time lastAt_;
  uint64_t frames_ = 0;
  double luma_ = 0;
  double diff_ = 0;
  Duration equalFor_{};  // picture time the current run of equal frames has lasted
  Duration darkFor_{};   // picture time the current run of black frames has lasted
  bool wasDark_ = false;
  bool frozen_ = false, black_ = false;
  Time frozenSince_, blackSince_;
  uint64_t freezes_ = 0, blacks_ = 0;
};

// The presentation time of a showinfo line ("... n:   3 pts:  270000 pts_time:3 ..."); nullopt
// for any other line.
std::optional<double> ShowinfoPTS(std::string_view line);

}  // namespace sw::video
