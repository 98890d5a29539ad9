// Section (PSI and DVB SI), SCTE-35 and parameter-set parsers over arbitrary bytes.
#include <cstdint>
#include <span>

#include "ts/codec.h"
#include "ts/psi.h"
#include "ts/scte35.h"
#include "ts/si.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sw::ts;
  std::span<const uint8_t> b(data, size);
  (void)parsePAT(b);
  (void)parsePMT(b);
  (void)parseSpliceInfo(b);
  if (auto sdt = parseSDT(b)) {
    for (const auto& svc : sdt->Services) {
      if (svc.Name.size() > 3 * size || svc.Provider.size() > 3 * size) __builtin_trap();
    }
  }
  (void)dvbText(b);
  for (int which = 0; which < kSICount; ++which)
    (void)siTableAllowed(which, size > 0 ? data[0] : 0);
  if (size >= 13) {
    // Skip the CRC check so the body parsers see arbitrary content too.
    SpliceInfo info;
    parseSpliceInsert(info, b.subspan(13), 0);
  }
  (void)parseH264SPS(b);
  (void)parseHEVCSPS(b);
  (void)videoFromES(b, 0x1B);
  (void)videoFromES(b, 0x24);
  SectionAssembler asmb;
  for (size_t off = 0; off < size; off += 184) {
    const size_t n = std::min<size_t>(184, size - off);
    asmb.Feed(b.subspan(off, n), (data[off] & 0x40) != 0, [](std::span<const uint8_t> s) {
      // Every section handed out holds its own declared length.
      if (s.size() < 3 || s.size() != static_cast<size_t>(((s[1] & 0x0F) << 8) | s[2]) + 3) {
        __builtin_trap();
      }
    });
    if (asmb.Buffered() > 4098 + 184) __builtin_trap();
  }
  return 0;
}
