// The HLS source against a real HTTP server on loopback (and ffmpeg's HLS muxer for a live
// channel). "localhost" and "127.0.0.1" name the same server as two different hosts.
#include "source/hls/hls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "source/hls/client.h"
#include "support/ffmpeg.h"
#include "support/http_server.h"
#include "support/net.h"
#include "support/process.h"

namespace sw::source::hls {
namespace {

namespace fs = std::filesystem;
using sw::testing::HttpServer;

// An upper bound for waits that normally end much sooner, so only a failing test takes this long.
constexpr Duration kPatience = 20 * kSecond;

template <class Pred>
bool eventually(Pred pred, Duration d = kPatience) {
  return sw::testing::WaitUntil(pred, d);
}

Options opt(std::string url, std::string variant = "") {
  Options o;
  o.URL = std::move(url);
  o.Variant = std::move(variant);
  return o;
}

// Builds a live playlist: segment i of segs has number seq + i, and each lasts one second whatever
// the target. extra goes between the header and the first segment. The text ends after a complete
// entry, so callers can append further tags, such as an end marker or a discontinuity with its
// segment.
std::string media(uint64_t seq, const std::vector<std::string>& segs, int target = 1,
                  const std::string& extra = "") {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                  "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n" + extra;
  for (const auto& u : segs) s += "#EXTINF:1.0,\n" + u + "\n";
  return s;
}

class HLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; leftovers under the same name are
    // removed first.
    dir_ = fs::temp_directory_path() /
           ("sw-hls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_ = std::make_unique<HttpServer>(dir_.string());
    // Skipping here keeps the test body from running, but TearDown still runs, with src_ null.
    if (!server_->ok()) GTEST_SKIP() << "python3 test server unavailable";
  }
  void TearDown() override {
    // The source closes first, while its server and files still exist; otherwise its last polls
    // would meet a dead server.
    if (src_) (void)src_->Close();
    src_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  // Writes through a temporary file and a rename so the server never serves half a file.
  void write(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    fs::path tmp = p;
    tmp += ".tmp";
    // The unnamed stream is destroyed at the end of this statement, so the data is flushed and the
    // file closed before the rename. The temporary file sits in the target's own directory, which
    // keeps the rename within one file system.
    std::ofstream(tmp, std::ios::binary) << body;
    fs::rename(tmp, p);
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
    return server_->Base(host) + path;
  }
  Result<void> open(Options o) {
    auto s = Source::New(std::move(o));
    if (!s) return s.error();
    // Stored before Open, so TearDown also closes a source whose Open failed. A URL rejected by
    // New leaves the previous src_ in place.
    src_ = *s;
    return src_->Open(ctx_);
  }
  std::string nextChunk() {
    auto c = src_->Chunks()->RecvFor(ctx_, kPatience);
    if (!c) return "<none>";
    return std::string(c->Data.begin(), c->Data.end());
  }
  // A live playlist of segments 100-104, opened: its newest segment comes first.
  void openAtSegment104() {
    std::vector<std::string> segs;
    for (int n = 100; n <= 104; n++) {
      segs.push_back("s" + std::to_string(n) + ".ts");
      write(segs.back(), "\x47" + std::to_string(n));
    }
    write("live.m3u8", media(100, segs));
    // A fatal assertion leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(open(opt(url("/live.m3u8"))).ok());
    // The literal is split because a hex escape takes in every hex digit after it: "\x47104" would
    // be one oversized character instead of the byte 0x47 followed by "104".
    EXPECT_EQ(nextChunk(),
              "\x47"
              "104");
  }
  std::vector<HttpServer::Request> requestsFor(const std::string& path) {
    std::vector<HttpServer::Request> out;
    for (auto& r : server_->Requests()) {
      // The path is compared whole, query string included, so "/f.txt?plain" and "/f.txt" count as
      // different requests.
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<HttpServer> server_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Source> src_;
};

TEST_F(HLSTest, LiveChannelFromFFmpeg) {
  if (!sw::testing::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  // A key frame every 25 frames at 25 frames per second lets the muxer cut on each second. The
  // list holds four segments and older files are deleted, so the source has to keep up with a
  // moving window.
  sw::testing::Process ff(sw::testing::FFmpegRealtime(
      {"testsrc=size=160x120:rate=25"},
      {"-c:v", "mpeg2video", "-g", "25", "-f", "hls", "-hls_time", "1", "-hls_list_size", "4",
       "-hls_flags", "delete_segments", (dir_ / "live.m3u8").string()}));
  // Opening before ffmpeg has written its first playlist would fail with a 404.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "live.m3u8"); }));
  ASSERT_TRUE(open(opt(url("/live.m3u8"))).ok());
  Status st = src_->State();
  EXPECT_EQ(st.State, ConnState::Connected);
  EXPECT_EQ(st.Detail, "hls 127.0.0.1:" + std::to_string(server_->port()) + " media playlist");

  // The newest segment at start, then the ones the muxer adds.
  for (int i = 0; i < 2; i++) {
    std::string seg = nextChunk();
    // A transport stream packet has 188 bytes and starts with 0x47, so this asks for more than one
    // packet and a cut on a packet boundary.
    ASSERT_GT(seg.size(), 188u);
    EXPECT_EQ(seg[0], 0x47);
  }
  TransportStats ts = src_->Stats();
  ASSERT_TRUE(ts.HLS.has_value());
  EXPECT_GE(ts.HLS->PlaylistFetches, 2u);
  EXPECT_GE(ts.HLS->SegmentsDownloaded, 2u);
  EXPECT_EQ(ts.HLS->SegmentFormat, "ts");
  EXPECT_GT(ts.HLS->TargetDuration, 0s);
  // This is the number of the next segment wanted, not the playlist's own tag, so it is above 0
  // even while the playlist still starts at 0.
  EXPECT_GT(ts.HLS->MediaSequence, 0u);
  // A media playlist opened directly has no variant, hence no bandwidth.
  EXPECT_EQ(ts.HLS->VariantBandwidth, 0);
  EXPECT_GE(ts.PacketsReceived, 2u);
  // More than 376 bytes, that is two packets of 188, one for each segment received at the least.
  EXPECT_GT(ts.BytesReceived, 376u);
  EXPECT_GT(ts.HLS->SegmentFetchMs, 0);
  // Covers playlist and segment requests alike.
  for (const auto& r : server_->Requests()) {
    EXPECT_EQ(r.headers.at("user-agent"), "sigwarden/1.0");
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }

  ASSERT_TRUE(src_->Close().ok());
  EXPECT_EQ(src_->State().Detail, "cerrado");
  EXPECT_EQ(src_->State().State, ConnState::Closed);
  // Chunks queued before Close can still be read, so the queue is emptied before the channel is
  // checked for closure.
  while (src_->Chunks()->TryRecv()) {
  }
  EXPECT_TRUE(src_->Chunks()->Closed());
}

// v1 and v2 tie at 2500000, and "highest" takes the one listed first; only the index "2" reaches
// v2. The detail text shows the resolution when the master gives one and the bandwidth otherwise,
// so v1 reads 1280x720 and v2 reads 2.5 Mbps.
TEST_F(HLSTest, VariantChoice) {
  write("master.m3u8",
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000\nv0/index.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nv1/index.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nv2/index.m3u8\n");
  for (int i = 0; i < 3; i++) {
    std::string v = "v" + std::to_string(i);
    write(v + "/index.m3u8", media(0, {"seg.ts"}) + "#EXT-X-ENDLIST\n");
    // Each segment carries its variant's name, so the chunk received proves which variant was
    // really fetched.
    write(v + "/seg.ts", "\x47" + v);
  }
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string choice, segment, detail;
    int64_t bandwidth;
  };
  for (const auto& c : std::vector<Case>{
           {"", "\x47v1", "hls " + hostPort + " variante 1280x720", 2500000},
           {"highest", "\x47v1", "hls " + hostPort + " variante 1280x720", 2500000},
           {"lowest", "\x47v0", "hls " + hostPort + " variante 0.8 Mbps", 800000},
           {"2", "\x47v2", "hls " + hostPort + " variante 2.5 Mbps", 2500000},
       }) {
    SCOPED_TRACE(c.choice);
    ASSERT_TRUE(open(opt(url("/master.m3u8"), c.choice)).ok());
    EXPECT_EQ(src_->State().Detail, c.detail);
    EXPECT_EQ(nextChunk(), c.segment);
    EXPECT_EQ(src_->Stats().HLS->VariantBandwidth, c.bandwidth);
    EXPECT_TRUE(src_->Stats().HLS->Endlist);
    // Closed here because the next round's open() replaces src_, and TearDown would see only the
    // last source.
    ASSERT_TRUE(src_->Close().ok());
  }
  // Three variants have indexes 0 to 2, so 3 is the first one out of range.
  auto bad = open(opt(url("/master.m3u8"), "3"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "hls: variant=\"3\" inválido (highest|lowest|0..2)");
}

TEST_F(HLSTest, FirstPlaylistStartsAtItsNewestSegment) {
  ASSERT_NO_FATAL_FAILURE(openAtSegment104());
  // Segment 104 was delivered, so 105 is wanted next.
  EXPECT_EQ(src_->Stats().HLS->MediaSequence, 105u);
  EXPECT_TRUE(requestsFor("/s100.ts").empty());

  // The playlist advances by one with a discontinuity.
  write("s105.ts",
        "\x47"
        "105");
  // The window moves from 100-104 to 101-105. The discontinuity tag applies to the segment after
  // it, so it marks s105.ts alone.
  write("live.m3u8", media(101, {"s101.ts", "s102.ts", "s103.ts", "s104.ts"}) +
                         "#EXT-X-DISCONTINUITY\n#EXTINF:1,\ns105.ts\n");
  auto c = src_->Chunks()->RecvFor(ctx_, kPatience);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::string(c->Data.begin(), c->Data.end()),
            "\x47"
            "105");
  EXPECT_TRUE(c->Discontinuity);
  auto hs = *src_->Stats().HLS;
  EXPECT_EQ(hs.MediaSequence, 106u);
  EXPECT_EQ(hs.Discontinuities, 1u);
  // Segments 104 and 105: the four that the new playlist repeats are not downloaded again.
  EXPECT_EQ(hs.SegmentsDownloaded, 2u);
  EXPECT_EQ(requestsFor("/s104.ts").size(), 1u);
}

// Behind a redirect, URIs resolve against where the playlist really is, for the master's
// variants and for the media playlist's segments alike.
TEST_F(HLSTest, RelativeURIsFollowTheRedirect) {
  write("real/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000000\nv/index.m3u8\n");
  write("real/v/index.m3u8", media(0, {"a.ts"}));
  write("real/v/a.ts",
        "\x47"
        "a");
  // The request redirects to /real/master.m3u8, so the variant becomes /real/v/index.m3u8 and the
  // segment /real/v/a.ts. Resolved against the requested URL instead, the variant would point to a
  // path that was never written.
  ASSERT_TRUE(open(opt(url(HttpServer::RedirectPath(302, url("/real/master.m3u8"))))).ok());
  EXPECT_EQ(nextChunk(),
            "\x47"
            "a");
  EXPECT_EQ(src_->Stats().HLS->SegmentErrors, 0u);
}

// A packager that restarts numbers its segments from 0 again: followed from its newest segment
// with a discontinuity, instead of waiting for numbers it will not reach for hours.
TEST_F(HLSTest, SequenceRestartIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(openAtSegment104());
  for (std::string r : {"r0", "r1", "r2"}) write(r + ".ts", "\x47" + r);
  // The numbers fall from 105 wanted to a playlist holding only 0 and 1. The source joins at
  // number 1, r1.ts, and flags the break.
  write("live.m3u8", media(0, {"r0.ts", "r1.ts"}));
  auto c = src_->Chunks()->RecvFor(ctx_, kPatience);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::string(c->Data.begin(), c->Data.end()),
            "\x47"
            "r1");
  EXPECT_TRUE(c->Discontinuity);
  // Number 2 follows the 1 just delivered, so this is ordinary progress in the new numbering and
  // carries no discontinuity.
  write("live.m3u8", media(0, {"r0.ts", "r1.ts", "r2.ts"}));
  c = src_->Chunks()->RecvFor(ctx_, kPatience);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::string(c->Data.begin(), c->Data.end()),
            "\x47"
            "r2");
  EXPECT_FALSE(c->Discontinuity);
  EXPECT_EQ(src_->Stats().HLS->MediaSequence, 3u);
  // r0.ts was already behind the newest segment when the restart was noticed, so it is never
  // requested.
  EXPECT_TRUE(requestsFor("/r0.ts").empty());
}

// A playlist that suddenly lists a long backlog is joined near its live edge, not fetched whole.
TEST_F(HLSTest, LongBacklogJoinsTheLiveEdge) {
  write("a.ts",
        "\x47"
        "a");
  write("live.m3u8", media(0, {"a.ts"}));
  ASSERT_TRUE(open(opt(url("/live.m3u8"))).ok());
  EXPECT_EQ(nextChunk(),
            "\x47"
            "a");
  std::vector<std::string> segs{"a.ts"};
  // Number 0 was delivered, so 1 to 200 are new: 200 seconds of backlog. With a target of one
  // second the source keeps three target durations, which are the segments 198, 199 and 200.
  for (int n = 1; n <= 200; n++) segs.push_back("x" + std::to_string(n) + ".ts");
  // Only the three segments expected get files; a request for an earlier one would end in a 404.
  for (int n = 198; n <= 200; n++)
    write("x" + std::to_string(n) + ".ts", "\x47" + std::to_string(n));
  write("live.m3u8", media(0, segs));
  auto c = src_->Chunks()->RecvFor(ctx_, kPatience);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::string(c->Data.begin(), c->Data.end()),
            "\x47"
            "198");
  // The jump from 1 to 198 leaves a gap in the stream, so the first chunk after it is flagged.
  EXPECT_TRUE(c->Discontinuity);
  EXPECT_EQ(nextChunk(),
            "\x47"
            "199");
  EXPECT_EQ(nextChunk(),
            "\x47"
            "200");
  EXPECT_TRUE(requestsFor("/x1.ts").empty());
  EXPECT_TRUE(requestsFor("/x197.ts").empty());
}

TEST_F(HLSTest, AlternativeURLAfterMasterReResolution) {
  write("live/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000000\n/old/v.m3u8\n");
  write("old/v.m3u8", media(0, {"a.ts"}));
  write("old/a.ts",
        "\x47"
        "a");
  ASSERT_TRUE(open(opt(url("/live/master.m3u8"))).ok());
  EXPECT_EQ(src_->State().Detail,
            "hls 127.0.0.1:" + std::to_string(server_->port()) + " variante 1.0 Mbps");
  EXPECT_EQ(nextChunk(),
            "\x47"
            "a");

  // The old variant URL now answers with a master: the walk tries the variant's file name next
  // to the master first, and the source stays there.
  write("old/v.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000000\n/old/v.m3u8\n");
  // Starts at number 1 because number 0 was delivered from the old URL; with 0 again, b.ts would
  // count as already seen.
  write("live/v.m3u8", media(1, {"b.ts"}));
  write("live/b.ts",
        "\x47"
        "b");
  EXPECT_EQ(nextChunk(),
            "\x47"
            "b");
  // A second request for the new URL shows that later polls go straight to it.
  ASSERT_TRUE(eventually([&] { return requestsFor("/live/v.m3u8").size() >= 2; }));
  // Finding the variant again is not counted as a failed playlist fetch.
  EXPECT_EQ(src_->Stats().HLS->PlaylistErrors, 0u);
}

TEST_F(HLSTest, HeadersOnlyForTheOriginsDomain) {
  write("auth/live.m3u8", media(0, {"a.ts"}));
  write("auth/a.ts",
        "\x47"
        "a");
  write("b.ts",
        "\x47"
        "b");
  write("c.ts",
        "\x47"
        "c");
  const std::string other = url("", "127.0.0.1");
  Options o = opt(url("/auth/live.m3u8", "localhost"));
  o.Headers =
      std::map<std::string, std::string>{{"Authorization", "Bearer tok"}, {"X-Api-Key", "k1"}};
  ASSERT_TRUE(open(o).ok());
  EXPECT_EQ(nextChunk(),
            "\x47"
            "a");
  // After a.ts, already delivered, come three cases: a segment on the other host, one on the
  // origin that redirects to the other host, and one on the other host that answers 403.
  write("auth/live.m3u8",
        media(0, {"a.ts", other + "/b.ts", HttpServer::RedirectPath(302, other + "/c.ts"),
                  other + "/_status/403/d.ts"}));
  EXPECT_EQ(nextChunk(),
            "\x47"
            "b");
  EXPECT_EQ(nextChunk(),
            "\x47"
            "c");
  // A refused segment produces no chunk, so the error counter is the only sign that it has been
  // tried.
  ASSERT_TRUE(eventually([&] { return src_->Stats().HLS->SegmentErrors == 1; }));

  // Gives both headers of the latest request for a path as "authorization|x-api-key", with "-" for
  // one that was not sent.
  auto withAuth = [&](const std::string& path) {
    auto reqs = requestsFor(path);
    if (reqs.empty()) return std::string("<no request>");
    auto& h = reqs.back().headers;
    return (h.count("authorization") ? h.at("authorization") : "-") + "|" +
           (h.count("x-api-key") ? h.at("x-api-key") : "-");
  };
  EXPECT_EQ(withAuth("/auth/live.m3u8"), "Bearer tok|k1");
  EXPECT_EQ(withAuth("/auth/a.ts"), "Bearer tok|k1");
  EXPECT_EQ(withAuth(HttpServer::RedirectPath(302, other + "/c.ts")), "Bearer tok|k1");
  EXPECT_EQ(withAuth("/b.ts"), "-|-");
  EXPECT_EQ(withAuth("/c.ts"), "-|-");
  EXPECT_EQ(withAuth("/_status/403/d.ts"), "-|-");

  // A 403 from a host that did not get the headers says where they go.
  Client client(o.URL, 5 * kSecond, o.Headers);
  std::vector<uint8_t> body;
  auto r = client.Get(ctx_, other + "/_status/403/v.m3u8", kPlaylistLimit, body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "GET " + other +
                "/_status/403/v.m3u8: HTTP 403 (los headers de autenticación solo se mandan a "
                "localhost y sus subdominios)");
  // The same status from the origin itself is the plain message.
  r = client.Get(ctx_, url("/_status/401/v.m3u8", "localhost"), kPlaylistLimit, body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "GET " + url("/_status/401/v.m3u8", "localhost") + ": HTTP 401");
}

TEST_F(HLSTest, ClientRedirectsLimitsAndDowngrade) {
  write("f.txt", "hello");
  // Larger than the limit by 12345 bytes, so a cut body can be told from a complete one.
  write("big.m3u8", std::string(kPlaylistLimit + 12345, 'x'));
  auto hdrs = std::map<std::string, std::string>{{"Authorization", "Bearer tok"}};
  Client client(url("/p.m3u8"), 10 * kSecond, hdrs);
  std::vector<uint8_t> body;

  // Ten redirects are followed and an eleventh is refused. The error names /f.txt, where the last
  // redirect pointed, not the URL first asked for.
  ASSERT_TRUE(client.Get(ctx_, url("/_chain/10/f.txt"), kPlaylistLimit, body).ok());
  EXPECT_EQ(std::string(body.begin(), body.end()), "hello");
  auto r = client.Get(ctx_, url("/_chain/11/f.txt"), kPlaylistLimit, body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "GET " + url("/f.txt") + ": demasiados redirects");

  // A longer body is cut at the limit without an error.
  ASSERT_TRUE(client.Get(ctx_, url("/big.m3u8"), kPlaylistLimit, body).ok());
  EXPECT_EQ(body.size(), kPlaylistLimit);

  // The bytes limit differs for segments, but a 404 is reported in the same form as for playlists.
  r = client.Get(ctx_, url("/missing.ts"), kSegmentLimit, body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "GET " + url("/missing.ts") + ": HTTP 404");

  // An https origin never sends its headers to plain http, not even on its own host.
  Client secure("https://127.0.0.1:" + std::to_string(server_->port()) + "/p.m3u8", 10 * kSecond,
                hdrs);
  // The server speaks only plain http, so the https origin is never contacted; it serves only to
  // decide about headers. The query keeps this request apart from the earlier ones for /f.txt.
  ASSERT_TRUE(secure.Get(ctx_, url("/f.txt?plain"), kPlaylistLimit, body).ok());
  auto reqs = requestsFor("/f.txt?plain");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
}

TEST_F(HLSTest, FailedPollsThenRecovery) {
  write("live.m3u8", media(0, {"a.ts"}));
  write("a.ts",
        "\x47"
        "a");
  ASSERT_TRUE(open(opt(url("/live.m3u8"))).ok());
  EXPECT_EQ(nextChunk(),
            "\x47"
            "a");
  // Renaming takes the playlist away in one step, so polls get a clean 404 and never a partial
  // file.
  fs::rename(dir_ / "live.m3u8", dir_ / "away.m3u8");
  ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Connecting; }));
  Status st = src_->State();
  EXPECT_EQ(st.Detail, "playlist inaccesible, reintentando");
  ASSERT_TRUE(st.Err.has_value());
  EXPECT_EQ(st.Err->Message(), "GET " + url("/live.m3u8") + ": HTTP 404");
  // The state changes at the third failed poll, not the first. The counter is read right after the
  // change because each further failure would raise it.
  EXPECT_EQ(src_->Stats().HLS->PlaylistErrors, 3u);

  fs::rename(dir_ / "away.m3u8", dir_ / "live.m3u8");
  ASSERT_TRUE(eventually([&] { return src_->State().State == ConnState::Connected; }));
  EXPECT_EQ(src_->State().Detail, "playlist recuperada");
  // Recovery also clears the stored error, so an old 404 is not shown beside a connected state.
  EXPECT_FALSE(src_->State().Err.has_value());
}

