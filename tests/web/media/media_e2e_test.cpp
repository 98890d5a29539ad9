// The media endpoints through the sigwarden binary, with a real H.264 stream sent over UDP and
// the real ffmpeg behind the live preview.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "capture/media_fixture.h"
#include "http/client.h"
#include "mediatool/children.h"
#include "support/json_lines.h"
#include "support/process.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::FreeTCPPort;
using testing::FreeUDPPort;
using testing::Process;
using testing::RawConn;
using testing::WaitUntil;

// The build has to define AGENT_BIN as the path of the binary under test.
const std::string kAgent = AGENT_BIN;

// A streamed answer read as it arrives.
class Streamed {
 public:
  // Sends the request at once. Each header line in extra must end in CRLF, because the blank line
  // that closes the request follows it directly.
  Streamed(int port, const std::string& path, const std::string& extra = "") : c_(port) {
    c_.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
  }
  // Reads the status line and headers.
  bool Head(Duration d = 60s) {
    // Reads in slices of at most 200 ms so that the deadline is checked even when the server stays
    // silent.
    MonoTime end = MonoNow() + d;
    size_t e;
    while ((e = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (MonoNow() > end) return false;
      std::string got = c_.ReadSome(65536, 200ms);
      raw_ += got;
    }
    std::string head = raw_.substr(0, e);
    // Body bytes that arrived together with the headers stay in raw_, where dechunk() picks them
    // up.
    raw_.erase(0, e + 4);
    // In "HTTP/1.1 200 OK" the code starts at index 9 and is three characters long.
    Status = std::stoi(head.substr(9, 3));
    // The head was cut before its final CRLF, so the last header line has no end mark: next is
    // then npos, the line runs to the end of head, and the loop stops.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // Names are stored in lower case so that tests can look them up whatever case the server
      // uses. The cast to unsigned char keeps tolower defined for bytes above 127.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Skips the colon and the one space after it. A repeated header keeps its last value.
      Header[name] = line.substr(colon + 2);
      pos = next;
    }
    return true;
  }
  // Reads chunked body until it holds n bytes, the body ends or d elapses.
  const std::string& Body(size_t n, Duration d = 60s) {
    // Decodes before reading, since Head() may already have received body bytes. The result is the
    // whole body so far, not just the new part: it can exceed n, because chunks are taken whole,
    // or fall short of n on timeout or end.
    MonoTime end = MonoNow() + d;
    while (body_.size() < n && !ended_ && MonoNow() < end) {
      dechunk();
      if (body_.size() >= n || ended_) break;
      raw_ += c_.ReadSome(65536, 200ms);
    }
    return body_;
  }
  void Close() { c_.Close(); }

  int Status = 0;
  std::map<std::string, std::string> Header;

 private:
  // Moves complete chunks from raw_ to body_ and leaves a partial one for the next read. For
  // "5\r\nhello\r\n", e is 1 and n is 5, so nothing is taken until all 1 + 2 + 5 + 2 = 10 bytes
  // are there.
  void dechunk() {
    while (true) {
      size_t e = raw_.find("\r\n");
      if (e == std::string::npos) return;
      // Chunk sizes are hexadecimal.
      size_t n = std::stoul(raw_.substr(0, e), nullptr, 16);
      if (raw_.size() < e + 2 + n + 2) return;
      body_ += raw_.substr(e + 2, n);
      raw_.erase(0, e + 2 + n + 2);
      // A chunk of size zero marks the end of the body.
      if (n == 0) {
        ended_ = true;
        return;
      }
    }
  }
  RawConn c_;
  // raw_ holds bytes still in chunked form, body_ the decoded ones.
  std::string raw_, body_;
  bool ended_ = false;
};

