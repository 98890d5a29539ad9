/*
 * Checks the decisions behind the HLS source on plain strings and playlists built in memory, with
 * no server. They follow the source's own path: parse a playlist, choose a variant or an
 * alternative URL, decide whether headers may be sent, set the poll interval, pick the first
 * segment to fetch and detect its format. Error texts are compared exactly, so rewording a message
 * means changing these tables too.
 */
#include "source/hls/playlist.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "source/hls/hls.h"

namespace sw::source::hls {
namespace {

TEST(PlaylistTest, MediaPlaylist) {
  // Mixes CRLF and LF endings, blank lines and stray spaces around tags and URIs, all of which the
  // parser has to accept.
  auto pl = ParsePlaylist(
      "#EXTM3U\r\n"
      "#EXT-X-VERSION:3\r\n"
      "#EXT-X-TARGETDURATION:6\r\n"
      "#EXT-X-MEDIA-SEQUENCE:100\r\n"
      "#EXTINF:5.005,title, with comma\r\n"
      "seg100.ts\r\n"
      "\r\n"
      "#EXT-X-DISCONTINUITY\n"
      "  #EXTINF:4,\n"
      "../other/seg101.ts?tok=1  \n"
      "#EXTINF:bogus,\n"
      "https://cdn.example.com/seg102.ts\n"
      "#EXT-X-ENDLIST\n",
      "http://origin.example.com/live/chan/index.m3u8?x=1");
  ASSERT_TRUE(pl.ok()) << pl.error().Message();
  EXPECT_FALSE(pl->Master);
  EXPECT_EQ(pl->TargetDuration, 6s);
  EXPECT_EQ(pl->MediaSequence, 100u);
  EXPECT_TRUE(pl->Endlist);
  EXPECT_FALSE(pl->HasMap);
  ASSERT_EQ(pl->Segments.size(), 3u);
  // The base URL loses its query and its last path part, so seg100.ts lands in /live/chan/.
  EXPECT_EQ(pl->Segments[0].URI, "http://origin.example.com/live/chan/seg100.ts");
  // The duration ends at the first comma; the title after it may contain more commas.
  EXPECT_EQ(pl->Segments[0].Duration, 5005ms);
  EXPECT_FALSE(pl->Segments[0].Discontinuity);
  // ".." climbs from /live/chan/ to /live/, and the segment keeps its own query.
  EXPECT_EQ(pl->Segments[1].URI, "http://origin.example.com/live/other/seg101.ts?tok=1");
  EXPECT_EQ(pl->Segments[1].Duration, 4s);
  EXPECT_TRUE(pl->Segments[1].Discontinuity);
  // A duration that does not parse leaves the pending one (reset to 0 after each segment).
  EXPECT_EQ(pl->Segments[2].URI, "https://cdn.example.com/seg102.ts");
  EXPECT_EQ(pl->Segments[2].Duration, 0s);
  // A discontinuity marks one segment and is then cleared.
  EXPECT_FALSE(pl->Segments[2].Discontinuity);
}

TEST(PlaylistTest, MasterPlaylistAndMap) {
  // The comma inside the quoted CODECS value must not end the attribute, or the RESOLUTION after
  // it would be misread.
  auto pl = ParsePlaylist(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401e,mp4a.40.2\",RESOLUTION=640x360\n"
      "low/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=abc\n"
      "/mid.m3u8\n",
      "https://h.example.com:8443/a/master.m3u8");
  ASSERT_TRUE(pl.ok());
  EXPECT_TRUE(pl->Master);
  ASSERT_EQ(pl->Variants.size(), 2u);
  EXPECT_EQ(pl->Variants[0].URI, "https://h.example.com:8443/a/low/index.m3u8");
  EXPECT_EQ(pl->Variants[0].Bandwidth, 800000);
  EXPECT_EQ(pl->Variants[0].Resolution, "640x360");
  // A leading slash replaces the whole path but keeps the scheme, host and port.
  EXPECT_EQ(pl->Variants[1].URI, "https://h.example.com:8443/mid.m3u8");
  // A bandwidth that is not a number becomes 0 and the variant stays usable.
  EXPECT_EQ(pl->Variants[1].Bandwidth, 0);

  auto fmp4 =
      ParsePlaylist("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\na.m4s\n", "http://h/x.m3u8");
  ASSERT_TRUE(fmp4.ok());
  EXPECT_TRUE(fmp4->HasMap);
}

TEST(PlaylistTest, Errors) {
  struct Case {
    std::string body, want;
  };
  // The tag has to be the very first text, so even a newline before it is refused. In the last row
  // a variant is announced but no URI follows, which leaves a master without variants.
  for (const auto& c : std::vector<Case>{
           {"", "no es una playlist M3U8 (falta #EXTM3U)"},
           {"\n#EXTM3U\n", "no es una playlist M3U8 (falta #EXTM3U)"},
           {"<html>", "no es una playlist M3U8 (falta #EXTM3U)"},
           {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "master playlist sin variantes"},
       }) {
    auto pl = ParsePlaylist(c.body, "http://h/p.m3u8");
    ASSERT_FALSE(pl.ok()) << c.body;
    EXPECT_EQ(pl.error().Message(), c.want);
  }
}

TEST(PlaylistTest, AttributeLists) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string in;
    M want;
  };
  for (const auto& c : std::vector<Case>{
           {"BANDWIDTH=1,RESOLUTION=2x3", M{{"BANDWIDTH", "1"}, {"RESOLUTION", "2x3"}}},
           {" A = 1 , B=\"x, y\",C=z", M{{"A", "1"}, {"B", "x, y"}, {"C", "z"}}},
           {"A=\"q\"", M{{"A", "q"}}},
           {"A=1,junk", M{{"A", "1"}}},      // stops at a part without "="
           {"A=1,B=\"open", M{{"A", "1"}}},  // stops at an unterminated quote
           {"A=1,A=2", M{{"A", "2"}}},
           {"", M{}},
       }) {
    // A malformed part ends the parsing without an error: the pairs before it are kept. Spaces
    // around names and values are dropped, and a repeated name keeps its last value.
    EXPECT_EQ(ParseAttributes(c.in), c.want) << c.in;
  }
}

