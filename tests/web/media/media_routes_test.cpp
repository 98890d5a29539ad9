/*
 * Checks the media routes in process: helper functions such as the backlog cut and the date format
 * directly, and the routes through a real HTTP listener. The fixture stands in for the monitor by
 * handing out a ring the test fills and tap queues the test writes to. serve() connects these to
 * the routes, a client opens a stream, and the test waits for its tap before sending live data.
 * Shell scripts take the place of ffmpeg, so the tests control what the preview tool prints.
 * Closing the client must release the tap, which the cancels counter shows.
 */
#include "web/media/media_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "http/client.h"
#include "support/net.h"

namespace sw::web {
namespace {

using testing::Get;
using testing::RawConn;
using testing::WaitUntil;

// Each packet is the sync byte 0x47 followed by 187 bytes of tag, so counting tag bytes tells how
// many packets arrived.
std::vector<uint8_t> packets(size_t n, uint8_t tag = 0) {
  std::vector<uint8_t> d;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> p(188, tag);
    p[0] = 0x47;
    d.insert(d.end(), p.begin(), p.end());
  }
  return d;
}

TEST(RawBacklogTest, WindowAndAlignment) {
  auto big = packets(3000);  // 564000 bytes: more than the 512 KiB window
  // Alignment needs sync bytes at 0, 188 and 376, hence at least 377 bytes; the first case has
  // 376, all of them sync bytes, and still gives nothing. Ten packets less 20 bytes leave nine
  // whole ones. For the big ring the window starts at 564000 - 524288 = 39712, which is 211
  // packets and 44 bytes, so packet 212 is the first whole one and 3000 - 212 = 2788 remain.
  struct Case {
    const char* name;
    std::vector<uint8_t> ring;
    size_t want;
  } cases[] = {
      {"less than 377 bytes", std::vector<uint8_t>(376, 0x47), 0},
      {"no three syncs 188 apart", std::vector<uint8_t>(5000, 0x00), 0},
      {"whole packets only",
       [] {
         auto p = packets(10);
         return std::vector<uint8_t>(p.begin(), p.end() - 20);
       }(),
       9 * 188},
      // The window starts 44 bytes into a packet: the first whole one is 144 bytes further.
      {"the last 512 KiB", big, 2788 * 188},
  };
  for (const Case& c : cases) EXPECT_EQ(RawBacklog(c.ring).size(), c.want) << c.name;
  // The window ends with the ring's last packet.
  auto b = RawBacklog(big);
  // The result points into the ring itself and is no copy, so the ring has to outlive it.
  EXPECT_EQ(b.data() + b.size(), big.data() + big.size());
  EXPECT_EQ(b[0], 0x47);
}

TEST(PlayerPageTest, LanguageAndEscapedAddress) {
  // There is no French text, so the Spanish one is used.
  EXPECT_STREQ(PlayerTextFor("fr").Retry, "Reintentar");
  EXPECT_STREQ(PlayerTextFor("en").Retry, "Retry");
  EXPECT_STREQ(PlayerTextFor("pt").Retry, "Tentar de novo");
  EXPECT_EQ(QueryEscape("udp://h:1?a=1&b=2 x"), "udp%3A%2F%2Fh%3A1%3Fa%3D1%26b%3D2+x");
  // Left unescaped, this id would close the page's script element in the middle of the SRC string.
  std::string page =
      PlayerPage(PlayerTextFor("en"), "/api/live/mp4?id=" + QueryEscape("</script>&"));
  EXPECT_NE(page.find("var SRC = \"/api/live/mp4?id=%3C%2Fscript%3E%26\""), std::string::npos);
  EXPECT_NE(page.find("<title>en vivo</title>"), std::string::npos);
  EXPECT_NE(page.find("The <b>preview</b> could not open."), std::string::npos);
  EXPECT_NE(page.find("\"sw-live-close\""), std::string::npos);
  EXPECT_NE(ScrambledPage(PlayerTextFor("es")).find("<b>Video cifrado (CA)</b>"),
            std::string::npos);
}

TEST(HTTPDateTest, RoundTrip) {
  // HTTP dates have whole seconds, so only a time without a fraction survives the round trip.
  Time t = Time::FromUnix(1700000000);
  EXPECT_EQ(HTTPDate(t), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ParseHTTPDate(HTTPDate(t)), t);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate(""));
}

