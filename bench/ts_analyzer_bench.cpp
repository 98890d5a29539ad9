// Analyzer throughput on a realistic single-program stream, against the floor of checking only
// sync bytes and continuity counters over the same buffer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "ts/analyzer.h"
#include "ts/crc.h"

namespace {

using sw::Duration;
using sw::Time;

// At 20 Mbit/s, 64 MiB is about 26.8 s of stream time.
constexpr size_t kStreamBytes = 64u << 20;
constexpr double kBitrate = 20e6;  // bit/s of TS
constexpr uint16_t kPMT = 0x1000, kVideo = 0x100, kAudio = 0x101;

// Builds a transport stream by appending 188-byte packets to `out`, with one continuity counter
// per PID (13 bits, hence 8192 entries). Callers that write packets outside these methods must
// still go through packet(), or the counters go wrong.
struct Gen {
  std::vector<uint8_t> out;
  std::array<uint8_t, 8192> cc{};

  // Appends one packet with its header filled in and the rest set to 0xFF, and returns a pointer
  // to it. The next call may reallocate `out`, so finish writing through the pointer before asking
  // for another packet.
  uint8_t* packet(uint16_t pid, bool pusi, bool payload = true) {
    out.resize(out.size() + 188);
    uint8_t* p = out.data() + out.size() - 188;
    std::memset(p, 0xFF, 188);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((payload ? 0x10 : 0) | cc[pid]);
    // The counter moves only on packets with payload and wraps from 15 to 0.
    if (payload) cc[pid] = (cc[pid] + 1) & 15;
    return p;
  }
  // Takes the section by value because it patches the length and appends the CRC. The result must
  // fit in one packet: 188 bytes less the 4-byte header and the pointer byte leaves 183.
  void section(uint16_t pid, std::vector<uint8_t> s) {
    // The length counts what follows the third byte, including the CRC. The 12-byte PAT gets 12 +
    // 1 = 13 and ends up 16 bytes long. It has to be written before the CRC is computed, since the
    // CRC covers it.
    s[1] = static_cast<uint8_t>(0xB0 | ((s.size() + 1) >> 8));  // +4 CRC -3 header
    s[2] = static_cast<uint8_t>(s.size() + 1);
    const uint32_t c = sw::ts::crc32MPEG2(s);
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(c >> (8 * i)));
    uint8_t* p = packet(pid, true);
    // A pointer field of zero: the section starts at the very next byte.
    p[4] = 0;
    std::memcpy(p + 5, s.data(), s.size());
  }
  // A PES packet spread over `n` TS packets; the first may carry a PCR.
  void pes(uint16_t pid, uint8_t sid, uint64_t pts, int n, const std::vector<uint8_t>& head,
           bool pcr, uint64_t pcrVal) {
    for (int i = 0; i < n; ++i) {
      uint8_t* p = packet(pid, i == 0);
      int off = 4;
      // The adaptation field is one length byte plus 7 bytes (flags and a 6-byte PCR), so the
      // payload moves from offset 4 to 12.
      if (i == 0 && pcr) {
        p[3] |= 0x20;
        p[4] = 7;
        p[5] = 0x10;
        // A PCR counts 27 MHz ticks, stored as a 90 kHz base and a remainder below 300. A value of
        // 810,100 becomes base 2700 and extension 100. The 0x7E below sets the six reserved bits
        // between the two.
        const uint64_t base = pcrVal / 300, ext = pcrVal % 300;
        p[6] = static_cast<uint8_t>(base >> 25);
        p[7] = static_cast<uint8_t>(base >> 17);
        p[8] = static_cast<uint8_t>(base >> 9);
        p[9] = static_cast<uint8_t>(base >> 1);
        p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
        p[11] = static_cast<uint8_t>(ext);
        off = 12;
      }
      if (i == 0) {
        // A PES header with only a PTS, whose 33 bits are spread over five bytes with a marker bit
        // closing each group. A PTS of 9000 is written as 21 00 01 46 51.
        const uint8_t h[14] = {0,
                               0,
                               1,
                               sid,
                               0,
                               0,
                               0x80,
                               0x80,
                               5,
                               static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                               static_cast<uint8_t>(pts >> 22),
                               static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
                               static_cast<uint8_t>(pts >> 7),
                               static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
        std::memcpy(p + off, h, sizeof h);
        off += sizeof h;
        // Copies as much of `head` as the packet can hold: 162 bytes after a PCR and the PES
        // header, 170 without the PCR. The rest of the packet keeps its 0xFF fill.
        const size_t n2 = std::min(head.size(), static_cast<size_t>(188 - off));
        std::memcpy(p + off, head.data(), n2);
      } else {
        std::memset(p + off, 0x55, 188 - off);
      }
    }
  }
};

// Built on the first call and kept for the process, so both benchmarks read identical bytes. They
// call it before their timed loops, which keeps the generation out of the results.
const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> s = [] {
    Gen g;
    // The loop tests the size only between passes, and one pass can add up to six packets, so the
    // reserve leaves room to overshoot without reallocating.
    g.out.reserve(kStreamBytes + 188 * 64);
    // 1080p High SPS in every video access unit's first packet.
    const std::vector<uint8_t> sps = {0,    0,    0,    1,    0x67, 0x64, 0x00, 0x28, 0xAC,
                                      0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84, 0x00, 0x00,
                                      0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xF0, 0x3C,
                                      0x60, 0xC6, 0x58, 0,    0,    0,    1,    0x68};
    const std::vector<uint8_t> pat = {0x00, 0, 0, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00};
    const std::vector<uint8_t> pmt = {0x02, 0,    0,    0,    1,    0xC1, 0,    0,
                                      0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0,
                                      0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00};
    // DVB service information, so the SI checks and the service names run too: SDT every
    // 500 ms, EIT present/following every second, NIT every 5 s, TDT every 20 s.
    const std::vector<uint8_t> sdt = {
        0x42, 0,    0, 0,   1,   0xC1, 0,   0, 0,   1,   0xFF, 0,   1,   0xFC, 0x80, 18,  0x48,
        16,   0x01, 4, 'P', 'r', 'o',  'v', 9, 'C', 'a', 'n',  'a', 'l', ' ',  'U',  'n', 'o'};
    const std::vector<uint8_t> nit = {0x40, 0, 0, 0, 1, 0xC1, 0, 0, 0xF0, 0, 0xF0, 0};
    const std::vector<uint8_t> eit = {0x4E, 0, 0, 0, 1, 0xC1, 0, 1, 0, 1, 0, 1, 1, 0x4E};
    // About 13,298 packets per second. Stream time is the packet index divided by this, so every
    // branch must advance `i` by exactly the packets it appended, or the timestamps drift from the
    // bitrate.
    const double pps = kBitrate / (188 * 8);
    double nextPSI = 0, nextPCR = 0, nextVideo = 0, nextAudio = 0;
    uint64_t i = 0, psiCycles = 0;
    while (g.out.size() < kStreamBytes) {
      const double t = static_cast<double>(i) / pps;  // seconds
      if (t >= nextPSI) {
        g.section(0, pat);
        g.section(kPMT, pmt);
        i += 2;
        // psiCycles counts 100 ms steps, so the divisors 5, 10, 50 and 200 give the periods above.
        // Cycle 0 satisfies them all, which puts every table at the start of the stream, ahead of
        // any audio or video.
        if (psiCycles % 5 == 0) {
          g.section(0x11, sdt);
          ++i;
        }
        if (psiCycles % 10 == 0) {
          g.section(0x12, eit);
          ++i;
        }
        if (psiCycles % 50 == 0) {
          g.section(0x10, nit);
          ++i;
        }
        if (psiCycles % 200 == 0) {
          // TDT: a short section, no CRC.
          uint8_t* p = g.packet(0x14, true);
          // Starts with the pointer field, which section() would otherwise add. It is written by
          // hand because section() would also append a CRC.
          const uint8_t tdt[] = {0, 0x70, 0x70, 0x05, 0xE4, 0x6E, 0x12, 0x00, 0x00};
          std::memcpy(p + 4, tdt, sizeof tdt);
          ++i;
        }
        ++psiCycles;
        // Stepping from the previous due time rather than from `t` keeps the average period at 100
        // ms even when a cycle starts late.
        nextPSI += 0.1;
        continue;
      }
      if (i % 20 == 7) {  // about 5 % null packets
        g.packet(0x1FFF, false);
        ++i;
        continue;
      }
      // Each pass emits the first thing that is due, in the order tables, null packet, audio,
      // video. Something held back goes out on a later pass, because its due time has not moved.
      if (t >= nextAudio) {  // AAC frames of 21.3 ms, 2 packets each
        g.pes(kAudio, 0xC0, static_cast<uint64_t>(t * 90000), 2, {}, false, 0);
        nextAudio += 1024.0 / 48000;
        i += 2;
        continue;
      }
      // A PCR is due every 30 ms. It rides on the video access unit when both are due together,
      // and otherwise gets a video packet of its own.
      const bool pcr = t >= nextPCR;
      if (pcr) nextPCR += 0.03;
      if (t >= nextVideo) {
        // The PTS runs 9000 ticks, or 100 ms, ahead of the PCR clock, as a decoder needs time to
        // buffer. Frames come at 29.97 per second.
        g.pes(kVideo, 0xE0, static_cast<uint64_t>(t * 90000) + 9000, 1, sps, pcr,
              static_cast<uint64_t>(t * 27e6));
        nextVideo += 1001.0 / 30000;
      } else if (pcr) {
        g.pes(kVideo, 0xE0, 0, 0, {}, false, 0);
        uint8_t* p = g.packet(kVideo, false);
        p[3] |= 0x20;
        p[4] = 7;
        p[5] = 0x10;
        const uint64_t v = static_cast<uint64_t>(t * 27e6), base = v / 300, ext = v % 300;
        p[6] = static_cast<uint8_t>(base >> 25);
        p[7] = static_cast<uint8_t>(base >> 17);
        p[8] = static_cast<uint8_t>(base >> 9);
        p[9] = static_cast<uint8_t>(base >> 1);
        p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
        p[11] = static_cast<uint8_t>(ext);
      } else {
        // Nothing is due, so plain video payload fills the slot and holds the stream at kBitrate.
        uint8_t* p = g.packet(kVideo, false);
        std::memset(p + 4, 0x55, 184);
      }
      ++i;
    }
    // Cuts the tail to whole groups of seven packets (7 × 188 = 1316). BM_AnalyzerFeed takes fixed
    // 1316-byte spans without checking for a shorter last one.
    g.out.resize(g.out.size() / 1316 * 1316);
    return g.out;
  }();
  return s;
}

