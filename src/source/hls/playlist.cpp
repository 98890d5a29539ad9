/*
 * Turns M3U8 text into a Playlist and answers what a polling player needs to know about it: which
 * variant to take, how long to wait, which segment to fetch first, whether the numbering started
 * over and which URLs may carry headers. ParsePlaylist makes every URI absolute, and the URL
 * helpers rely on that: they accept absolute URLs only and answer false, empty or nullopt when one
 * does not parse. The functions keep no state, so the caller must carry the next sequence number
 * and the highest end from one poll to the next.
 */
#include "source/hls/playlist.h"

#include <fmt/format.h>

#include <boost/url.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "config/config.h"

namespace sw::source::hls {

namespace urls = boost::urls;

namespace {

std::optional<urls::url> parseAbsolute(std::string_view s) {
  auto r = urls::parse_uri(s);
  if (!r) return std::nullopt;
  return urls::url(*r);
}

// An absolute ref replaces the base, so a playlist may point to another host; a relative one such
// as seg1.ts against the path /a/b.m3u8 gives /a/seg1.ts.
std::optional<std::string> resolve(const urls::url& base, std::string_view ref) {
  auto r = urls::parse_uri_reference(ref);
  if (!r) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(base, *r, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

// Takes one leading plus, which from_chars refuses, and requires the whole text to be used: "+5"
// gives 5, while "", "++5" and "5x" fail. "5x" has already written 5 to out by then, so a caller
// must not use out after a false; the bandwidth code resets it to 0 for that reason.
template <class T>
bool parseInt(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Seconds as a duration; false for anything negative, not finite or absurdly large.
bool parseSeconds(std::string_view s, Duration& out) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return false;
  // from_chars also reads "inf" and "nan", so these are refused here, before the conversion.
  if (!std::isfinite(v) || v < 0 || v > 1e9) return false;
  out = FromSeconds(v);
  return true;
}

std::string hostLower(const urls::url_view_base& u) { return ToLower(u.host_address()); }

bool isIP(const urls::url_view_base& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
    case urls::host_type::ipvfuture:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Playlist> ParsePlaylist(std::string_view body, std::string_view baseURL) {
  // When the base does not parse, no URI can be resolved: a media playlist then comes back without
  // segments and a master fails for lack of variants.
  auto base = parseAbsolute(baseURL);
  Playlist pl;
  // A tag describes the URI line that follows it, so its values wait in these variables until that
  // line comes.
  std::optional<Variant> pendingVariant;
  Duration pendingDur{0};
  bool pendingDisc = false;
  bool first = true;

  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view raw =
        body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Stepping past the end is what stops the loop after a last line without LF; body.size()
    // itself would satisfy the condition again and again.
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    // A CR LF pair ends a line like LF; a lone CR is only trimmed when it is white space at the
    // end.
    std::string_view line = TrimSpace(raw);
    if (first) {
      if (!HasPrefix(line, "#EXTM3U")) return Error("no es una playlist M3U8 (falta #EXTM3U)");
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (HasPrefix(line, "#EXT-X-STREAM-INF:")) {
      pl.Master = true;
      auto attrs = ParseAttributes(line.substr(18));
      Variant v;
      if (auto it = attrs.find("RESOLUTION"); it != attrs.end()) v.Resolution = it->second;
      if (auto it = attrs.find("BANDWIDTH"); it != attrs.end()) {
        if (!parseInt(it->second, v.Bandwidth)) v.Bandwidth = 0;
      }
      pendingVariant = std::move(v);
    } else if (HasPrefix(line, "#EXTINF:")) {
      std::string_view rest = line.substr(8);
      std::string_view secs = TrimSpace(rest.substr(0, rest.find(',')));
      Duration d{0};
      if (parseSeconds(secs, d)) pendingDur = d;
    } else if (HasPrefix(line, "#EXT-X-TARGETDURATION:")) {
      int64_t n = 0;
      // The range is checked before the multiplication; a value outside it leaves the target
      // duration as it was, 0 (unknown) unless an earlier tag set it.
      if (parseInt(line.substr(22), n) && n >= 0 && n <= 1'000'000'000) {
        pl.TargetDuration = n * kSecond;
      }
    } else if (HasPrefix(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      std::string_view v = line.substr(22);
      uint64_t n = 0;
      if (!v.empty() && v.front() != '+' && v.front() != '-') {
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size()) pl.MediaSequence = n;
      }
    } else if (line == "#EXT-X-DISCONTINUITY") {
      pendingDisc = true;
    } else if (line == "#EXT-X-ENDLIST") {
      pl.Endlist = true;
    } else if (HasPrefix(line, "#EXT-X-MAP:")) {
      pl.HasMap = true;
    } else if (line.front() == '#') {
      // other tags do not matter to a monitor
    } else {
      std::optional<std::string> uri;
      if (base) uri = resolve(*base, line);
      if (!uri) continue;
      // A waiting STREAM-INF makes this URI a variant; without one it is a segment.
      if (pendingVariant) {
        pendingVariant->URI = std::move(*uri);
        pl.Variants.push_back(std::move(*pendingVariant));
        pendingVariant.reset();
      } else {
        pl.Segments.push_back(Segment{std::move(*uri), pendingDur, pendingDisc});
        // Cleared so that a following segment without its own EXTINF gets 0, which FirstToFetch
        // counts as one target duration, and not its neighbour's value.
        pendingDur = Duration(0);
        pendingDisc = false;
      }
    }
  }
  if (first) return Error("no es una playlist M3U8 (falta #EXTM3U)");
  if (pl.Master && pl.Variants.empty()) return Error("master playlist sin variantes");
  return pl;
}

// Quoted values may hold commas: CODECS="a,b",BANDWIDTH=100 gives two entries, a,b and 100. Text
// without an equals sign or with an unclosed quote ends the parse, and the pairs read before it
// are kept.
std::map<std::string, std::string> ParseAttributes(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t eq = s.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name(TrimSpace(s.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) pos++;
    std::string_view value;
    if (pos < s.size() && s[pos] == '"') {
      size_t end = s.find('"', pos + 1);
      if (end == std::string_view::npos) break;
      value = s.substr(pos + 1, end - pos - 1);
      pos = end + 1;
      if (pos < s.size() && s[pos] == ',') pos++;
    } else {
      size_t comma = s.find(',', pos);
      value = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      pos = comma == std::string_view::npos ? s.size() : comma + 1;
    }
    out.insert_or_assign(std::move(name), std::string(TrimSpace(value)));
  }
  return out;
}

Result<size_t> ChooseVariant(const std::vector<Variant>& variants, std::string_view choice) {
  if (variants.empty()) return Error("sin variantes");
  if (choice.empty() || choice == "highest" || choice == "lowest") {
    bool lowest = choice == "lowest";
    size_t best = 0;
    for (size_t i = 1; i < variants.size(); i++) {
      // The comparison is strict, so among equal bandwidths the first listed wins.
      if (lowest ? variants[i].Bandwidth < variants[best].Bandwidth
                 : variants[i].Bandwidth > variants[best].Bandwidth) {
        best = i;
      }
    }
    return best;
  }
  int64_t n = -1;
  // Indexes count from 0 in playlist order: with three variants "2" is the last and "3" is an
  // error.
  if (parseInt(choice, n) && n >= 0 && static_cast<uint64_t>(n) < variants.size()) {
    return static_cast<size_t>(n);
  }
  return Errorf("variant={} inválido (highest|lowest|0..{})", Quote(choice), variants.size() - 1);
}

std::string VariantDisplay(const Variant& v) {
  if (!v.Resolution.empty()) return v.Resolution;
  if (v.Bandwidth > 1000) return fmt::format("{:.1f} Mbps", static_cast<double>(v.Bandwidth) / 1e6);
  return "";
}

// Keeps the master's scheme, host and directory but takes the file name and query from the
// variant: master /live/master.m3u8 with variant /old/v1.m3u8?k=2 gives /live/v1.m3u8?k=2 on the
// master's host.
std::optional<std::string> AlternativeURL(std::string_view masterURL, std::string_view variantURL) {
  auto variant = parseAbsolute(variantURL);
  auto master = parseAbsolute(masterURL);
  if (!variant || !master) return std::nullopt;
  std::string_view vpath = variant->encoded_path();
  std::string_view file =
      vpath.substr(vpath.rfind('/') == std::string_view::npos ? 0 : vpath.rfind('/') + 1);
  if (file.empty()) return std::nullopt;
  std::string_view mpath = master->encoded_path();
  size_t slash = mpath.rfind('/');
  std::string dir = slash == std::string_view::npos ? "/" : std::string(mpath.substr(0, slash + 1));
  urls::url alt = *master;
  alt.set_encoded_path(dir + std::string(file));
  if (variant->has_query()) {
    alt.set_encoded_query(variant->encoded_query());
  } else {
    alt.remove_query();
  }
  alt.remove_fragment();
  std::string out(alt.buffer());
  if (out == variantURL) return std::nullopt;
  return out;
}

bool Authorized(std::string_view url, std::string_view origin) {
  auto u = parseAbsolute(url);
  auto o = parseAbsolute(origin);
  if (!u || !o) return false;
  if (ToLower(o->scheme()) == "https" && ToLower(u->scheme()) != "https") return false;
  std::string uh = hostLower(*u), oh = hostLower(*o);
  if (uh == oh) return true;
  // IP addresses have no subdomains, so they must match exactly.
  if (isIP(*u) || isIP(*o)) return false;
  // The dot makes the match end at a label: for origin tv.test, a.tv.test passes and xtv.test does
  // not.
  return !oh.empty() && HasSuffix(uh, "." + oh);
}

// Query and fragment do not count, so URLs that differ only in a query token are the same
// resource.
bool SameResource(std::string_view a, std::string_view b) {
  auto ua = parseAbsolute(a);
  auto ub = parseAbsolute(b);
  if (!ua || !ub) return false;
  return ToLower(ua->scheme()) == ToLower(ub->scheme()) &&
         ua->encoded_host() == ub->encoded_host() && ua->port() == ub->port() &&
         ua->encoded_path() == ub->encoded_path();
}

std::string HostOf(std::string_view url) {
  auto u = parseAbsolute(url);
  return u ? hostLower(*u) : std::string();
}

std::string HostPortOf(std::string_view url) {
  auto u = parseAbsolute(url);
  if (!u) return "";
  // Unlike host_address in HostOf, encoded_host keeps the brackets of an IPv6 literal, so the port
  // can be appended without ambiguity.
  std::string out(u->encoded_host());
  if (u->has_port()) out += ":" + std::string(u->port());
  return out;
}

// A target of 4s polls every 2s, 1s is raised to 1s and 20s is held at 6s.
Duration PollInterval(Duration target) {
  if (target <= Duration(0)) return kSecond;
  return std::clamp(target / 2, kSecond, 6 * kSecond);
}

bool IsRestart(const Playlist& pl, uint64_t highestEnd) {
  uint64_t n = pl.Segments.size();
  uint64_t end = pl.MediaSequence + n;
  // The first test keeps the unsigned subtraction from wrapping. With highestEnd 110 and five
  // segments, a playlist starting at 100 ends at 105, only 5 behind, and is merely stale; one
  // starting at 0 is 105 behind and is a restart.
  return end < highestEnd && highestEnd - end > std::max(n, kRestartMargin);
}

// With ten 6s segments numbered from 100 and a 6s target, the window is the last three, starting
// at index 7. For next 102 the result is 7 with skipped set; for next 108 it is 8. A result equal
// to the number of segments means there is nothing new.
size_t FirstToFetch(const Playlist& pl, uint64_t next, bool& skipped) {
  skipped = false;
  const size_t n = pl.Segments.size();
  size_t first = 0;
  if (next > pl.MediaSequence)
    first = static_cast<size_t>(std::min<uint64_t>(next - pl.MediaSequence, n));
  if (first >= n) return n;
  // The live window, counted back from the newest segment.
  size_t window = 0;
  Duration covered{0};
  const Duration span = 3 * pl.TargetDuration;
  while (window < n && window < kMaxBacklog) {
    if (span > Duration(0) ? covered >= span : window >= 3) break;
    // A segment without a duration counts as one target duration.
    Duration d = pl.Segments[n - 1 - window].Duration;
    covered += d > Duration(0) ? d : pl.TargetDuration;
    window++;
  }
  size_t start = n - std::max<size_t>(window, 1);
  if (first >= start) return first;
  skipped = true;
  return start;
}

std::string DetectFormat(std::span<const uint8_t> data) {
  if (!data.empty() && data[0] == 0x47) return "ts";
  if (data.size() < 8) return "?";
  // An MP4 box starts with a four-byte size followed by its four-letter type, hence the eight
  // bytes required above.
  std::string_view box(reinterpret_cast<const char*>(data.data()) + 4, 4);
  for (std::string_view b : {"moof", "ftyp", "moov", "sidx", "styp"}) {
    if (box == b) return "fmp4";
  }
  return "?";
}

}  // namespace sw::source::hls