// Writes an executable shell script and returns its path; the caller removes it. The stream is a
// temporary and closes at once, because Linux refuses to run a file that is still open for
// writing.
std::string script(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

// The routes behind a real listener, with a stream "s" whose ring and tap the test controls.
class RoutesTest : public ::testing::Test {
 protected:
  // Gives each request for "s" its own queue and records it for lastTap(). The lock is needed
  // because requests run on the server's threads while the test reads taps. The cancel function
  // holds q by value, so the queue lives as long as the subscription can be cancelled.
  std::optional<monitor::TapSubscription> tap(const std::string& id) {
    if (id != "s") return std::nullopt;
    auto q = std::make_shared<monitor::TapQueue>(1024);
    std::lock_guard lock(mu);
    taps.push_back(q);
    return monitor::TapSubscription{q, [this, q] {
                                      ++cancels;
                                      q->Close();
                                    }};
  }
  void serve(MediaProviders p) {
    // Overwrites Capture and Tap in whatever the test passed. The ring is copied at each request
    // and has no lock, so a test may fill it after serve() but has to do so before it sends the
    // request.
    p.Capture = [this](const std::string&) { return ring; };
    p.Tap = [this](const std::string& id) { return tap(id); };
    routes = std::make_shared<MediaRoutes>(std::move(p));
    // Short, so that the test of a silent tool ends soon. A test that needs longer changes it
    // after serve().
    routes->FirstDataGuard = 500ms;
    http::Router r;
    MediaRoutes::Register(routes, r);
    // Port 0 lets the system pick a free port, which tests read from server->Port().
    auto srv = http::Serve(ctx, "127.0.0.1:0", r.AsHandler(), "web");
    ASSERT_TRUE(srv);
    server = std::move(*srv);
  }
  void TearDown() override {
    // Cancelling first ends streams that are still open; then the server goes, and last the routes
    // its handlers use.
    ctx.Cancel();
    server.reset();
    routes.reset();
  }
  std::shared_ptr<monitor::TapQueue> lastTap() {
    std::lock_guard lock(mu);
    // Null until the first tap is taken, which is what the tests wait on before they send data.
    return taps.empty() ? nullptr : taps.back();
  }

  Context ctx = Context::Background();
  std::vector<uint8_t> ring;
  std::mutex mu;
  std::vector<std::shared_ptr<monitor::TapQueue>> taps;
  std::atomic<int> cancels{0};
  std::shared_ptr<MediaRoutes> routes;
  std::unique_ptr<http::Server> server;
};

TEST_F(RoutesTest, WithoutProvidersEverythingIsNotFound) {
  serve({});
  // serve() sets Capture and Tap even here, so the raw path asks for "x", an id that tap()
  // refuses.
  for (const char* path : {"/api/thumb?id=s", "/api/live?id=s", "/api/live/mp4?id=s",
                           "/api/captures", "/api/captures/download?file=a.ts", "/api/raw?id=x"}) {
    auto r = Get(server->Port(), path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Status, 404) << path;
    EXPECT_EQ(r->Body, "404 page not found\n") << path;
    EXPECT_EQ(r->Header["x-content-type-options"], "nosniff") << path;
  }
}

TEST_F(RoutesTest, ThumbnailWithItsDate) {
  MediaProviders p;
  p.Thumb = [](const std::string& id) -> std::optional<thumb::Picture> {
    if (id != "s") return std::nullopt;
    // The 500 past the whole second does not show in Last-Modified, which has no fractions.
    return thumb::Picture{std::make_shared<const std::string>("\xFF\xD8jpg\xFF\xD9"),
                          Time::FromUnix(1700000000, 500)};
  };
  serve(std::move(p));
  auto r = Get(server->Port(), "/api/thumb?id=s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header["content-type"], "image/jpeg");
  EXPECT_EQ(r->Header["cache-control"], "no-store");
  EXPECT_EQ(r->Header["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r->Body, "\xFF\xD8jpg\xFF\xD9");
  EXPECT_EQ(Get(server->Port(), "/api/thumb?id=other")->Status, 404);
}

TEST_F(RoutesTest, PreviewAnswers) {
  // The stand-in tool echoes what it is fed, so the preview carries the ring and the tap.
  std::string echo = script("echo-tool", "exec cat");
  auto mux = std::make_shared<preview::Muxer>(
      echo,
      preview::Source{[this](const std::string&) { return ring; },
                      [this](const std::string& id) { return tap(id); }},
      preview::Encoder{});
  // One preview at a time, so the second viewer below is refused.
  mux->SetLimits(1, 0);
  MediaProviders p;
  p.Preview = mux;
  p.Scrambled = [](const std::string& id) { return id == "scr"; };
  serve(std::move(p));
  // With the 500 ms from serve() the request would be given up before the tool had received
  // anything.
  routes->FirstDataGuard = 30s;  // the tool gets its input after the 2 s wait

  // A scrambled stream is refused with 422 and takes no place, so the only one is still free for
  // the viewer below.
  auto scr = Get(server->Port(), "/api/live/mp4?id=scr");
  ASSERT_TRUE(scr);
  EXPECT_EQ(scr->Status, 422);
  EXPECT_EQ(scr->Header["content-type"], "application/json");
  EXPECT_EQ(Json::parse(scr->Body),
            Json::parse(R"({"error":"video cifrado (CA): sin vista previa"})"));
  auto page = Get(server->Port(), "/api/live?id=scr");
  EXPECT_NE(page->Body.find("Video cifrado (CA)"), std::string::npos);

  RawConn c(server->Port());
  c.Send("GET /api/live/mp4?id=s HTTP/1.1\r\nHost: t\r\n\r\n");
  // The tap exists only once the request has reached the muxer; before that lastTap() is null.
  ASSERT_TRUE(WaitUntil([&] { return lastTap() != nullptr; }));
  std::string live(188 * 3, 'L');
  // Nothing with a random access point: after 2 s the tool gets whatever arrived.
  lastTap()->TrySend(source::Buffer::Copy(live));
  std::string got;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // These are raw bytes with headers and chunk marks in between, so the test searches for a
        // short run instead of comparing the whole.
        got += c.ReadSome(4096, 100ms);
        return got.find("LLL") != std::string::npos;
      },
      30s));
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  EXPECT_NE(got.find("video/mp4"), std::string::npos);
  EXPECT_NE(got.find("LLL"), std::string::npos);

  // Sent while the first viewer is still connected and holds the only place.
  auto busy = Get(server->Port(), "/api/live/mp4?id=s");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Status, 503);
  EXPECT_EQ(busy->Header["retry-after"], "10");
  EXPECT_EQ(
      Json::parse(busy->Body)["error"],
      "vista en vivo: ya hay 1 abiertas (el máximo de este equipo); cerrá alguna y reintentá");
  c.Close();
  // The viewer left: the tap is released and the slot is free again.
  EXPECT_TRUE(WaitUntil([&] { return cancels == 1 && mux->Active().first == 0; }, 20s));
  std::remove(echo.c_str());
}

