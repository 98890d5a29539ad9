// Real transport streams made by ffmpeg, compared with what ffprobe says about them, and the same
// streams with injected faults whose counters are known exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "support/process.h"
#include "support/ts_builder.h"
#include "ts/analyzer.h"

namespace sw::ts {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// One encoded stream cut into packets. packets and ms run in parallel, entry for entry, so an edit
// that adds or removes a packet must do the same to its time.
struct Clip {
  std::vector<Bytes> packets;
  // Packets between two PCRs share the time of the earlier one, and those before the first PCR
  // have time 0.
  std::vector<double> ms;  // arrival time of each packet, from the stream's own PCR
  Json probe;              // ffprobe's view of the video stream
};

// A temporary directory for the clips, removed when the test program ends.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sw-ts-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string of our own.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which matters inside a
    // destructor.
    fs::remove_all(path, ec);
  }
};

fs::path WorkDir() {
  // Created on first use and shared by all clips. Being static, it outlives the individual tests
  // and is removed at program exit.
  static const TempDir dir;
  return dir.path;
}

// Runs a command for up to 240 s. A non-zero result records a test failure with the command's
// error output and returns false; out is filled in either case.
bool Run(std::vector<std::string> argv, std::string* out = nullptr) {
  sw::testing::Process p(std::move(argv));
  const int rc = p.Wait(240 * kSecond);
  if (out != nullptr) *out = p.Stdout();
  if (rc != 0) ADD_FAILURE() << p.Stderr();
  return rc == 0;
}

// Encodes a clip, asks ffprobe about it and splits the file into timed packets. Missing tools give
// an empty result quietly, so a caller can skip, whereas a failing command has already been
// recorded as a failure by Run.
std::optional<Clip> Make(const std::string& name, std::vector<std::string> encode) {
  if (!sw::testing::HaveProgram("ffmpeg") || !sw::testing::HaveProgram("ffprobe")) {
    return std::nullopt;
  }
  const std::string path = (WorkDir() / name).string();
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), encode.begin(), encode.end());
  // The format and path come last because ffmpeg applies output options to the file name that
  // follows them.
  argv.insert(argv.end(), {"-f", "mpegts", path});
  if (!Run(argv)) return std::nullopt;
  std::string out;
  if (!Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
            "stream=width,height,profile,level,r_frame_rate", "-of", "json", path},
           &out)) {
    return std::nullopt;
  }
  auto probe = ParseJson(out);
  if (!probe.ok()) return std::nullopt;
  Clip c;
  c.probe = (*probe)["streams"][0];
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::optional<uint64_t> first;
  double now = 0;
  // Bytes at the end that do not fill a whole packet are left out.
  for (size_t off = 0; off + 188 <= all.size(); off += 188) {
    Bytes p(all.begin() + static_cast<ptrdiff_t>(off),
            all.begin() + static_cast<ptrdiff_t>(off + 188));
    auto h = ParsePacket(p);
    if (h && h->HasPCR) {
      if (!first) first = h->PCR;
      // The PCR runs at 27 MHz, which is 27000 ticks per millisecond. A PCR 2,700,000 ticks after
      // the first one puts the packet at 100 ms.
      now = static_cast<double>(h->PCR - *first) / 27000.0;
    }
    c.packets.push_back(std::move(p));
    c.ms.push_back(now);
  }
  return c;
}

const std::optional<Clip>& H264() {
  // Encoded once and shared by the tests, which therefore edit copies. An empty result is kept as
  // well, so a failed encode is not tried again. The 2.5 s length has to cover the gaps cut below,
  // the latest of which ends at 1700 ms.
  static const auto c = Make(
      "h264.ts", {"-f",       "lavfi",     "-i",         "testsrc2=size=1920x1080:rate=30000/1001",
                  "-f",       "lavfi",     "-i",         "sine=frequency=1000:sample_rate=48000",
                  "-t",       "2.5",       "-c:v",       "libx264",
                  "-preset",  "superfast", "-profile:v", "high",
                  "-pix_fmt", "yuv420p",   "-c:a",       "aac",
                  "-b:a",     "96k"});
  return c;
}

