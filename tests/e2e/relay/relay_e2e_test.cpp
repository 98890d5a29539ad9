// The relay through the binary: a real stream (made by ffmpeg) reaches the agent over UDP and is
// re-emitted to a UDP receiver and, encrypted, to srt-live-transmit listening; both outputs are
// the very bytes the agent received, and ffprobe reads them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "support/ffmpeg.h"
#include "support/net.h"
#include "support/process.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using testing::FreeUDPPort;
using testing::HaveProgram;
using testing::Process;
using testing::WaitUntil;

const std::string kAgent = AGENT_BIN;
constexpr size_t kDgram = 1316;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// A transport stream of a few seconds of test pattern and tone.
std::string makeStream(const fs::path& dir) {
  fs::path out = dir / "in.ts";
  Process ff(testing::FFmpegClip(out.string(), 4));
  EXPECT_EQ(ff.Wait(120 * kSecond), 0) << ff.Stderr();
  std::string ts = readFile(out);
  ts.resize(ts.size() / kDgram * kDgram);
  return ts;
}

// Sends the stream over and over to the agent, one 1316-byte datagram at a time, and keeps the
// order in which datagrams left (as indexes into the stream).
class Sender {
 public:
  Sender(const std::string& ts, int port) : ts_(ts), udp_("127.0.0.1", port) {
    th_ = std::thread([this] {
      size_t n = ts_.size() / kDgram;
      for (size_t i = 0; !stop_; i++) {
        udp_.Send(ts_.substr((i % n) * kDgram, kDgram));
        sent_ = i + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(700));
      }
    });
  }
  ~Sender() {
    stop_ = true;
    th_.join();
  }
  size_t Sent() const { return sent_; }

 private:
  const std::string& ts_;
  testing::UDPSender udp_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread th_;
};

// What the relay output holds is the endlessly repeated input's datagrams, unchanged and in
// order. On a loaded machine a datagram may be lost before the relay (a kernel drop at the
// agent's socket, a full tap: both counted by the agent), so a missing datagram is allowed;
// changed, reordered or mis-cut bytes are not.
void expectSpanOfInput(const std::string& ts, const std::string& out) {
  ASSERT_GE(out.size(), kDgram);
  const size_t n = ts.size() / kDgram;
  size_t start = ts.find(out.substr(0, kDgram));
  ASSERT_NE(start, std::string::npos) << "the output does not start on an input datagram";
  ASSERT_EQ(start % kDgram, 0u) << "the output is not cut on the input's datagrams";
  size_t at = start / kDgram, missing = 0;
  for (size_t off = 0; off < out.size(); off += kDgram) {
    size_t len = std::min(kDgram, out.size() - off);
    size_t skip = 0;
    while (skip < n &&
           std::memcmp(out.data() + off, ts.data() + ((at + skip) % n) * kDgram, len) != 0) {
      skip++;
    }
    ASSERT_LT(skip, n) << "bytes at " << off << " are no datagram of the input";
    missing += skip;
    at += skip + 1;
  }
  EXPECT_LT(missing, out.size() / kDgram / 2) << "most of the input never reached the output";
}

std::string probe(const fs::path& file) {
  Process p({"ffprobe", "-hide_banner", "-loglevel", "error", "-show_entries", "stream=codec_name",
             "-of", "csv=p=0", file.string()});
  p.Wait(60 * kSecond);
  return p.Stdout();
}

TEST(RelayE2E, UDPAndSRTOutputsAreTheBytesTheAgentReceived) {
  for (const char* prog : {"ffmpeg", "ffprobe", "srt-live-transmit"}) {
    if (!HaveProgram(prog)) GTEST_SKIP() << prog << " missing";
  }
  fs::path dir = fs::temp_directory_path() / ("sw-relay-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ts = makeStream(dir);
  ASSERT_GT(ts.size(), 100 * kDgram);

  // The UDP receiver.
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int big = 16 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
  timeval tv{1, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int udpOut = ntohs(a.sin_port);

  // The SRT listener, encrypted, writing what it receives to its standard output.
  const int srtPort = FreeUDPPort();
  const std::string pass = "clave-del-relay-e2e";
  Process srt({"srt-live-transmit", "-q", "-ll:error",
               "srt://:" + std::to_string(srtPort) + "?mode=listener&passphrase=" + pass,
               "file://con"});

  const int in1 = FreeUDPPort(), in2 = FreeUDPPort();
  const std::string url1 = "udp://127.0.0.1:" + std::to_string(in1);
  const std::string url2 = "udp://127.0.0.1:" + std::to_string(in2);
  Json state = {
      {"streams",
       {{{"url", url1},
         {"relay", {{"url", "udp://127.0.0.1:" + std::to_string(udpOut)}, {"enabled", true}}}},
        {{"url", url2},
         {"relay",
          {{"url", "srt://127.0.0.1:" + std::to_string(srtPort)},
           {"enabled", true},
           {"passphrase", pass}}}}}}};
  writeFile(dir / "streams.json", state.dump(2));

  Process agent({kAgent, "-relay", "-o", "json", "-interval", "200ms", "-state",
                 (dir / "streams.json").string(), url1, url2});
  Sender s1(ts, in1), s2(ts, in2);

  // UDP: collect datagrams until a whole pass of the stream arrived.
  std::string udp;
  std::vector<char> buf(65536);
  auto deadline = MonoNow() + 60 * kSecond;
  while (udp.size() < ts.size() + 20 * kDgram && MonoNow() < deadline) {
    ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
    if (n > 0) {
      EXPECT_EQ(static_cast<size_t>(n), kDgram);
      udp.append(buf.data(), static_cast<size_t>(n));
    }
  }
  ::close(rx);
  ASSERT_GE(udp.size(), ts.size()) << agent.Stderr();
  expectSpanOfInput(ts, udp);
  writeFile(dir / "udp-out.ts", udp);
  EXPECT_NE(probe(dir / "udp-out.ts").find("h264"), std::string::npos);

  // SRT: the listener's output is block-buffered; compare what it flushed.
  ASSERT_TRUE(WaitUntil([&] { return srt.Stdout().size() >= ts.size(); }, 60 * kSecond))
      << srt.Stdout().size() << " " << agent.Stderr();
  std::string viaSRT = srt.Stdout();
  expectSpanOfInput(ts, viaSRT);
  writeFile(dir / "srt-out.ts", viaSRT);
  EXPECT_NE(probe(dir / "srt-out.ts").find("h264"), std::string::npos);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30 * kSecond), 0) << agent.Stderr();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sw