// Escapes every byte that is not a letter or digit, so a colon becomes %3A and a dot %2E. The loop
// variable is unsigned so that bytes of UTF-8 text print as two hex digits.
std::string esc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Runs the agent on a free web port while a paced sender feeds it a test stream over UDP. Each
// test calls start() with its own flags, then talks to the agent over HTTP. Changes to url or
// sender have to come before start(), which passes url on the command line.
class MediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("ffmpeg") || !testing::HaveProgram("ffprobe")) {
      GTEST_SKIP() << "ffmpeg missing";
    }
    // Static, so the stream is generated once and shared by the tests of this process.
    static const std::string kTS = testing::H264TS(6);
    udp = FreeUDPPort();
    web = FreeTCPPort();
    url = "udp://127.0.0.1:" + std::to_string(udp);
    // The process id and test name keep concurrent runs out of each other's directories.
    dir = (fs::temp_directory_path() /
           ("sw_media_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    fs::remove_all(dir);
    sender = std::make_unique<testing::PacedSender>(kTS, 6, udp);
  }
  void TearDown() override {
    // There is no agent when SetUp() skipped the test, yet TearDown() still runs. Otherwise
    // SIGTERM must lead to exit code 0 within 30 s, and the agent ends before its directory is
    // removed.
    if (agent) {
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
    }
    sender.reset();
    fs::remove_all(dir);
  }
  void start(std::vector<std::string> extra) {
    // JSON status lines every 200 ms are what the tests wait on, so a short interval keeps the
    // waits short.
    std::vector<std::string> argv = {
        kAgent, "-o", "json", "-interval", "200ms", "-web", "127.0.0.1:" + std::to_string(web)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    agent = std::make_unique<Process>(argv);
    // Blocks until a status line reports Health 2, so that requests do not race the agent's start.
    // A failure here only leaves this helper, not the calling test.
    ASSERT_TRUE(testing::WaitForJSONLine(
        *agent, [](const Json& j) { return j["Health"] == 2; }, 60s))
        << agent->Stderr();
  }
  // The agent's children: with all = false only the ffmpegs that serve previews (a zombie has
  // no command line, so it is only seen with all).
  std::vector<mediatool::Child> previews(bool all = false) {
    std::vector<mediatool::Child> out;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename().string();
      // Process directories have purely numeric names; other entries are skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end while it is read: /proc then fails the read, which the stream library
      // reports by throwing.
      try {
        std::ifstream st(e.path() / "stat");
        std::string line;
        if (!std::getline(st, line)) continue;
        // The command name in stat is in parentheses and may contain spaces or a closing
        // parenthesis itself, so the last one is searched for. From "12 (a b) S 7" the rest is "S
        // 7": state, then parent pid.
        size_t rp = line.rfind(')');
        if (rp == std::string::npos || rp + 2 > line.size()) continue;
        std::istringstream rest(line.substr(rp + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid != agent->pid()) continue;
        std::string cmd = testing::ReadFile((e.path() / "cmdline").string());
        // Both words must appear in the command line, which separates the preview ffmpegs from the
        // agent's other children. Arguments are separated by NUL bytes, which std::string search
        // copes with.
        if (!all &&
            (cmd.find("pipe:1") == std::string::npos || cmd.find("mp4") == std::string::npos)) {
          continue;
        }
        out.push_back(mediatool::Child{std::stoi(name), state, cmd});
      } catch (const std::exception&) {
        continue;
      }
    }
    return out;
  }
  Json probeBytes(const std::string& bytes, const std::string& ext) {
    std::string path = dir + "/probe." + ext;
    // SetUp() only removes the directory, so it may not exist yet.
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // probe reads them.
    std::ofstream(path, std::ios::binary) << bytes;
    return testing::Probe(path);
  }

  int udp = 0, web = 0;
  std::string url, dir;
  std::unique_ptr<testing::PacedSender> sender;
  std::unique_ptr<Process> agent;
};

TEST_F(MediaE2E, LivePreviewIsFragmentedMP4AndEndsWithItsViewer) {
  start({});
  {
    // The player page names the media address with the id escaped.
    auto page = testing::Get(web, "/api/live?lang=fr&id=" + esc(url));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Status, 200);
    EXPECT_EQ(page->Header["content-type"], "text/html; charset=utf-8");
    // The dots are plain here although esc() sent them as %2E, so the page builds this address
    // from the decoded id.
    EXPECT_NE(page->Body.find("\"/api/live/mp4?id=udp%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_NE(page->Body.find("Vista previa no disponible"), std::string::npos);  // Spanish
  }
  Streamed s(web, "/api/live/mp4?id=" + esc(url));
  ASSERT_TRUE(s.Head()) << agent->Stderr();
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(s.Header["content-type"], "video/mp4");
  EXPECT_EQ(s.Header["cache-control"], "no-store");
  // Long enough to reach past the moov header into the first moof fragment, which is what makes
  // the file playable while it is still growing.
  std::string mp4 = s.Body(100000);
  ASSERT_GE(mp4.size(), 100000u);
  // An MP4 box starts with a four-byte size, followed by its type.
  EXPECT_EQ(mp4.substr(4, 4), "ftyp");
  EXPECT_NE(mp4.find("moov"), std::string::npos);
  EXPECT_NE(mp4.find("moof"), std::string::npos);
  // The data stops wherever the read stopped, possibly inside a fragment, and still has to probe
  // as video.
  Json streams = probeBytes(mp4, "mp4");
  ASSERT_TRUE(streams.is_array());
  // Without this flag the loop would also pass when no video stream was found.
  bool video = false;
  for (const Json& st : streams) {
    if (st["codec_type"] != "video") continue;
    video = true;
    EXPECT_EQ(st["codec_name"], "h264");
    EXPECT_EQ(st["width"], 320);
    EXPECT_EQ(st["height"], 240);
  }
  EXPECT_TRUE(video);

  // The viewer leaves: its ffmpeg ends and is reaped (no zombie).
  ASSERT_EQ(previews().size(), 1u);
  // Closing the connection is the only sign the server gets that the viewer has gone.
  s.Close();
  EXPECT_TRUE(WaitUntil([&] { return previews().empty(); }, 20s));
  // Other children (thumbnails) come and go; none stays a zombie.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto all = previews(true);
        return std::none_of(all.begin(), all.end(),
                            [](const mediatool::Child& c) { return c.state == 'Z'; });
      },
      20s));
}

