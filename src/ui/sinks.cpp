#include "ui/sinks.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/text.h"
#include "config/config.h"

namespace sw::ui {

Writer StdoutWriter() {
  return [](std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a closed standard output must not stop monitoring
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
  };
}

void MultiSink::Update(const monitor::Snapshot& s) {
  for (const auto& m : members_) m->Update(s);
}

void MultiSink::RemoveSource(const std::string& sourceID) {
  for (const auto& m : members_) {
    if (auto* r = dynamic_cast<monitor::SinkRemover*>(m.get())) r->RemoveSource(sourceID);
  }
}

void MultiSink::PauseSource(const std::string& sourceID) {
  for (const auto& m : members_) monitor::PauseSink(m.get(), sourceID);
}

namespace {

// hours:minutes:seconds.milliseconds in local time.
std::string clockTime(Time t) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&sec, &tm);
  const int64_t ms = (t.UnixMilli() % 1000 + 1000) % 1000;
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

std::string FormatTextLine(const monitor::Snapshot& s, bool showID) {
  std::string line;
  if (showID) {
    const std::string id = config::RedactSecrets(s.SourceID);
    if (!s.Name.empty()) {
      line = s.Name + " (" + id + ") ";
    } else {
      line = id + " ";
    }
  }
  std::string health(s.Health.String());
  if (!s.HealthDetail.empty()) health += ": " + s.HealthDetail;
  const auto& tr = s.Transport;
  line += fmt::format(
      "{} [{}] {} | rx {} Mbps {} pps | ts: {} pkts, cc_err {} (~{} perdidos), null {}%",
      clockTime(s.At), health, s.Status.Detail, FormatFixed(tr.MbpsRecvRate, 2),
      FormatFixed(tr.PacketsPerSec, 0), s.TS.TotalPackets, s.TS.CCErrors, s.TS.LostEstimate,
      FormatFixed(s.TS.NullRatio * 100, 1));
  if (tr.SRT) {
    const auto& x = *tr.SRT;
    line += fmt::format(
        " | srt: rtt {}ms huecos {} sin_recuperar {} retrans {} descartes {} buf {}pkts/{}ms",
        FormatFixed(x.MsRTT, 1), x.PktRecvLoss, x.PktRecvLost, x.PktRecvRetrans, x.PktRecvDrop,
        x.PktRecvBuf, x.MsRecvBuf);
  }
  if (tr.HLS) {
    const auto& h = *tr.HLS;
    line += fmt::format(" | hls: seq {} age {} ratio {} seg {} err {}/{}", h.MediaSequence,
                        FormatDuration(Truncate(h.PlaylistAge, 100 * kMillisecond)),
                        FormatFixed(h.DownloadRatio, 2), h.SegmentsDownloaded, h.SegmentErrors,
                        h.PlaylistErrors);
  }
  return line;
}

void TextSink::Update(const monitor::Snapshot& s) {
  std::string line = FormatTextLine(s, showID_);
  line += '\n';
  std::lock_guard lock(mu_);
  w_(line);
}

Json SnapshotEnvelope(const monitor::Snapshot& s) {
  Json j = Json::object();
  j["SourceID"] = s.SourceID;
  j["Name"] = s.Name;
  j["URI"] = s.URI;
  j["At"] = s.At;
  j["Uptime"] = s.Uptime;
  j["Health"] = s.Health.value();
  j["HealthDetail"] = s.HealthDetail;
  Json status = Json::object();
  status["State"] = static_cast<int>(s.Status.State);
  status["Detail"] = s.Status.Detail;
  // The error's text travels in "status_error"; the error itself has no fields.
  status["Err"] = s.Status.Err ? Json::object() : Json(nullptr);
  j["Status"] = std::move(status);
  j["Transport"] = s.Transport;
  j["TS"] = s.TS;
  j["Taps"] = s.Taps;
  j["Audio"] = s.Audio;
  j["SRTUnrecovered"] = s.SRTUnrecovered;
  j["Thresholds"] = s.Thresholds;
  j["Recent"] = s.Recent;
  j["health"] = s.Health.String();
  if (s.Status.Err && !s.Status.Err->Message().empty()) {
    j["status_error"] = s.Status.Err->Message();
  }
  return j;
}

Result<std::shared_ptr<const std::string>> MarshalSnapshot(const monitor::Snapshot& s) {
  std::optional<Error> failure;
  auto bytes = s.Encoded.Get([&]() -> std::shared_ptr<const std::string> {
    try {
      // Texts from the network may carry invalid UTF-8: replaced rather than failing.
      return std::make_shared<const std::string>(
          SnapshotEnvelope(s).dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
      failure = Error(e.what());
      return nullptr;
    }
  });
  if (!bytes) return failure.value_or(Error("json: encoding failed"));
  return bytes;
}

void JSONSink::Update(const monitor::Snapshot& s) {
  Result<std::shared_ptr<const std::string>> b = MarshalSnapshot(s);
  if (!b) return;
  std::string line;
  line.reserve((*b)->size() + 1);
  line += **b;
  line += '\n';
  std::lock_guard lock(mu_);
  w_(line);
}

}  // namespace sw::ui
