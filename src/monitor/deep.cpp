/*
 * Walks the analyzer statistics program by program and turns the first stream that breaks a limit
 * into a detail text, or gives an empty string when nothing does. The evaluator puts these texts
 * in the health detail or note, and DeepCategory later recognizes its own kinds by the shared text
 * constants. Nothing is kept between calls, so hysteresis is left to the caller.
 */
#include "monitor/deep.h"

#include <fmt/format.h>

#include "base/text.h"

namespace sw::monitor {

namespace {

std::string serviceSuffix(const ts::ProgramInfo& p) {
  return p.Service.empty() ? "" : " (" + p.Service + ")";
}

// Gives 0 for a PID without video details, which SlowVideoText takes as no basis for a verdict.
double videoFPS(const ts::Stats& st, uint16_t pid) {
  for (const auto& v : st.Video) {
    if (v.PID == pid) return v.FPS;
  }
  return 0;
}

}  // namespace

std::string StoppedESText(const ts::Stats& st, double limitMs) {
  if (limitMs <= 0) return "";
  for (const auto& p : st.Programs) {
    for (const auto& e : p.Streams) {
      const bool video = ts::IsVideoStreamType(e.StreamType);
      if ((!video && !e.Audio) || e.PES == 0) continue;
      // SincePES counts nanoseconds: 4,000,000,000 / 1e6 is 4000 ms.
      if (static_cast<double>(e.SincePES.count()) / 1e6 <= limitMs) continue;
      return fmt::format("el {} {} en PID 0x{:X} hace {}s{}", video ? "video" : "audio",
                         kESStoppedText, e.PID, FormatFixed(Seconds(e.SincePES), 1),
                         serviceSuffix(p));
    }
  }
  return "";
}

std::string SlowVideoText(const ts::Stats& st) {
  for (const auto& p : st.Programs) {
    for (const auto& e : p.Streams) {
      if (!ts::IsVideoStreamType(e.StreamType) || e.PES == 0) continue;
      const double fps = videoFPS(st, e.PID);
      // At 25 fps the limit is 12.5, so a rate of 12.4 is reported and 12.5 is not.
      if (fps <= 0 || e.PESRate >= fps / 2) continue;
      return fmt::format("el video llega a {} {} de {} en PID 0x{:X}{}", FormatFixed(e.PESRate, 1),
                         kESSlowText, FormatFixed(fps, 1), e.PID, serviceSuffix(p));
    }
  }
  return "";
}

std::string LongGOPText(const ts::Stats& st, double gopMax) {
  if (gopMax <= 0) return "";
  for (const auto& p : st.Programs) {
    for (const auto& e : p.Streams) {
      if (!ts::IsVideoStreamType(e.StreamType) || e.GOP <= gopMax) continue;
      return fmt::format("GOP de {} imágenes en PID 0x{:X} (> {}){}", e.GOP, e.PID,
                         FormatFixed(gopMax, 0), serviceSuffix(p));
    }
  }
  return "";
}

std::string DeepCategory(const Snapshot& s) {
  if (s.Health != Health::Degraded) return "";
  const std::string& d = s.HealthDetail;
  // These two texts stand after words such as "el video", so they are searched anywhere; the MDI
  // text opens its detail.
  if (d.find(kESStoppedText) != std::string::npos || d.find(kESSlowText) != std::string::npos) {
    return "es_stopped";
  }
  if (d.rfind(kMDIText, 0) == 0) return "mdi";
  return "";
}

}  // namespace sw::monitor