TEST_F(RoutesTest, PreviewWithoutVideoTellsWhy) {
  // The error answer carries the tool's last words without the bracketed prefix. The mute tool
  // prints nothing, so the 500 ms guard fires and its length appears in the message. With exec,
  // sleep replaces the shell, so ending the tool ends the sleep as well.
  std::string loud = script("loud-tool", "echo '[mpegts @ 0x1] sin paquetes' >&2; exit 1");
  std::string mute = script("mute-tool", "exec sleep 60");
  for (auto [tool, want] : {std::pair{loud, std::string("sin paquetes")},
                            std::pair{mute, std::string("ffmpeg no entregó video en 500ms")}}) {
    auto mux = std::make_shared<preview::Muxer>(
        tool,
        preview::Source{nullptr,
                        [](const std::string&) -> std::optional<monitor::TapSubscription> {
                          // Nothing is ever put into this queue, so the outcome depends on the
                          // tool alone.
                          auto q = std::make_shared<monitor::TapQueue>(4);
                          return monitor::TapSubscription{q, [q] { q->Close(); }};
                        }},
        preview::Encoder{});
    MediaProviders p;
    p.Preview = mux;
    // The second round replaces the first one's server, and the server has to go before the routes
    // it calls.
    server.reset();
    routes.reset();
    serve(std::move(p));
    auto r = Get(server->Port(), "/api/live/mp4?id=s");
    ASSERT_TRUE(r);
    // An error status is still possible because no headers go out before the first video data.
    EXPECT_EQ(r->Status, 502);
    EXPECT_EQ(Json::parse(r->Body)["error"], want);
  }
  std::remove(loud.c_str());
  std::remove(mute.c_str());
}

