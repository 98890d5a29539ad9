// Feed with arbitrary bytes in arbitrary chunkings, Snapshot in between: no crash, no read out of
// bounds, and the buffers stay bounded.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ts/analyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sw;
  ts::Analyzer a;
  a.SetRateWindow(kSecond);
  if (size > 0 && (data[0] & 1)) a.SetWallclockJitter(false);
  Time at = Time::FromUnix(1'700'000'000);
  size_t off = 0;
  size_t i = 0;
  while (off < size) {
    // Chunk lengths come from the data itself so the fuzzer explores the chunkings too.
    const size_t n = std::min<size_t>(size - off, 1 + data[(i * 7) % size] * 3);
    a.Feed(std::span<const uint8_t>(data + off, n), at);
    off += n;
    at = at + 13 * kMillisecond;
    if (++i % 5 == 0) {
      ts::Stats s = a.Snapshot(at);
      if (s.TotalBytes != s.TotalPackets * 188) abort();
      if (s.PTSSamples.size() > 4096) abort();
    }
    if (i % 17 == 0) a.ResetTimebase();
  }
  a.Snapshot(at + 20 * kSecond);
  return 0;
}
