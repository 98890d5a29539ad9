/*
 * Follows an HLS stream: finds the media playlist, polls it, downloads new segments in order and
 * sends them to the chunk queue. Open makes the first walk on the caller's thread, then starts one
 * task that either goes straight to poll or first repeats the walk in retryOpen. Network requests
 * run without mu_, which guards the statistics, the status, the media URL and the open and closed
 * flags. Methods ending in Locked expect the caller to hold it. Cancelling ctx_ is what ends the
 * task's loops.
 */
#include "source/hls/hls.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace sw::source::hls {

namespace {

// Moving average: the first value as is, then a quarter of each difference.
void smooth(double& avg, double v, bool first) { avg = first ? v : avg + (v - avg) / 4; }

}  // namespace

// Two and a half target durations: 6 s gives 15 s, which is also the value used while no target is
// known.
Duration TraitDuration(Duration target) {
  return target > Duration(0) ? target * 5 / 2 : 15 * kSecond;
}

// Rejects anything but an absolute http or https URL with a host before a Source exists. A zero or
// negative time-out is replaced by the default.
Result<std::shared_ptr<Source>> Source::New(Options opts) {
  auto u = boost::urls::parse_uri(opts.URL);
  bool ok = u.has_value() && u->has_authority() && !u->encoded_host().empty();
  if (ok) {
    std::string scheme = ToLower(u->scheme());
    ok = scheme == "http" || scheme == "https";
  }
  if (!ok) return Errorf("hls: URL inválida {}", Quote(opts.URL));
  if (opts.Timeout <= Duration(0)) opts.Timeout = kDefaultTimeout;
  return std::shared_ptr<Source>(new Source(std::move(opts)));
}

Source::Source(Options opts)
    : Reconnecting(kSegmentQueueCap),
      opts_(std::move(opts)),
      client_(opts_.URL, opts_.Timeout, opts_.Headers) {}

// The task uses client_ and opts_, which are destroyed before the base class, so it has to be
// stopped here.
Source::~Source() { stopTask(); }

// finalURL is written only once the GET has succeeded, so on failure the caller keeps its own
// value.
Result<Playlist> Source::fetchPlaylist(const std::string& url, std::string* finalURL) {
  std::vector<uint8_t> body;
  std::string base = url;
  auto r = client_.Get(ctx_, url, kPlaylistLimit, body, &base);
  if (!r) return r.error();
  if (finalURL) *finalURL = base;
  // After a redirect the URIs are relative to where the playlist really is (RFC 8216, 3986).
  return ParsePlaylist(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                       base);
}

// Goes from the configured URL to a usable media playlist. If that URL is already a media playlist
// it is returned as it is; otherwise a variant is chosen and its candidate URLs are tried in turn.
// prevMedia is the media URL in use until now, absent on the first walk.
Result<Source::Walked> Source::walk(const std::optional<std::string>& prevMedia) {
  std::string masterURL = opts_.URL;
  auto top = fetchPlaylist(opts_.URL, &masterURL);
  if (!top) return top.error();
  if (!top->Master) return Walked{opts_.URL, std::move(*top)};

  auto idx = ChooseVariant(top->Variants, opts_.Variant);
  if (!idx) return idx.error();
  const Variant& v = top->Variants[*idx];
  {
    std::lock_guard lock(mu_);
    stats_.VariantBandwidth = v.Bandwidth;
    stats_.Variant = VariantDisplay(v);
  }
  if (auto u = boost::urls::parse_uri(v.URI); !u) {
    return Errorf("variante con URI inválida: {}", Error(u.error().message()));
  }
  std::vector<std::string> candidates{v.URI};
  if (auto alt = AlternativeURL(masterURL, v.URI)) {
    // The URL in use went stale: the server may have moved the variant next to the master.
    if (prevMedia && SameResource(v.URI, *prevMedia)) {
      // The variant's own URL is the one that just stopped working, so the alternative is tried
      // first and the original remains as the second choice.
      candidates.insert(candidates.begin(), *alt);
    } else {
      candidates.push_back(*alt);
    }
  }
  std::optional<Error> last;
  for (const auto& c : candidates) {
    auto pl = fetchPlaylist(c);
    if (!pl) {
      last = pl.error();
    } else if (pl->Master) {
      // Only one level is followed, which keeps masters that point at each other from looping.
      last = Error("la variante devuelve otro master playlist");
    } else {
      return Walked{c, std::move(*pl)};
    }
  }
  // There is at least one candidate and each failure sets last, so it holds a value here.
  return Errorf("media playlist: {}", *last);
}

