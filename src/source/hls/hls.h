// HLS source: behaves like a player on a live HTTP(S) channel (master or media playlist),
// downloads every new segment and hands each whole segment over as one chunk, while measuring the
// delivery itself (playlist advance, fetch times, errors).
#pragma once

#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "source/hls/client.h"
#include "source/hls/playlist.h"
#include "source/reconnect.h"
#include "source/source.h"

namespace sw::source::hls {

// Segments queued at most; the polling task waits when the consumer falls behind.
constexpr size_t kSegmentQueueCap = 8;
constexpr Duration kDefaultTimeout = 10 * kSecond;
// An origin that cannot be reached when the stream opens is tried again this often.
constexpr Duration kOpenRetry = 5 * kSecond;
// The connection detail while it is.
constexpr const char* kRetrying = "origen inaccesible, reintentando";

struct Options {
  std::string URL;      // playlist URL, without the sw_ parameters
  std::string Variant;  // "highest", "lowest", an index, or empty
  Duration Timeout{0};  // per request; 0 = 10s
  std::optional<std::map<std::string, std::string>> Headers;  // sent to the origin's domain only
};

// 2.5 × the target duration (15s while it is unknown): the rate window and the PSI hint.
Duration TraitDuration(Duration target);
// The stall hint never exceeds this, whatever target duration a playlist announces: a frozen
// playlist must still read STALLED.
constexpr Duration kMaxStallHint = 30 * kSecond;

class Source final : public Reconnecting, public TraitProvider {
 public:
  static Result<std::shared_ptr<Source>> New(Options opts);
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Result<void> Open(const Context& ctx) override;
  TransportStats Stats() override;
  Result<void> Close() override;
  source::Traits Traits() const override;

 private:
  explicit Source(Options opts);

  struct Walked {
    std::string mediaURL;
    Playlist playlist;
  };
  // finalURL receives the URL after redirects (the playlist's URIs are resolved against it).
  Result<Playlist> fetchPlaylist(const std::string& url, std::string* finalURL = nullptr);
  Result<Walked> walk(const std::optional<std::string>& prevMedia);
  void poll(Playlist first);
  // The first playlist, tried every kOpenRetry until it comes or the source closes.
  std::optional<Playlist> retryOpen();
  void connectedLocked(Walked w);
  // Downloads the segments of pl numbered next or later (a long backlog is cut to the live
  // window); false when the context ended. gap: the next chunk does not continue the previous
  // one (cleared once a chunk carries the mark).
  bool downloadSegments(const Playlist& pl, uint64_t& next, bool& gap);
  // restart: the playlist renumbered its segments, its numbers replace the highest seen.
  void takePlaylistLocked(const Playlist& pl, Time now, bool restart = false);

  const Options opts_;
  Client client_;  // used by Open, then only by the polling task

  // Under mu_.
  std::string mediaURL_;
  HLSStats stats_;
  Time lastAdvance_;
  bool ratioSeen_ = false;
};

}  // namespace sw::source::hls