// Each iteration feeds the whole stream to a new analyzer, so no state carries over. Snapshots
// every 500 ms of stream time are part of the measured cost.
void BM_AnalyzerFeed(benchmark::State& state) {
  const auto& s = Stream();
  const double pps = kBitrate / (188 * 8);
  const Time t0 = Time::FromUnix(1'700'000'000);
  uint64_t snapshots = 0;
  for (auto _ : state) {
    sw::ts::Analyzer a;
    a.SetRateWindow(5 * sw::kSecond);
    Duration nextSnap = 500 * sw::kMillisecond;
    for (size_t off = 0; off < s.size(); off += 1316) {
      // Arrival time follows the stream's own clock.
      const Duration at(static_cast<int64_t>(static_cast<double>(off / 188) / pps * 1e9));
      a.Feed(std::span<const uint8_t>(s.data() + off, 1316), t0 + at);
      if (at >= nextSnap) {
        benchmark::DoNotOptimize(a.Snapshot(t0 + at));
        nextSnap += 500 * sw::kMillisecond;
        ++snapshots;
      }
    }
    // nextSnap is by now later than the last arrival, so this final snapshot also covers the data
    // fed since the previous one.
    benchmark::DoNotOptimize(a.Snapshot(t0 + nextSnap));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["snapshots/iter"] =
      static_cast<double>(snapshots) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnalyzerFeed)->Unit(benchmark::kMillisecond);

void BM_AnalyzerFloor(benchmark::State& state) {
  const auto& s = Stream();
  for (auto _ : state) {
    // The last counter seen per PID, with -1 for a PID not met yet, so its first packet is not
    // counted as an error.
    std::array<int8_t, 8192> last;
    last.fill(-1);
    uint64_t syncErr = 0, ccErr = 0;
    for (size_t off = 0; off < s.size(); off += 188) {
      const uint8_t* p = s.data() + off;
      if (p[0] != 0x47) ++syncErr;
      const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
      // Packets without payload do not advance the counter, so they are left out of the
      // comparison.
      if ((p[3] & 0x10) == 0) continue;
      const int8_t cc = static_cast<int8_t>(p[3] & 0x0F);
      // The mask handles the wrap: after 15, the expected value is (15 + 1) & 0x0F = 0.
      if (last[pid] >= 0 && cc != ((last[pid] + 1) & 0x0F)) ++ccErr;
      last[pid] = cc;
    }
    benchmark::DoNotOptimize(syncErr);
    // Keeps the compiler from dropping the loop, as the counts are not used otherwise.
    benchmark::DoNotOptimize(ccErr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_AnalyzerFloor)->Unit(benchmark::kMillisecond);

}  // namespace