void Source::takePlaylistLocked(const Playlist& pl, Time now, bool restart) {
  stats_.PlaylistFetches++;
  stats_.TargetDuration = pl.TargetDuration;
  stats_.Endlist = pl.Endlist;
  if (pl.HasMap && stats_.SegmentFormat.empty()) stats_.SegmentFormat = "fmp4";
  // One past the newest segment: a media sequence of 100 with 6 segments gives 106.
  uint64_t seq = pl.MediaSequence + pl.Segments.size();
  if (restart) stats_.MediaSequence = 0;
  // The time moves only when the end grows, so a playlist that is served but no longer updated
  // shows a rising age. A restart zeroes the old end above, so that the lower numbers count as
  // progress.
  if (seq > stats_.MediaSequence || lastAdvance_.IsZero()) {
    stats_.MediaSequence = std::max(stats_.MediaSequence, seq);
    lastAdvance_ = now;
  }
}

void Source::connectedLocked(Walked w) {
  mediaURL_ = std::move(w.mediaURL);
  takePlaylistLocked(w.playlist, Time::Now());
  std::string detail = "hls " + HostPortOf(opts_.URL);
  // walk has already stored the variant's name; it is empty when the URL led directly to a media
  // playlist.
  detail += stats_.Variant.empty() ? " media playlist" : " variante " + stats_.Variant;
  status_ = Status{ConnState::Connected, std::move(detail), std::nullopt};
}

// Fails at once for a wrong URL or a rejected request, but succeeds in the Connecting state when
// the origin is merely unreachable.
Result<void> Source::Open(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || started_) return Error("hls: fuente cerrada");
    ctx_ = ctx.Child();
  }
  auto w = walk(std::nullopt);
  // An origin that does not answer (yet) is an outage of the stream, not a wrong URL: the
  // stream is monitored anyway and the playlist retried until the origin comes up.
  const bool retry = !w && client_.Unreachable() && !ctx_.Cancelled();
  if (!w && !retry) {
    ctx_.Cancel();
    return Errorf("hls: {}", w.error());
  }
  std::lock_guard lock(mu_);
  // Close may have run during the unlocked walk; no task may be started after it.
  if (closed_) return Error("hls: fuente cerrada");
  started_ = true;
  if (retry) {
    stats_.PlaylistErrors++;
    status_ = Status{ConnState::Connecting, kRetrying, Errorf("hls: {}", w.error())};
    task_ = std::thread([this] {
      if (std::optional<Playlist> first = retryOpen()) {
        poll(std::move(*first));
      } else {
        finish();
      }
    });
    return Ok();
  }
  // Copied because connectedLocked consumes the walk's result.
  Playlist first = w->playlist;
  connectedLocked(std::move(*w));
  task_ = std::thread([this, pl = std::move(first)]() mutable { poll(std::move(pl)); });
  return Ok();
}

// Repeats the walk until it succeeds, and gives nothing once cancelled or closed. Unlike Open it
// keeps trying after every kind of failure, so a 404 from an origin that is still starting up does
// not end the stream.
std::optional<Playlist> Source::retryOpen() {
  while (ctx_.SleepFor(kOpenRetry)) {
    auto w = walk(std::nullopt);
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    if (w) {
      Playlist first = w->playlist;
      connectedLocked(std::move(*w));
      return first;
    }
    stats_.PlaylistErrors++;
    status_ = Status{ConnState::Connecting, kRetrying, Errorf("hls: {}", w.error())};
  }
  return std::nullopt;
}

// Hands over the segments from next onwards and moves next past each one tried. False means that
// the task must end; a failed download only counts as an error.
bool Source::downloadSegments(const Playlist& pl, uint64_t& next, bool& gap) {
  std::vector<uint8_t> data;
  bool skipped = false;
  const size_t from = FirstToFetch(pl, next, skipped);
  // Segments left behind: what follows does not continue what was handed over.
  if (skipped) gap = true;
  for (size_t i = from; i < pl.Segments.size(); i++) {
    const Segment& seg = pl.Segments[i];
    uint64_t seq = pl.MediaSequence + i;
    if (ctx_.Cancelled()) return false;
    if (seg.Discontinuity) {
      std::lock_guard lock(mu_);
      stats_.Discontinuities++;
    }
    data = {};
    MonoTime start = MonoNow();
    auto r = client_.Get(ctx_, seg.URI, kSegmentLimit, data);
    double ms = std::chrono::duration<double, std::milli>(MonoNow() - start).count();
    // Advanced before the result is checked, so a segment that fails is not requested again on the
    // next poll.
    next = seq + 1;
    if (!r) {
      if (ctx_.Cancelled()) return false;
      std::lock_guard lock(mu_);
      stats_.SegmentErrors++;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      bool first = stats_.SegmentsDownloaded == 0;
      stats_.SegmentsDownloaded++;
      smooth(stats_.SegmentFetchMs, ms, first);
      if (seg.Duration > Duration(0)) {
        // The ratio's own first value counts as the first, whatever came before without duration.
        double ratio = ms / (Seconds(seg.Duration) * 1000);
        smooth(stats_.DownloadRatio, ratio, !ratioSeen_);
        ratioSeen_ = true;
      }
      if (stats_.SegmentFormat.empty() && !data.empty()) stats_.SegmentFormat = DetectFormat(data);
    }
    Time now = Time::Now();
    meter_.Record(data.size(), now);
    // The flag tells the consumer that this chunk does not continue the previous one. gap is
    // cleared just after, so it marks only the first segment delivered after the break.
    Chunk c{Buffer::FromVector(std::move(data)), now, seg.Discontinuity || gap};
    gap = false;
    if (!chunks_->Send(ctx_, std::move(c))) return false;
  }
  return true;
}

