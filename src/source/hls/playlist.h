// M3U8 playlists as an HLS player reads them: master and media playlists, attribute lists,
// the variant choice and the helpers that decide where requests go and how often.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace sw::source::hls {

struct Variant {
  std::string URI;  // absolute
  int64_t Bandwidth = 0;
  std::string Resolution;
};

struct Segment {
  std::string URI;  // absolute
  sw::Duration Duration{0};
  bool Discontinuity = false;
};

struct Playlist {
  bool Master = false;
  std::vector<Variant> Variants;
  sw::Duration TargetDuration{0};
  uint64_t MediaSequence = 0;
  std::vector<Segment> Segments;
  bool Endlist = false;
  bool HasMap = false;
};

// Parses a playlist body; URIs are resolved against baseURL (the playlist's own URL).
Result<Playlist> ParsePlaylist(std::string_view body, std::string_view baseURL);

// The attribute list after "#EXT-X-STREAM-INF:" (a later duplicate name wins).
std::map<std::string, std::string> ParseAttributes(std::string_view s);

// Index of the variant for choice ("", "highest", "lowest" or a decimal index).
Result<size_t> ChooseVariant(const std::vector<Variant>& variants, std::string_view choice);

// What a variant is shown as: its resolution, else its bandwidth in Mbit/s, else "".
std::string VariantDisplay(const Variant& v);

// The variant's file name next to the master playlist, for servers whose variant URIs go stale;
// nullopt when there is none or it equals the variant's own URL.
std::optional<std::string> AlternativeURL(std::string_view masterURL, std::string_view variantURL);

// Whether a request to url may carry the configured headers of a source whose playlist is origin:
// the origin's host and its subdomains only, and never from https down to http.
bool Authorized(std::string_view url, std::string_view origin);

// True when a and b have the same scheme, host and path.
bool SameResource(std::string_view a, std::string_view b);

// Host of a URL, lower case and without port ("" when it does not parse).
std::string HostOf(std::string_view url);
// Host with its port when the URL gives one.
std::string HostPortOf(std::string_view url);

// Half the target duration, within [1s, 6s]; 1s when unknown.
Duration PollInterval(Duration target);

// Whether pl restarted its numbering: its newest sequence number falls below highestEnd (the
// number following the newest segment seen so far) by more than the playlist's own length (and
// at least kRestartMargin), so no stale cache answering a little behind can look like one.
constexpr uint64_t kRestartMargin = 3;
bool IsRestart(const Playlist& pl, uint64_t highestEnd);

// Segments downloaded in one pass at most, whatever the target durations say.
constexpr size_t kMaxBacklog = 16;
// Index of the first segment of pl to download given next, the sequence number of the first
// segment not taken yet. A backlog longer than about three target durations (three segments when
// no target is known, kMaxBacklog at most) is skipped up to that live window, as players do:
// skipped is then true.
size_t FirstToFetch(const Playlist& pl, uint64_t next, bool& skipped);

// "ts", "fmp4" or "?" from the first bytes of a segment.
std::string DetectFormat(std::span<const uint8_t> data);

}  // namespace sw::source::hls