TEST(PlaylistTest, VariantChoice) {
  // The last two tie on bandwidth, so the table shows that "highest" takes the first of them,
  // index 1.
  std::vector<Variant> v{{"a", 800000, ""}, {"b", 2500000, ""}, {"c", 2500000, ""}};
  struct Case {
    std::string choice;
    int want;  // -1: error
  };
  for (const auto& c : std::vector<Case>{{"", 1},
                                         {"highest", 1},
                                         {"lowest", 0},
                                         {"2", 2},
                                         {"0", 0},
                                         {"3", -1},
                                         {"-1", -1},
                                         {"Highest", -1}}) {
    // Words are matched with their exact case, and a number must be an index into the list, so
    // "Highest", "3" and "-1" are all errors.
    auto r = ChooseVariant(v, c.choice);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.choice;
      EXPECT_EQ(r.error().Message(), "variant=\"" + c.choice + "\" inválido (highest|lowest|0..2)");
    } else {
      ASSERT_TRUE(r.ok()) << c.choice;
      EXPECT_EQ(*r, static_cast<size_t>(c.want)) << c.choice;
    }
  }
  // With no variants the error says so, even though the choice itself is valid.
  auto none = ChooseVariant({}, "highest");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "sin variantes");

  EXPECT_EQ(VariantDisplay({"u", 2500000, "1280x720"}), "1280x720");
  // 2550000 shows as 2.5, not 2.6. A rate as low as 1000 would show as 0.0 Mbps, so it gives no
  // text.
  EXPECT_EQ(VariantDisplay({"u", 2550000, ""}), "2.5 Mbps");
  EXPECT_EQ(VariantDisplay({"u", 1000, ""}), "");
}