void Source::poll(Playlist first) {
  auto newest = [](const Playlist& p) {
    return p.Segments.empty() ? p.MediaSequence : p.MediaSequence + p.Segments.size() - 1;
  };
  // Starts at the newest segment instead of the whole window: with sequence 100 and 6 segments,
  // next is 105 and highestEnd is 106.
  uint64_t next = newest(first);
  uint64_t highestEnd = first.MediaSequence + first.Segments.size();
  bool gap = false;
  int failures = 0;
  // Empty after a failed poll, so the loop waits and asks again without going over an old
  // playlist.
  std::optional<Playlist> pl(std::move(first));
  while (!ctx_.Cancelled()) {
    if (pl && !downloadSegments(*pl, next, gap)) break;
    Duration target;
    std::string media;
    {
      std::lock_guard lock(mu_);
      target = stats_.TargetDuration;
      media = mediaURL_;
    }
    if (!ctx_.SleepFor(PollInterval(target))) break;

    auto got = fetchPlaylist(media);
    if (got) {
      if (got->Master) {
        // The media URL now answers with a master, so the variant is looked up again, passing the
        // current URL for walk to compare.
        auto w = walk(media);
        if (!w) {
          std::lock_guard lock(mu_);
          stats_.PlaylistErrors++;
          failures++;
          pl.reset();
          continue;
        }
        media = w->mediaURL;
        *got = std::move(w->playlist);
      }
      // A packager that restarted numbers its segments from a lower value again: follow it
      // from its newest segment, which does not continue what came before.
      const bool restart = IsRestart(*got, highestEnd);
      if (restart) {
        next = newest(*got);
        // Forgets the old numbering. If the end was 106 and the new playlist has segments 0 to 2,
        // next becomes 2 and highestEnd 3.
        highestEnd = 0;
        gap = true;
      }
      highestEnd = std::max<uint64_t>(highestEnd, got->MediaSequence + got->Segments.size());
      std::lock_guard lock(mu_);
      mediaURL_ = media;
      // Mirrors the threshold below: the status is rewritten only after an interruption of three
      // or more failures, and must be checked before the counter is reset.
      if (failures > 2 && !closed_) {
        status_ = Status{ConnState::Connected, "playlist recuperada", std::nullopt};
      }
      takePlaylistLocked(*got, Time::Now(), restart);
      failures = 0;
      pl = std::move(*got);
    } else {
      if (ctx_.Cancelled()) break;
      std::lock_guard lock(mu_);
      stats_.PlaylistErrors++;
      failures++;
      // One or two failed polls are tolerated; the third in a row changes the status, and later
      // ones leave it alone.
      if (failures > 2 && status_.State == ConnState::Connected && !closed_) {
        status_ = Status{ConnState::Connecting, "playlist inaccesible, reintentando", got.error()};
      }
      pl.reset();
    }
  }
  finish();
}

TransportStats Source::Stats() {
  Time now = Time::Now();
  TransportStats st;
  meter_.Fill(st, now);
  std::lock_guard lock(mu_);
  st.HLS = stats_;
  // The age is set only once a playlist has been taken; before that there is no starting point to
  // measure from.
  if (!lastAdvance_.IsZero()) st.HLS->PlaylistAge = now - lastAdvance_;
  return st;
}

source::Traits Source::Traits() const {
  Duration target;
  {
    std::lock_guard lock(mu_);
    target = stats_.TargetDuration;
  }
  Duration d = TraitDuration(target);
  // Asking for the traits also sets the meter's rate window, so the measured rate spans the same
  // time as the traits announce for the current target duration.
  meter_.SetRateWindow(d);
  return source::Traits{std::min(d, kMaxStallHint), false, d, d};
}

Result<void> Source::Close() {
  return closeOnce([this] { status_ = Status{ConnState::Closed, "cerrado", {}}; }, nullptr);
}

}  // namespace sw::source::hls
