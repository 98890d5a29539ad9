// RTP header parsing and sequence tracking on arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "source/rtp/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sw::source::rtp::Tracker tracker;
  auto h = sw::source::rtp::ParseHeader({data, size});
  if (h) {
    if (h->PayloadOffset + h->PayloadSize > size) __builtin_trap();
    tracker.Accept(h->SSRC, h->Seq, h->PayloadType);
  }
  return 0;
}