TEST(PlaylistTest, AlternativeURL) {
  const std::string master = "https://h.example.com/live/master.m3u8?m=1#f";
  // The directory comes from the master and the file name and query from the variant; the master's
  // own query and fragment are dropped.
  EXPECT_EQ(AlternativeURL(master, "https://cdn.example.com/x/y/v1.m3u8?t=2"),
            "https://h.example.com/live/v1.m3u8?t=2");
  EXPECT_EQ(AlternativeURL(master, "https://h.example.com/other/v1.m3u8"),
            "https://h.example.com/live/v1.m3u8");
  // Same URL: no alternative; a URI without file name: none either.
  EXPECT_EQ(AlternativeURL(master, "https://h.example.com/live/v1.m3u8"), std::nullopt);
  EXPECT_EQ(AlternativeURL(master, "https://h.example.com/live/"), std::nullopt);
  // A master URL without a path counts as the root directory.
  EXPECT_EQ(AlternativeURL("http://h", "http://x/a/b.m3u8"), "http://h/b.m3u8");
}

TEST(PlaylistTest, AuthorisationRule) {
  struct Case {
    std::string url, origin;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://example.com/a", "http://Example.COM:8080/p", true},
           {"http://cdn.example.com/a", "http://example.com/p", true},
           {"http://a.b.example.com:81/a", "http://example.com/p", true},
           {"http://badexample.com/a", "http://example.com/p", false},
           {"http://example.com.evil.net/a", "http://example.com/p", false},
           {"http://other.net/a", "http://example.com/p", false},
           {"http://example.com/a", "https://example.com/p", false},  // never down to http
           {"https://example.com/a", "http://example.com/p", true},
           {"http://127.0.0.1:9/a", "http://127.0.0.1:8/p", true},
           {"http://localhost/a", "http://127.0.0.1/p", false},
           {"http://127.0.0.1/a", "http://localhost/p", false},
           {"http://[::1]/a", "http://[::1]:80/p", true},
       }) {
    // Hosts match when equal, ignoring case and port, or when the URL's host is a subdomain of the
    // origin's. The dot matters: cdn.example.com passes and badexample.com does not.
    EXPECT_EQ(Authorized(c.url, c.origin), c.want) << c.url << " for " << c.origin;
  }
}

TEST(PlaylistTest, PollIntervalAndTraits) {
  struct Case {
    Duration target, poll, trait;
  };
  for (const auto& c :
       std::vector<Case>{{0s, 1s, 15s}, {1s, 1s, 2500ms}, {6s, 3s, 15s}, {20s, 6s, 50s}}) {
    // Half the target, held between 1 s and 6 s: 6 s polls every 3 s, and 20 s every 6 s instead
    // of 10 s.
    EXPECT_EQ(PollInterval(c.target), c.poll) << FormatDuration(c.target);
    // Two and a half targets; without a target it is 15 s.
    EXPECT_EQ(TraitDuration(c.target), c.trait) << FormatDuration(c.target);
  }
}

// n segments from seq, each of dur (0: no duration), with the given target.
Playlist live(uint64_t seq, size_t n, Duration target, Duration dur) {
  Playlist pl;
  pl.MediaSequence = seq;
  pl.TargetDuration = target;
  // All segments share one URI because the functions tested with these playlists look at numbers
  // and durations.
  for (size_t i = 0; i < n; i++) pl.Segments.push_back(Segment{"s", dur, false});
  return pl;
}

