/*
 * Exercises an RTP source wrapped round a UDP source: datagrams reach the inner socket, lose their
 * RTP header and come out of the outer chunk queue as bare payloads. Open, Close, State and the
 * rate window act through the wrapper on the inner source, while Stats joins the inner datagram
 * counts with RTP counters for the followed SSRC. Hand-made packets give exact counts for loss,
 * reordering and foreign senders. Runs with ffmpeg then check real streams and the change to a new
 * SSRC after a restart.
 */
#include "source/rtp/rtp.h"

#include <gtest/gtest.h>

#include "source/udp/udp.h"
#include "support/ffmpeg.h"
#include "support/net.h"
#include "support/process.h"

namespace sw::source::rtp {
namespace {

using sw::testing::FreeUDPPort;
using sw::testing::HaveProgram;
using sw::testing::Process;
using sw::testing::UDPSender;
using sw::testing::WaitUntil;

// Builds the 12-byte fixed RTP header, then the payload. 0x80 is version 2 with no padding,
// extension or contributing sources, and 33 is the payload type for MPEG transport streams.
// Sequence and SSRC go out high byte first, so sequence 500 becomes 0x01 0xF4; the timestamp stays
// zero.
std::vector<uint8_t> packet(uint32_t ssrc, uint16_t seq, std::vector<uint8_t> payload) {
  std::vector<uint8_t> d{0x80,
                         33,
                         static_cast<uint8_t>(seq >> 8),
                         static_cast<uint8_t>(seq),
                         0,
                         0,
                         0,
                         0,
                         static_cast<uint8_t>(ssrc >> 24),
                         static_cast<uint8_t>(ssrc >> 16),
                         static_cast<uint8_t>(ssrc >> 8),
                         static_cast<uint8_t>(ssrc)};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

TEST(RTPSource, DepayloadsFollowsFirstSSRCAndCountsEverything) {
  int port = FreeUDPPort();
  auto inner = std::make_shared<udp::Source>(udp::Options{"127.0.0.1:" + std::to_string(port), 0});
  Source src(inner);
  ASSERT_TRUE(src.Open(Context::Background()).ok());
  src.SetRateWindow(1s);  // reaches the wrapped source
  EXPECT_EQ(src.State().State, ConnState::Connected);
  EXPECT_TRUE(src.State().Detail.starts_with("bound 127.0.0.1:"));

  UDPSender a("127.0.0.1", port);
  UDPSender b("127.0.0.1", port);
  a.Send(packet(0xA, 10, {0x47, 1}));
  // Eleven bytes is one short of the fixed header, so no sequence number or SSRC is taken from it.
  a.Send(std::vector<uint8_t>(11, 0x80));  // too short: dropped, still counted by the meter
  b.Send(packet(0xB, 500, {0x47, 9}));     // second sender: not followed
  a.Send(packet(0xA, 11, {}));             // empty payload: tracked, not forwarded
  a.Send(packet(0xA, 13, {0x47, 3}));
  a.Send(packet(0xA, 12, {0x47, 2}));

  std::vector<std::vector<uint8_t>> got;
  auto q = src.Chunks();
  // Three of the six datagrams yield a chunk, and the last one sent is among them. Once it has
  // been read, the earlier ones have been handled too and the counters below can be compared
  // exactly.
  while (got.size() < 3) {
    auto c = q->RecvFor(Context::Background(), 10s);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->ReceivedAt.IsZero());
    got.emplace_back(c->Data.begin(), c->Data.end());
  }
  // Payloads come out in arrival order, so sequence 13 stays ahead of 12; the source does not hold
  // packets back to sort them.
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x47, 1}, {0x47, 3}, {0x47, 2}}));

  TransportStats st = src.Stats();
  EXPECT_EQ(st.PacketsReceived, 6u);
  ASSERT_TRUE(st.RTP.has_value());
  // The four are sequences 10, 11, 13 and 12 from the first SSRC, including the empty one. The
  // short datagram and the second sender count only in the total of six.
  EXPECT_EQ(st.RTP->PacketsReceived, 4u);
  // The jump from 11 to 13 leaves one packet missing, and the late 12 fills that hole, so it ends
  // as one reordered packet and no loss.
  EXPECT_EQ(st.RTP->Lost, 0u);
  EXPECT_EQ(st.RTP->Reordered, 1u);
  EXPECT_EQ(st.RTP->SSRCsSeen, 2);
  EXPECT_EQ(st.RTP->PayloadType, 33);

  ASSERT_TRUE(src.Close().ok());
  EXPECT_EQ(src.State().Detail, "socket cerrado");
  EXPECT_TRUE(WaitUntil([&] { return q->Closed(); }));
  EXPECT_TRUE(src.Close().ok());
}