TEST_F(HLSTest, FMP4AndTraitsFromThePlaylist) {
  struct Case {
    int target;
    Duration trait, stall;
  };
  // The stall hint is bounded: a playlist announcing an hour must still go STALLED when frozen.
  for (const auto& c : std::vector<Case>{{6, 15s, 15s}, {20, 50s, 30s}, {3600, 9000s, 30s}}) {
    SCOPED_TRACE(c.target);
    // The segment file is never written: the format has to come from the EXT-X-MAP tag, not from
    // downloaded bytes.
    write("f.m3u8", media(0, {"missing.m4s"}, c.target, "#EXT-X-MAP:URI=\"init.mp4\"\n"));
    ASSERT_TRUE(open(opt(url("/f.m3u8"))).ok());
    auto hs = *src_->Stats().HLS;
    EXPECT_EQ(hs.SegmentFormat, "fmp4");
    EXPECT_EQ(hs.TargetDuration, c.target * kSecond);
    // Each round opens a new source, so the count starts over, and it is read before the next poll
    // is due.
    EXPECT_EQ(hs.PlaylistFetches, 1u);
    Traits t = src_->Traits();
    EXPECT_EQ(t.StallHint, c.stall);
    EXPECT_EQ(t.RateWindow, c.trait);
    EXPECT_EQ(t.PSIIntervalHint, c.trait);
    EXPECT_FALSE(t.PCRWallclockJitter);
    ASSERT_TRUE(src_->Close().ok());
  }
}