TEST(PlaylistTest, BacklogIsCutToTheLiveWindow) {
  struct Case {
    const char* name;
    Playlist pl;
    uint64_t next;
    size_t first;
    bool skipped;
  } cases[] = {
      {"one new segment", live(100, 5, 6s, 6s), 104, 4, false},
      {"three target durations pass", live(100, 5, 6s, 6s), 102, 2, false},
      {"longer backlog skipped", live(100, 5, 6s, 6s), 101, 2, true},
      {"nothing new", live(100, 5, 6s, 6s), 105, 5, false},
      {"next below the playlist", live(100, 5, 6s, 6s), 3, 2, true},
      {"short segments fill the window", live(0, 40, 2s, 500ms), 0, 28, true},
      {"never more than the bound", live(0, 154000, 3600s, 1ms), 1, 154000 - kMaxBacklog, true},
      {"no durations: one target each", live(0, 10, 4s, 0s), 0, 7, true},
      {"no target: three segments", live(0, 10, 0s, 0s), 0, 7, true},
  };
  for (const auto& c : cases) {
    bool skipped = false;
    // The result is an index into Segments, not a media sequence number. For numbers 100-104 of 6
    // s, starting from 101 would take 24 s, more than three targets (18 s), so it starts at index
    // 2, number 102, and reports a skip. With segments of 500 ms and a target of 2 s, the 6 s
    // window holds 12, so 40 segments start at index 28. An index equal to the size means nothing
    // to fetch.
    EXPECT_EQ(FirstToFetch(c.pl, c.next, skipped), c.first) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
}

TEST(PlaylistTest, RestartIsAFallWellBelowTheNumbersSeen) {
  struct Case {
    const char* name;
    Playlist pl;
    uint64_t highestEnd;
    bool restart;
  } cases[] = {
      {"advancing", live(101, 5, 6s, 6s), 105, false},
      {"a stale cache a little behind", live(97, 5, 6s, 6s), 105, false},
      {"renumbered from 0", live(0, 2, 6s, 6s), 105, true},
      {"renumbered from 0 just after start", live(0, 1, 6s, 6s), 5, true},
      {"too close to tell", live(0, 1, 6s, 6s), 4, false},
  };
  // highestEnd is one past the highest number seen. A playlist ending at 102 against 105 is three
  // behind and may come from a stale cache. Ending at 1 against 5 is four behind and counts as a
  // restart, while 1 against 4 does not.
  for (const auto& c : cases) EXPECT_EQ(IsRestart(c.pl, c.highestEnd), c.restart) << c.name;
}

TEST(PlaylistTest, FormatDetection) {
  // Takes a std::string because the fMP4 samples start with zero bytes, which would end a plain C
  // string; they are built with an explicit length.
  auto fmt = [](std::string s) {
    return DetectFormat(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(fmt("\x47rest"), "ts");
  EXPECT_EQ(fmt("\x47"), "ts");
  EXPECT_EQ(fmt("short"), "?");
  // An MP4 box starts with a four-byte size, then its type, so the name is found at offset 4. The
  // literal is split so that the "f" of ftyp is not read as part of the hex escape.
  EXPECT_EQ(fmt(std::string("\0\0\0\x18"
                            "ftypiso6",
                            12)),
            "fmp4");
  EXPECT_EQ(fmt(std::string("\0\0\0\x18"
                            "styp",
                            8)),
            "fmp4");
  EXPECT_EQ(fmt(std::string("\0\0\0\x18"
                            "moof",
                            8)),
            "fmp4");
  EXPECT_EQ(fmt("ID3\x04xxxxxxxx"), "?");
}

TEST(PlaylistTest, Redact) {
  EXPECT_EQ(config::RedactSecrets("http://h/p.m3u8?a=1"), "http://h/p.m3u8?a=1");
  EXPECT_EQ(config::RedactSecrets("https://h/a?#c=b"), "https://h/a?#c=b");
  EXPECT_EQ(config::RedactSecrets("https://h/a?token"), "https://h/a?token");
  // User and password are removed entirely, while token and sig keep their names and show *** as
  // the value, even when it was empty. Other parameters such as a=1 pass unchanged, and so does a
  // bare "token" without "=".
  EXPECT_EQ(config::RedactSecrets("http://u:pw@h:8/p.m3u8?token=abc&a=1&sig="),
            "http://h:8/p.m3u8?token=***&a=1&sig=***");
}

}  // namespace
}  // namespace sw::source::hls