const std::optional<Clip>& HEVC() {
  // Three frames are enough to carry the parameter sets that the comparison reads, and they keep
  // the 4K encode short.
  static const auto c =
      Make("hevc.ts", {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25", "-frames:v", "3",
                       "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                       "-profile:v", "main10", "-pix_fmt", "yuv420p10le"});
  return c;
}

// Feeds packets as 7-packet datagrams timed by the stream's PCR, with a snapshot every 500 ms.
Stats Analyze(const Clip& c, const std::vector<Bytes>& packets, const std::vector<double>& ms,
              const Bytes& foreign = {}) {
  (void)c;
  // A new analyzer for each call starts the counters at zero, so results from different variants
  // can be compared directly.
  Analyzer a;
  a.SetRateWindow(kSecond);
  const Time t0 = Time::FromUnix(1'700'000'000);
  // Turns milliseconds into nanoseconds on a fixed start time: 1.5 ms becomes 1,500,000 ns. No
  // real clock is involved, so timing errors depend on the stream alone.
  auto at = [&](double m) { return t0 + Duration(static_cast<int64_t>(m * 1e6)); };
  double nextSnap = 500;
  for (size_t i = 0; i < packets.size(); i += 7) {
    // The foreign bytes go before every datagram except the first, so the stream opens on a packet
    // boundary and the number of intrusions is one less than the number of datagrams.
    Bytes d = i == 0 ? Bytes{} : foreign;
    for (size_t k = i; k < std::min(i + 7, packets.size()); ++k) {
      d.insert(d.end(), packets[k].begin(), packets[k].end());
    }
    // The whole datagram arrives at the time of its first packet, as it would from a network.
    a.Feed(std::span<const uint8_t>(d), at(ms[i]));
    if (ms[i] >= nextSnap) {
      a.Snapshot(at(ms[i]));
      // Advances one step per datagram, so after a long jump in time the following datagrams each
      // take a snapshot until the schedule has caught up.
      nextSnap += 500;
    }
  }
  return a.Snapshot(at(ms.back()));
}

// The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x00 give 0x0100; the mask
// removes the three flag bits above it.
uint16_t PIDOf(const Bytes& p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

TEST(FFmpegStream, H264MatchesFFprobeAndIsClean) {
  const auto& c = H264();
  if (!c) GTEST_SKIP() << "ffmpeg/ffprobe not available";
  Stats s = Analyze(*c, c->packets, c->ms);
  ASSERT_EQ(s.Programs.size(), 1u);
  const auto& prog = s.Programs.items->at(0);
  ASSERT_EQ(prog.Streams.size(), 2u);
  EXPECT_EQ(prog.Streams.items->at(0).StreamType, 0x1B);
  EXPECT_EQ(prog.Streams.items->at(0).TypeName, "H.264/AVC");
  EXPECT_EQ(prog.Streams.items->at(1).TypeName, "AAC (ADTS)");
  EXPECT_TRUE(prog.Streams.items->at(1).Audio);
  EXPECT_EQ(prog.PCRPID, prog.Streams.items->at(0).PID);

  ASSERT_EQ(s.Video.size(), 1u);
  const VideoInfo& v = s.Video.items->at(0);
  EXPECT_EQ(v.Codec, "H.264");
  EXPECT_EQ(v.Width, c->probe["width"].get<int>());
  EXPECT_EQ(v.Height, c->probe["height"].get<int>());
  EXPECT_EQ(v.Profile, c->probe["profile"].get<std::string>());
  const int level = c->probe["level"].get<int>();
  // For H.264 ffprobe reports the level times ten, so 40 has to read "4.0".
  EXPECT_EQ(v.Level, std::to_string(level / 10) + "." + std::to_string(level % 10));
  EXPECT_NEAR(v.FPS, 30000.0 / 1001, 0.01);
  EXPECT_EQ(c->probe["r_frame_rate"], "30000/1001");

  ASSERT_EQ(s.PCR.size(), 1u);
  EXPECT_GT(s.PCR.items->at(0).IntervalMs, 0);
  EXPECT_LE(s.PCR.items->at(0).IntervalMs, 100);
  EXPECT_EQ(s.TR.PCRError, 0u);
  EXPECT_EQ(s.TR.ContinuityCountError, 0u);
  EXPECT_EQ(s.SyncLosses, 0u);
  EXPECT_EQ(s.TEICount, 0u);
  EXPECT_EQ(s.TR.PATError, 0u);
  EXPECT_EQ(s.TR.PMTError, 0u);
  EXPECT_EQ(s.TR.CRCError, 0u);
  EXPECT_EQ(s.TotalPackets, c->packets.size());
  EXPECT_GT(s.LastPTSMs, 0);
  EXPECT_EQ(s.AudioStreams().size(), 1u);
}

// The same stream recorded with a 4-byte timecode before each packet (192 bytes) or 16 parity
// bytes after it (204 bytes) is analysed exactly like the plain one.
TEST(FFmpegStream, TimecodeAndParityPacketsMatchThePlainStream) {
  const auto& c = H264();
  if (!c) GTEST_SKIP() << "ffmpeg/ffprobe not available";
  const Stats plain = Analyze(*c, c->packets, c->ms);
  for (size_t stride : {192u, 204u}) {
    SCOPED_TRACE(stride);
    std::vector<Bytes> packets;
    for (const auto& p : c->packets) packets.push_back(sw::testing::Restride(p, stride));
    // Restriding keeps one entry per packet, so the original times still line up.
    const Stats s = Analyze(*c, packets, c->ms);
    EXPECT_EQ(s.PacketSize, static_cast<int>(stride));
    EXPECT_EQ(s.TotalPackets, plain.TotalPackets);
    // The additional bytes must be taken as part of each packet; treated as stray data they would
    // show up here as sync losses.
    EXPECT_EQ(s.SyncLosses, 0u);
    EXPECT_EQ(s.TR.ContinuityCountError, 0u);
    EXPECT_EQ(s.TR.PCRError, 0u);
    EXPECT_EQ(s.PIDs.size(), plain.PIDs.size());
    ASSERT_EQ(s.Video.size(), 1u);
    EXPECT_EQ(s.Video.items->at(0).Width, plain.Video.items->at(0).Width);
    EXPECT_EQ(s.Video.items->at(0).Height, plain.Video.items->at(0).Height);
    EXPECT_EQ(s.LastPTSMs, plain.LastPTSMs);
  }
}

TEST(FFmpegStream, InjectedFaultsGiveExactCounters) {
  const auto& c = H264();
  if (!c) GTEST_SKIP() << "ffmpeg/ffprobe not available";
  // The unedited stream supplies the PIDs to damage and the baseline for the PCR count in the last
  // case.
  const Stats clean = Analyze(*c, c->packets, c->ms);
  const uint16_t video = clean.Programs.items->at(0).Streams.items->at(0).PID;
  const uint16_t audio = clean.Programs.items->at(0).Streams.items->at(1).PID;
  const size_t n = c->packets.size();

  // Indexes of payload packets of a PID without PUSI or PCR, from the middle of the clip.
  auto plain = [&](uint16_t pid, size_t from) {
    std::vector<size_t> out;
    for (size_t i = from; i < n; ++i) {
      auto h = ParsePacket(c->packets[i]);
      // Packets without payload do not advance the continuity counter, so removing one would go
      // unnoticed. Those with PUSI or a PCR are left out so that an edit does not also disturb
      // unit starts or timing.
      if (h && h->PID == pid && h->HasPayload && !h->PUSI && !h->HasPCR) out.push_back(i);
    }
    return out;
  };
  const auto mid = plain(video, n / 2);
  // The cases below index up to mid[100] and also take the last 50 entries, which must not overlap
  // the ones near the start.
  ASSERT_GT(mid.size(), 200u);

  struct Variant {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<double> ms;
  };
  // Applies an edit to fresh copies of the packets and times, so the cases do not affect each
  // other or the shared clip.
  auto variant = [&](const char* name, auto edit) {
    Variant v{name, c->packets, c->ms};
    edit(v.packets, v.ms);
    return v;
  };
  auto erase = [](std::vector<Bytes>& p, std::vector<double>& ms, size_t i) {
    // Packet and time go together, since Analyze reads both by the same index.
    p.erase(p.begin() + static_cast<ptrdiff_t>(i));
    ms.erase(ms.begin() + static_cast<ptrdiff_t>(i));
  };
  auto dup = [](std::vector<Bytes>& p, std::vector<double>& ms, size_t i) {
    // The copy takes the arrival time of its original and sits directly beside it, so the two
    // carry the same continuity counter with nothing between them.
    p.insert(p.begin() + static_cast<ptrdiff_t>(i), p[i]);
    ms.insert(ms.begin() + static_cast<ptrdiff_t>(i), ms[i]);
  };

  {  // One dropped packet, then three consecutive ones of the same PID elsewhere.
    Variant v = variant("drops", [&](auto& p, auto& ms) {
      // Removal goes from the highest index to the lowest, because each erase shifts everything
      // after it and would make later indexes wrong.
      erase(p, ms, mid[100]);
      erase(p, ms, mid[10] + 2);
      erase(p, ms, mid[10] + 1);
      erase(p, ms, mid[10]);
    });
    // mid[10..12] must be consecutive packets of the PID for the second drop to be one gap.
    ASSERT_EQ(mid[12] - mid[10], 2u);
    Stats s = Analyze(*c, v.packets, v.ms);
    // Each gap is one error whatever its length: one packet is missing in the first and three in
    // the second, which gives two errors and four lost.
    EXPECT_EQ(s.CCErrors, 2u);
    EXPECT_EQ(s.LostEstimate, 4u);
    EXPECT_EQ(s.PSICCErrors, 0u);
  }
  {  // Duplicated once: legal. Twice: one error, 15 estimated lost.
    Variant one = variant("dup1", [&](auto& p, auto& ms) { dup(p, ms, mid[50]); });
    Stats once = Analyze(*c, one.packets, one.ms);
    EXPECT_EQ(once.CCErrors, 0u);
    EXPECT_EQ(once.TotalPackets, n + 1);
    Variant twice = variant("dup2", [&](auto& p, auto& ms) {
      dup(p, ms, mid[50]);
      dup(p, ms, mid[50]);
    });
    Stats s = Analyze(*c, twice.packets, twice.ms);
    // The second repeat is no longer a legal duplicate. The next counter value was expected and
    // the old one came, and on a 4-bit counter that is 15 steps ahead.
    EXPECT_EQ(s.CCErrors, 1u);
    EXPECT_EQ(s.LostEstimate, 15u);
  }
  {  // TEI on five separate audio packets: counted, and each hides one counter step.
    const auto aud = plain(audio, n / 4);
    ASSERT_GT(aud.size(), 30u);
    Variant v = variant("tei", [&](auto& p, auto&) {
      // Bit 0x80 of byte 1 is the transport error indicator. Taking every fifth entry keeps
      // undamaged packets between the marked ones; neighbours would merge into one larger gap and
      // give fewer than five errors.
      for (int k = 0; k < 5; ++k) p[aud[k * 5]][1] |= 0x80;
    });
    Stats s = Analyze(*c, v.packets, v.ms);
    EXPECT_EQ(s.TEICount, 5u);
    EXPECT_EQ(s.TR.TransportError, 5u);
    EXPECT_EQ(s.CCErrors, 5u);
    EXPECT_EQ(s.LostEstimate, 5u);
  }
  {  // Scrambling bits on 50 video packets: the video PID is flagged, CAT_error once.
    Variant v = variant("scrambled", [&](auto& p, auto&) {
      // Bit 0x80 of byte 3 is the upper scrambling control bit. The counter in the low half of
      // that byte is untouched, which is why no continuity error is expected.
      for (size_t i = mid.size() - 50; i < mid.size(); ++i) p[mid[i]][3] |= 0x80;
    });
    Stats s = Analyze(*c, v.packets, v.ms);
    EXPECT_EQ(s.ScrambledPIDs, 1);
    EXPECT_EQ(s.TR.CATError, 1u);
    // The pair tells video from audio: only the video PID was altered.
    EXPECT_EQ(s.ScrambledES(), std::make_pair(true, false));
    EXPECT_EQ(s.CCErrors, 0u);
  }
  {  // 12 foreign bytes before every 7th packet.
    // Cut to a multiple of seven so that every datagram is full and the foreign bytes recur at an
    // even distance. With 1000 packets, 994 would be kept.
    std::vector<Bytes> p(c->packets.begin(),
                         c->packets.begin() + static_cast<ptrdiff_t>(n / 7 * 7));
    std::vector<double> ms(c->ms.begin(), c->ms.begin() + static_cast<ptrdiff_t>(p.size()));
    const Bytes foreign = {0x80, 0x21, 0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    Stats s = Analyze(*c, p, ms, foreign);
    // The first datagram has no foreign bytes, hence the minus one. For 994 packets that makes 141
    // intrusions and 1692 discarded bytes.
    const uint64_t cycles = p.size() / 7 - 1;
    EXPECT_TRUE(s.Encap.Detected);
    EXPECT_EQ(s.Encap.IntruderBytes, 12);
    EXPECT_EQ(s.Encap.PeriodPackets, 7u);
    // The sample is the first four foreign bytes written as hex.
    EXPECT_EQ(s.Encap.SampleHex, "80210001");
    EXPECT_EQ(s.TotalPackets, p.size());
    EXPECT_EQ(s.SyncLosses, cycles);
    EXPECT_EQ(s.BytesDiscarded, 12 * cycles);
    EXPECT_EQ(s.TR.ContinuityCountError, 0u);
  }
  {  // No PAT for a second: one PAT_error, and the PAT PID's counter jump is a PSI error.
    Variant v = variant("pat gap", [&](auto& p, auto& ms) {
      // Walking backwards means an erase moves only packets that were already examined. The
      // test-then-decrement form also ends correctly with an unsigned index.
      for (size_t i = p.size(); i-- > 0;) {
        if (PIDOf(p[i]) == 0 && ms[i] > 700 && ms[i] < 1700) erase(p, ms, i);
      }
    });
    Stats s = Analyze(*c, v.packets, v.ms);
    EXPECT_EQ(s.TR.PATError, 1u);
    // The jump is visible only while the number of removed PAT packets is not a multiple of 16,
    // where the 4-bit counter would wrap to the expected value.
    EXPECT_EQ(s.PSICCErrors, 1u);
    EXPECT_EQ(s.CCErrors, 0u);
    EXPECT_EQ(s.TR.PMTError, 0u);
  }
  {  // No PCR for 200 ms: one PCR_error and one repetition error, no discontinuity.
    Variant v = variant("pcr gap", [&](auto& p, auto& ms) {
      for (size_t i = 0; i < p.size(); ++i) {
        auto h = ParsePacket(p[i]);
        // Clears the PCR flag in the adaptation field and keeps the packet, so only the clock
        // reference disappears and continuity stays intact. The arrival times were computed
        // beforehand and still advance through the gap.
        if (h && h->HasPCR && ms[i] > 1000 && ms[i] <= 1200) p[i][5] &= 0xEF;
      }
    });
    // The expected counts come straight from the PCR values left in the stream.
    uint64_t err = 0, rep = 0;
    std::optional<uint64_t> last;
    for (const auto& p : v.packets) {
      auto h = ParsePacket(p);
      if (!h || !h->HasPCR) continue;
      if (last) {
        const double gap = static_cast<double>(h->PCR - *last) / 27000.0;
        // A gap over 100 ms counts in both totals, one between 40 and 100 ms only as repetition:
        // 220 ms adds to both, 50 ms just to rep.
        if (gap > 100) ++err;
        if (gap > 40) ++rep;
      }
      last = h->PCR;
    }
    // Guards against an edit that removed too little, in which case equal zero counts would prove
    // nothing.
    ASSERT_GE(err, 1u);
    Stats s = Analyze(*c, v.packets, v.ms);
    EXPECT_EQ(s.TR.PCRError, err);
    EXPECT_EQ(s.TR.PCRRepetitionError, rep);
    EXPECT_EQ(s.TR.PCRDiscontinuity, 0u);
    EXPECT_LT(s.PCR.items->at(0).Count, clean.PCR.items->at(0).Count);
  }
}

TEST(FFmpegStream, HEVCMain10MatchesFFprobe) {
  if (!sw::testing::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  // An ffmpeg build may lack this encoder. That has to be found out before HEVC() runs, since a
  // failed encode is recorded as a test failure and not as a skip.
  sw::testing::Process enc({"ffmpeg", "-hide_banner", "-encoders"});
  enc.Wait(30 * kSecond);
  if (enc.Stdout().find("libx265") == std::string::npos) GTEST_SKIP() << "no libx265";
  const auto& c = HEVC();
  ASSERT_TRUE(c.has_value());
  Stats s = Analyze(*c, c->packets, c->ms);
  ASSERT_EQ(s.Video.size(), 1u);
  const VideoInfo& v = s.Video.items->at(0);
  EXPECT_EQ(s.Programs.items->at(0).Streams.items->at(0).TypeName, "H.265/HEVC");
  EXPECT_EQ(v.Codec, "H.265");
  EXPECT_EQ(v.Width, c->probe["width"].get<int>());
  EXPECT_EQ(v.Height, c->probe["height"].get<int>());
  EXPECT_EQ(v.Width, 3840);
  EXPECT_EQ(v.Profile, c->probe["profile"].get<std::string>());
  // For HEVC ffprobe reports the level times thirty, so dividing by three leaves tenths: 150
  // becomes 50 and reads "5.0".
  const int l = c->probe["level"].get<int>() / 3;
  EXPECT_EQ(v.Level, std::to_string(l / 10) + "." + std::to_string(l % 10));
  EXPECT_EQ(v.FPS, 0);
  EXPECT_EQ(s.TR.ContinuityCountError, 0u);
}

}  // namespace
}  // namespace sw::ts
