// The dashboard's media endpoints: the raw transport stream (/api/raw), the latest thumbnail
// (/api/thumb), the live player page (/api/live) and its fragmented MP4 (/api/live/mp4), and the
// forensic captures (/api/captures, /api/captures/download).
//
// Handlers run on the listener's I/O threads and never block there: every long or slow answer
// (raw stream, preview, capture file) is produced by a task of this object, which ends with the
// request and is joined when the object goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "http/server.h"
#include "monitor/tap.h"
#include "preview/preview.h"
#include "thumb/thumb.h"

namespace sw::web {

// Texts of the player page in one language.
struct PlayerText {
  const char* TCHelp;
  const char* TCBadge;
  const char* FailTitle;
  const char* FailWhy;
  const char* Retry;
  const char* Connecting;
  const char* Reason;
  const char* Scrambled;
};
// es, en or pt; any other code gets Spanish.
const PlayerText& PlayerTextFor(const std::string& lang);

struct MediaProviders {
  // The raw stream: the stream's recent bytes and a live tap (the stream manager). Absent: 404.
  std::function<std::vector<uint8_t>(const std::string& id)> Capture;
  std::function<std::optional<monitor::TapSubscription>(const std::string& id)> Tap;
  // The latest thumbnail; absent without a thumbnailer.
  std::function<std::optional<thumb::Picture>(const std::string& id)> Thumb;
  std::shared_ptr<preview::Muxer> Preview;      // absent: no live preview
  std::shared_ptr<capture::Capturer> Captures;  // absent: no captures
  // Whether the stream's video is scrambled; absent: never.
  std::function<bool(const std::string& id)> Scrambled;
  // The id a page may show for the caller (a viewer's is the public identifier); absent: as is.
  std::function<std::string(const http::Request& req, const std::string& id)> PageID;
};

class MediaRoutes {
 public:
  explicit MediaRoutes(MediaProviders p);
  // Waits for the tasks of requests still being answered (they end with their requests).
  ~MediaRoutes();
  MediaRoutes(const MediaRoutes&) = delete;
  MediaRoutes& operator=(const MediaRoutes&) = delete;

  // Adds the six routes. The router holds no ownership: the owner keeps this object until the
  // listener is gone (its destruction waits for the tasks, which must never happen on one).
  static void Register(const std::shared_ptr<MediaRoutes>& m, http::Router& r);
  static void Register(const std::shared_ptr<MediaRoutes>& m,
                       const std::function<void(const std::string&, http::Handler)>& add);

  bool PreviewEnabled() const { return p_.Preview && p_.Preview->Enabled(); }
  bool HasCaptures() const { return p_.Captures != nullptr; }
  bool HasThumbs() const { return p_.Thumb != nullptr; }

  void Raw(const http::Request& req, http::Response& resp);
  void Thumb(const http::Request& req, http::Response& resp);
  void Live(const http::Request& req, http::Response& resp);
  void LiveMP4(const http::Request& req, http::Response& resp);
  void Captures(const http::Request& req, http::Response& resp);
  void Download(const http::Request& req, http::Response& resp);

  // Time the preview may take for its first bytes, and a client for each write.
  Duration FirstDataGuard = 30 * kSecond;
  Duration WriteDeadline = 20 * kSecond;
  // Raw streams served at once (0: no cap); past it 503 with Retry-After.
  size_t RawMax = 16;
  // Set before serving: ties a long answer (raw stream, preview) to its caller's identity.
  std::function<void(const http::Request&)> Hold;

  // Raw streams open now, and refused by RawMax since the start.
  size_t RawOpen() const { return rawOpen_; }
  uint64_t RawRefused() const { return rawRefused_; }

 private:
  // Starts fn on a task of this object.
  void spawn(std::function<void()> fn);

  const MediaProviders p_;
  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<task> tasks_;
  std::atomic<size_t> rawOpen_{0};
  std::atomic<uint64_t> rawRefused_{0};
  std::atomic<int64_t> rawWarned_{0};  // monotonic ns of the last refusal warning
};

// The bytes of a backlog for a player: the last 512 KiB of ring from its first packet start,
// whole packets only; empty when no packet start is found.
std::span<const uint8_t> RawBacklog(std::span<const uint8_t> ring);
// The HTTP date form (RFC 7231 IMF-fixdate) of t, and its parse (nullopt when malformed).
std::string HTTPDate(Time t);
std::optional<Time> ParseHTTPDate(const std::string& s);
// A query value escaped as a form encoder does.
std::string QueryEscape(const std::string& s);
// The player page for the media address (already escaped) in the given texts.
std::string PlayerPage(const PlayerText& t, const std::string& media);
std::string ScrambledPage(const PlayerText& t);

}  // namespace sw::web