TEST_F(MediaE2E, LimitsAnswerBusy) {
  // Three previews in total, of which one may transcode; the steps below reach the narrower limit
  // first.
  start({"-live-max", "3", "-live-max-transcode", "1"});
  const std::string path = "/api/live/mp4?id=" + esc(url);
  // An unknown stream: 404 (while there is room).
  auto unknown = testing::Get(web, "/api/live/mp4?id=udp%3A%2F%2F%3A1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Status, 404);
  EXPECT_EQ(unknown->Body, "404 page not found\n");
  std::vector<std::unique_ptr<Streamed>> open;
  // Returns the connection so that the caller keeps it open, because a destroyed viewer would give
  // its place back. EXPECT is used since ASSERT cannot leave a lambda that returns a value.
  auto openOne = [&](bool tx) {
    auto s = std::make_unique<Streamed>(web, path + (tx ? "&mode=transcode" : ""));
    EXPECT_TRUE(s->Head()) << agent->Stderr();
    return s;
  };
  open.push_back(openOne(true));
  ASSERT_EQ(open.back()->Status, 200);
  // Only one of three places is taken, so this refusal comes from the transcode limit alone.
  auto second = testing::Get(web, path + "&mode=transcode");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, 503);
  EXPECT_EQ(second->Header["retry-after"], "10");
  EXPECT_EQ(second->Header["content-type"], "application/json");
  EXPECT_EQ(Json::parse(second->Body)["error"],
            "vista en vivo: ya hay 1 recodificando (el máximo de este equipo, porque cada una "
            "cuesta hasta un tercio de un núcleo); cerrá alguna y reintentá");
  // Two plain previews beside the transcoding one fill all three places.
  for (int i = 0; i < 2; ++i) {
    open.push_back(openOne(false));
    ASSERT_EQ(open.back()->Status, 200);
  }
  // Asks for no transcoding, so it is the total that refuses it, with a different message.
  auto fourth = testing::Get(web, path);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Status, 503);
  EXPECT_EQ(Json::parse(fourth->Body)["error"],
            "vista en vivo: ya hay 3 abiertas (el máximo de este equipo); cerrá alguna y "
            "reintentá");
  // A viewer that leaves frees its place: its ffmpeg ends, and its session lets the place go
  // right after (a request in between may still be told 503).
  open.front()->Close();
  EXPECT_TRUE(WaitUntil([&] { return previews().size() == 2; }, 20s));
  std::unique_ptr<Streamed> again;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // A refused request is not queued, so each attempt opens a new connection.
        again = std::make_unique<Streamed>(web, path);
        return again->Head() && again->Status == 200;
      },
      20s))
      << (again ? again->Status : 0);
}

