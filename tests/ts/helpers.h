// Shared pieces of the analyzer tests.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "base/time.h"
#include "support/ts_builder.h"
#include "ts/analyzer.h"

namespace sw::ts::test {

using sw::testing::Bytes;
using sw::testing::TSWriter;

// A fixed start keeps every test time independent of the wall clock.
inline const Time kT0 = Time::FromUnix(1'700'000'000);
// Scales milliseconds to nanoseconds, so At(0.5) is kT0 plus 500,000 ns; the cast drops anything
// below one.
inline Time At(double ms) { return kT0 + Duration(static_cast<int64_t>(ms * 1e6)); }

constexpr uint16_t kPMTPID = 0x1000;
constexpr uint16_t kVideoPID = 0x100;
constexpr uint16_t kAudioPID = 0x101;
constexpr uint16_t kSCTEPID = 0x102;

// Announces program 1 on kPMTPID, the number BasicPMT carries; the two must agree for the PMT to
// be accepted.
inline Bytes BasicPAT(uint8_t version = 0) {
  return sw::testing::PATSection(1, version, {{1, kPMTPID}});
}
inline Bytes BasicPMT(uint8_t version = 0, bool withSCTE = false) {
  // The video PID also carries the PCR, as the third argument below says.
  std::vector<sw::testing::PMTEntrySpec> s = {{0x1B, kVideoPID, {}}, {0x0F, kAudioPID, {}}};
  if (withSCTE) s.push_back({0x86, kSCTEPID, {}});
  return sw::testing::PMTSection(1, version, kVideoPID, s);
}

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime, which replaces malloc's own statistics.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Heap bytes in use by the whole test program.
inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Linear search; the pointer refers into the snapshot's list, so keep that alive while using it.
// Null means the PID has no entry.
inline const PIDStats* FindPID(const Stats& s, uint16_t pid) {
  for (const auto& p : s.PIDs) {
    if (p.PID == pid) return &p;
  }
  return nullptr;
}

}  // namespace sw::ts::test