TEST(RTPSource, InnerOpenErrorIsReturnedAsIs) {
  int port = FreeUDPPort();
  // Keeps the port bound so that the inner bind below fails. The error must still begin with
  // "udp:", which shows that the wrapper adds no prefix of its own.
  udp::Source holder({"127.0.0.1:" + std::to_string(port), 0});
  ASSERT_TRUE(holder.Open(Context::Background()).ok());
  Source src(std::make_shared<udp::Source>(udp::Options{"127.0.0.1:" + std::to_string(port), 0}));
  auto r = src.Open(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("udp: bind 127.0.0.1:")) << r.error().what();
}

TEST(RTPSource, FfmpegSender) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  int port = FreeUDPPort();
  Context ctx = Context::Background().Child();
  Source src(std::make_shared<udp::Source>(udp::Options{"127.0.0.1:" + std::to_string(port), 0}));
  ASSERT_TRUE(src.Open(ctx).ok());

  // A short clip made here, then relayed as it is: -re paces it like a live feed.
  std::string clip = ::testing::TempDir() + "sw-rtp-" + std::to_string(::getpid()) + ".ts";
  Process gen({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "testsrc=size=160x120:rate=25", "-t", "3", "-c:v", "mpeg2video", "-f", "mpegts",
               "-y", clip});
  ASSERT_EQ(gen.Wait(60s), 0) << gen.Stderr();
  Process tx({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f",
              "rtp_mpegts", "rtp://127.0.0.1:" + std::to_string(port)});

  auto q = src.Chunks();
  size_t tsBytes = 0;
  bool synced = true;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Draining without blocking returns control to WaitUntil, which enforces the 20 s limit
        // even if the sender stops.
        while (auto c = q->TryRecv()) {
          tsBytes += c->Data.size();
          synced = synced && c->Data.size() % 188 == 0 && c->Data[0] == 0x47;
        }
        return tsBytes >= 20 * 188;
      },
      20s))
      << tx.Stderr();
  EXPECT_TRUE(synced);  // the RTP header is gone: every payload starts on a TS packet
  TransportStats st = src.Stats();
  ASSERT_TRUE(st.RTP.has_value());
  EXPECT_EQ(st.RTP->PayloadType, 33);
  EXPECT_EQ(st.RTP->SSRCsSeen, 1);
  EXPECT_GT(st.RTP->PacketsReceived, 0u);
  EXPECT_EQ(st.RTP->Lost, 0u);
  ctx.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return q->Closed(); }));
  std::remove(clip.c_str());
}

// ffmpeg picks a new SSRC every time it starts: a restarted encoder is followed once the old
// SSRC has been silent for the silence limit, and a spoofed packet sent first captures nothing.
TEST(RTPSource, SpoofedFirstPacketAndEncoderRestart) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  int port = FreeUDPPort();
  Source src(std::make_shared<udp::Source>(udp::Options{"127.0.0.1:" + std::to_string(port), 0}),
             300ms);
  ASSERT_TRUE(src.Open(Context::Background()).ok());
  UDPSender spoof("127.0.0.1", port);
  spoof.Send(packet(0x5900F, 4242, {0x47, 0x1f, 0xff, 0x10}));
  // The spoofed packet must have arrived before the encoder starts, otherwise it might not be the
  // first one seen.
  ASSERT_TRUE(WaitUntil([&] { return src.Stats().PacketsReceived == 1; }));

  auto encoder = [&] {
    return std::make_unique<Process>(
        testing::FFmpegTestPattern("rtp://127.0.0.1:" + std::to_string(port), "rtp_mpegts"));
  };
  auto q = src.Chunks();
  bool marked = false;
  // Runs on every poll to keep the queue from filling up. The flag stays set across calls because
  // the mark sits on a single chunk that is consumed here.
  auto drain = [&] {
    while (auto c = q->TryRecv()) marked = marked || c->Discontinuity;
  };
  auto tx = encoder();
  ASSERT_TRUE(WaitUntil(
      [&] {
        drain();
        return src.Stats().RTP->PacketsReceived > 20;
      },
      30s))
      << tx->Stderr();
  // Following the first encoder is a start and not a switch, since nothing from the spoofed SSRC
  // was being followed.
  EXPECT_FALSE(marked);
  tx.reset();  // killed

  uint64_t before = src.Stats().RTP->PacketsReceived;
  tx = encoder();
  ASSERT_TRUE(WaitUntil(
      [&] {
        drain();
        // The new count is measured against the old one, so the RTP packet counter has to carry on
        // across the change of SSRC.
        return marked && src.Stats().RTP->PacketsReceived > before + 20;
      },
      30s))
      << tx->Stderr();
  RTPStats st = *src.Stats().RTP;
  // The spoofed SSRC counts as seen although it was not followed, plus one for each of the two
  // encoder runs.
  EXPECT_EQ(st.SSRCsSeen, 3);
  ASSERT_TRUE(src.Close().ok());
}

}  // namespace
}  // namespace sw::source::rtp