TEST_F(MediaE2E, ThumbnailOfTheLiveStreamIsAJPEGOfItsSize) {
  start({"-thumb-interval", "2s"});
  std::optional<testing::HTTPReply> r;
  // There is no picture until the first one has been made, so the request is repeated. r stays
  // outside the lambda to keep the successful reply for the checks below.
  ASSERT_TRUE(WaitUntil(
      [&] {
        r = testing::Get(web, "/api/thumb?id=" + esc(url));
        return r && r->Status == 200;
      },
      60s))
      << agent->Stderr();
  EXPECT_EQ(r->Header["content-type"], "image/jpeg");
  EXPECT_FALSE(r->Header["last-modified"].empty());
  Json streams = probeBytes(r->Body, "jpg");
  ASSERT_TRUE(streams.is_array()) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "mjpeg");
  EXPECT_EQ(streams[0]["width"], 320);
  EXPECT_EQ(streams[0]["height"], 240);
  auto missing = testing::Get(web, "/api/thumb?id=nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
}

TEST_F(MediaE2E, RawStreamsTheLiveTransportStreamUntilTheClientLeaves) {
  start({});
  Streamed s(web, "/api/raw?id=" + esc(url));
  ASSERT_TRUE(s.Head());
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(s.Header["content-type"], "video/mp2t");
  // More than the 512 KiB (524288 bytes) that the backlog can hold, so at least 75712 of these
  // bytes were sent live.
  std::string ts = s.Body(600000);
  ASSERT_GE(ts.size(), 600000u);
  // The backlog starts on a packet.
  for (size_t o = 0; o < 188 * 100; o += 188) ASSERT_EQ(static_cast<uint8_t>(ts[o]), 0x47) << o;
  Json streams = probeBytes(ts, "ts");
  ASSERT_TRUE(streams.is_array());
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  // Waits for a status line with exactly n active taps.
  auto taps = [&](int n) {
    return testing::WaitForJSONLine(*agent, [&](const Json& j) {
      return j["Taps"]["Active"] == n && j["Uptime"].get<int64_t>() > 0;
    });
  };
  EXPECT_TRUE(taps(1));
  s.Close();
  // The tap goes with the client.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Looks at the last Taps object printed, because lines from before the client connected
        // can show zero too. The comma in idle makes sure the number is complete, and a line still
        // being written just fails the comparison until the next try.
        std::string out = agent->Stdout();
        size_t last = out.rfind("\"Taps\":{");
        const std::string idle = "\"Taps\":{\"Active\":0,";
        return last != std::string::npos && out.compare(last, idle.size(), idle) == 0;
      },
      20s));
  auto missing = testing::Get(web, "/api/raw?id=nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
}

TEST_F(MediaE2E, CapturesAreListedDownloadedAndDeleted) {
  // The short degrade delay and post-roll let a capture open and finish quickly once the stream is
  // spoilt.
  start({"-capture", dir + "/caps", "-capture-postroll", "1s", "-degrade-after", "200ms"});
  // Set after start(), which needs the stream to be healthy first.
  sender->Spoil = true;
  std::optional<testing::HTTPReply> list;
  ASSERT_TRUE(WaitUntil(
      [&] {
        list = testing::Get(web, "/api/captures");
        return list && list->Status == 200 && !Json::parse(list->Body)["captures"].empty();
      },
      60s))
      << agent->Stderr();
  EXPECT_EQ(list->Header["content-type"], "application/json");
  Json c = Json::parse(list->Body)["captures"][0];
  EXPECT_EQ(c["source"], url);
  EXPECT_EQ(c["health"], "DEGRADED");
  const std::string file = c["file"];

  auto whole = testing::Get(web, "/api/captures/download?file=" + esc(file));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Status, 200);
  EXPECT_EQ(whole->Header["content-type"], "video/mp2t");
  EXPECT_EQ(whole->Header["content-disposition"], "attachment; filename=\"" + file + "\"");
  // The size in the list must match the bytes served, so the entry describes the finished file.
  EXPECT_EQ(static_cast<int64_t>(whole->Body.size()), c["bytes"].get<int64_t>());
  EXPECT_FALSE(whole->Header["last-modified"].empty());
  Json streams = probeBytes(whole->Body, "ts");
  ASSERT_TRUE(streams.is_array());

  // A byte range and a conditional request.
  RawConn r(web);
  // Both ends of a byte range are inclusive: 188-375 is 188 bytes, exactly the second packet.
  r.Send("GET /api/captures/download?file=" + esc(file) +
         " HTTP/1.1\r\nHost: t\r\nRange: bytes=188-375\r\n\r\n");
  auto part = r.Read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Status, 206);
  EXPECT_EQ(part->Body, whole->Body.substr(188, 188));
  RawConn r2(web);
  // Sends the server's own date back, so the file counts as unchanged and no body is needed.
  r2.Send("GET /api/captures/download?file=" + esc(file) +
          " HTTP/1.1\r\nHost: t\r\nIf-Modified-Since: " + whole->Header["last-modified"] +
          "\r\n\r\n");
  auto notModified = r2.Read();
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->Status, 304);

  // Nothing outside the capture directory is ever served.
  std::ofstream(dir + "/secret.ts") << "secret";
  // The names climb out of the directory, are absolute, carry a directory prefix, swap .ts for
  // .json, or are empty. They are already escaped and go into the address as they are. secret.ts
  // really exists, so its 404 is a refusal and not just a missing file.
  const std::vector<std::string> refusedNames = {
      "..%2Fsecret.ts", "%2Fetc%2Fpasswd", "caps%2F" + esc(file),
      esc(file.substr(0, file.size() - 3) + ".json"), ""};
  for (const std::string& bad : refusedNames) {
    auto refused = testing::Get(web, "/api/captures/download?file=" + bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 404) << bad;
  }

  RawConn del(web);
  // Without a file name nothing is deleted; the next request still finds the capture.
  del.Send("DELETE /api/captures HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  auto noFile = del.Read();
  ASSERT_TRUE(noFile);
  EXPECT_EQ(noFile->Status, 404);
  RawConn del2(web);
  del2.Send("DELETE /api/captures?file=" + esc(file) +
            " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  auto deleted = del2.Read();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Status, 200);
  EXPECT_EQ(deleted->Body, "");
  EXPECT_FALSE(fs::exists(dir + "/caps/" + file));
  auto gone = testing::Get(web, "/api/captures/download?file=" + esc(file));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Status, 404);
}