TEST_F(RoutesTest, RawSendsTheBacklogThenLiveBlocksAndEndsWithTheClient) {
  serve({});
  // Five packets less the first 10 bytes: the first loses its sync byte and leaves 178 stray
  // bytes, and four whole packets follow. Exactly 4 x 187 = 748 tag bytes must arrive; sending the
  // stray ones too would give 926.
  ring = packets(5, 'R');
  ring.erase(ring.begin(), ring.begin() + 10);  // the ring starts mid-packet
  RawConn c(server->Port());
  c.Send("GET /api/raw?id=s HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return lastTap() != nullptr; }));
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    got += c.ReadSome(100000, 100ms);
    return std::count(got.begin(), got.end(), 'R') == 4 * 187;
  }));
  EXPECT_NE(got.find("Content-Type: video/mp2t"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos);
  // Four whole packets of backlog, from a packet start.
  EXPECT_NE(got.find("\r\n\x47RRR"), std::string::npos);
  // This data has no sync byte and must still come through complete: alignment is applied to the
  // backlog only.
  lastTap()->TrySend(source::Buffer::Copy(std::string(188, 'N')));
  ASSERT_TRUE(WaitUntil([&] {
    got += c.ReadSome(100000, 100ms);
    return std::count(got.begin(), got.end(), 'N') == 188;
  }));
  // The tap must be cancelled exactly once when the client goes.
  c.Close();
  EXPECT_TRUE(WaitUntil([&] { return cancels == 1; }, 20s));
}

TEST_F(RoutesTest, CaptureListMethods) {
  std::string dir = ::testing::TempDir() + "/routes-caps-" + std::to_string(getpid());
  // The directory holds no captures, so the list has to be an empty array and not null or missing.
  auto cap = capture::Capturer::New(ctx, dir, 1s, 0, nullptr);
  ASSERT_TRUE(cap);
  MediaProviders p;
  p.Captures = *cap;
  serve(std::move(p));
  auto empty = Get(server->Port(), "/api/captures");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Status, 200);
  EXPECT_EQ(empty->Header["content-type"], "application/json");
  EXPECT_EQ(Json::parse(empty->Body), Json::parse(R"({"captures":[]})"));
  RawConn post(server->Port());
  // POST is not among the methods of this path, which gives 405 with an empty body.
  post.Send("POST /api/captures HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  auto r = post.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 405);
  EXPECT_EQ(r->Body, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sw::web
