// Health checks on what the analyzer measures beyond transport errors: elementary streams that
// stopped or slowed down, the MDI delay factor and long GOPs. Each is opt-in by its threshold.
#pragma once

#include <string>

#include "monitor/snapshot.h"

namespace sw::monitor {

// Text beginnings of the details these checks give, so categories follow the health decision.
inline constexpr std::string_view kESStoppedText = "dejó de llegar: sin PES";
inline constexpr std::string_view kESSlowText = "imágenes/s, menos de la mitad";
inline constexpr std::string_view kMDIText = "delay factor MDI alto";

// The first audio or video PID (program order, ascending PID) that carried PES and has had none
// for longer than limitMs: "el video dejó de llegar: sin PES en PID 0x100 hace 4.0s", followed by
// the service name in parentheses when the SDT gives one. Empty when none.
std::string StoppedESText(const ts::Stats& st, double limitMs);

// The first video PID whose PES rate over the last interval is below half its frame rate.
std::string SlowVideoText(const ts::Stats& st);

// The first video PID with a GOP longer than gopMax pictures, as a warning note.
std::string LongGOPText(const ts::Stats& st, double gopMax);

// "es_stopped" or "mdi" when the health detail comes from these checks, else empty.
std::string DeepCategory(const Snapshot& s);

}  // namespace sw::monitor