TEST_F(HLSTest, ConstructionAndOpenErrors) {
  // Each of these fails in New, before any request: an unsupported scheme, a missing host, text
  // that is no URL and an empty string.
  for (std::string bad : {"ftp://h/x.m3u8", "http:///x.m3u8", "not a url", ""}) {
    auto s = Source::New(opt(bad));
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().Message(), "hls: URL inválida " + Quote(bad));
  }
  auto r = open(opt(url("/nope.m3u8")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "hls: GET " + url("/nope.m3u8") + ": HTTP 404");
  // The server answers this one with success, so the body alone has to reveal that it is no
  // playlist.
  write("html.m3u8", "<html></html>");
  r = open(opt(url("/html.m3u8")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "hls: no es una playlist M3U8 (falta #EXTM3U)");
  write("m.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/_status/500/v.m3u8\n");
  r = open(opt(url("/m.m3u8")));
  ASSERT_FALSE(r.ok());
  // Both candidates failed (the variant, then its file name next to the master): the last error.
  EXPECT_EQ(r.error().Message(), "hls: media playlist: GET " + url("/v.m3u8") + ": HTTP 404");
  // The master lists itself as its variant. The file name next to the master is the same URL, so
  // there is no second candidate, and the source reports the nested master instead of following it
  // in circles.
  write("mm.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmm.m3u8\n");
  r = open(opt(url("/mm.m3u8")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "hls: media playlist: la variante devuelve otro master playlist");
}

}  // namespace
}  // namespace sw::source::hls
