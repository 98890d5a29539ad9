// RTP header parsing and sender tracking on arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "source/rtp/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sw::source::rtp::Tracker tracker;
  static std::vector<sw::source::Chunk> out;
  static int64_t ms = 0;
  auto h = sw::source::rtp::ParseHeader({data, size});
  if (h) {
    if (h->PayloadOffset + h->PayloadSize > size) __builtin_trap();
    // Arrivals 500 ms apart, so sender changes after silence are reached too.
    ms += 500;
    sw::source::Chunk c{sw::source::Buffer::Copy({data + h->PayloadOffset, h->PayloadSize}),
                        sw::Time::FromUnixNano(ms * 1'000'000), false};
    tracker.Accept(h->SSRC, h->Seq, h->PayloadType, std::move(c), out);
    for (const auto& o : out) {
      if (o.Data.size() > size) __builtin_trap();
    }
    out.clear();
  }
  return 0;
}