// A 15 Mbit/s stream (more than a fixed 4 MiB ring holds for the seconds DEGRADED waits): the
// capture still begins with clean data from before the first error, a few seconds of it.
TEST_F(MediaE2E, CaptureOfA15MbitStreamHoldsTheLeadInBeforeTheFirstError) {
  // Bytes per second: 15,000,000 / 8 = 1,875,000.
  const double kRate = 15e6 / 8;
  // The small test picture needs far less than 15 Mbit/s; muxrate fills the rest with null packets
  // to hold the rate constant. Four seconds come to about 7.5 MB, and the check below asks for at
  // least 6.56 MB.
  static const std::string ts =
      mediatool::FFmpegOutput({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=4", "-c:v",
                               "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                               "-muxrate", "15000000", "-f", "mpegts", "pipe:1"});
  ASSERT_GT(static_cast<double>(ts.size()), 3.5 * kRate);
  // Replaces the sender from SetUp() before the agent starts, so the agent measures this stream's
  // rate only.
  sender = std::make_unique<testing::PacedSender>(ts, 4, udp);
  // 4 MiB is about 2.2 s of this stream.
  url += "?rcvbuf=4194304";
  start({"-capture", dir + "/caps", "-capture-postroll", "1s"});
  // Clean for a while, so that the ring knows the rate and holds seconds of clean data.
  std::this_thread::sleep_for(6s);
  sender->Spoil = true;
  std::string file;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        // The directory may not exist yet; ec turns that into an empty loop and the wait goes on.
        // Only .ts names count, so other files beside the capture are not picked up.
        for (auto& e : fs::directory_iterator(dir + "/caps", ec)) {
          if (e.path().extension() == ".ts") file = e.path().string();
        }
        return !file.empty();
      },
      90s))
      << agent->Stderr();
  sender->Spoil = false;
  std::string body = testing::ReadFile(file);
  ASSERT_GT(body.size(), 188u);
  // Counts packets up to the first spoilt one. The final check needs more than 1.5 x 1,875,000 =
  // 2,812,500 bytes, which is 14,961 packets or more.
  size_t clean = 0;
  for (size_t o = 0; o + 188 <= body.size(); o += 188) {
    ASSERT_EQ(static_cast<uint8_t>(body[o]), 0x47) << o;
    // The top bit of a packet's second byte is the transport error indicator.
    if ((static_cast<uint8_t>(body[o + 1]) & 0x80) != 0) break;
    ++clean;
  }
  // The lead-in is 3 s; at least half of it is asked for.
  EXPECT_GT(static_cast<double>(clean * 188), 1.5 * kRate)
      << "clean bytes before the first spoilt packet: " << clean * 188 << " of " << body.size();
}

}  // namespace
}  // namespace sw
