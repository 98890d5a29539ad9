/*
 * Decodes DVB service information: an SDT section becomes a list of services with readable names,
 * and two lookup functions give the PID and repetition rules by table_id. parseSDT walks the
 * service loop and, inside each entry, the descriptor loop, then hands the raw provider and name
 * bytes to dvbText. dvbText picks a decoding from the first byte and emits UTF-8 through the
 * helpers above it. Nothing here keeps state between calls.
 */
#include "ts/si.h"

namespace sw::ts {

namespace {

// Writes one to three bytes, which covers code points up to 0xFFFF; dvbText passes nothing above
// 0x328. For example, 0x301 becomes 0xCC 0x81.
void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of a valid UTF-8 sequence at b[i], 0 when it is not one.
size_t utf8Len(std::span<const uint8_t> b, size_t i) {
  const uint8_t c = b[i];
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // inside the span.
  if (n == 0 || i + n > b.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string dvbText(std::span<const uint8_t> b) {
  std::string out;
  bool utf8 = false;
  bool latin = false;  // an ISO 8859 table was selected
  // Only a first byte below 0x20 is a selector. Text that starts at 0x20 or above uses the default
  // table and loses no byte.
  if (!b.empty() && b[0] < 0x20) {
    const uint8_t sel = b[0];
    if (sel == 0x10) {
      // The min keeps the offset within the span, since subspan past the end is undefined: a
      // 2-byte string becomes empty.
      b = b.subspan(std::min<size_t>(3, b.size()));  // ISO 8859 part in the next two bytes
    } else if (sel == 0x1F) {
      b = b.subspan(std::min<size_t>(2, b.size()));
    } else {
      b = b.subspan(1);
    }
    utf8 = sel == 0x15;
    latin = !utf8;
  }
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    if (utf8) {
      const size_t n = utf8Len(b, i);
      // Skips just the one bad byte, so decoding picks up again at the next valid sequence.
      if (n == 0) {
        ++i;
        continue;
      }
      if (n > 1 || c >= 0x20) out.append(reinterpret_cast<const char*>(&b[i]), n);
      i += n;
      continue;
    }
    // The default table (ISO/IEC 6937) writes an accent before its letter: the letter comes
    // out followed by the combining accent.
    if (!latin && c >= 0xC1 && c <= 0xCF && i + 1 < b.size() && b[i + 1] >= 0x20 &&
        b[i + 1] < 0x7F) {
      // Indexed by accent byte minus 0xC1. 0xC2 0x65 gives "e" followed by U+0301. The zero
      // entries (0xC9 and 0xCC) have no mark, so only the letter is written.
      static constexpr uint16_t kMarks[] = {0x300, 0x301, 0x302, 0x303, 0x304, 0x306, 0x307, 0x308,
                                            0,     0x30A, 0x327, 0,     0x30B, 0x328, 0x30C};
      out += static_cast<char>(b[i + 1]);
      if (const uint16_t m = kMarks[c - 0xC1]; m != 0) appendUTF8(out, m);
      i += 2;
      continue;
    }
    // Control codes (emphasis on/off, line break) and C1 controls carry no text.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0xA0) {
      // In Latin-1 the byte value is the code point, so 0xE9 is written as U+00E9.
      appendUTF8(out, c);
    }
    ++i;
  }
  return out;
}

std::optional<SDT> parseSDT(std::span<const uint8_t> s) {
  // Header (11 bytes after the 3-byte start) and CRC.
  if (s.size() < 15 || (s[0] != 0x42 && s[0] != 0x46) || (s[5] & 0x01) == 0) return std::nullopt;
  SDT sdt;
  sdt.TableID = s[0];
  sdt.TransportStreamID = static_cast<uint16_t>((s[3] << 8) | s[4]);
  sdt.Version = static_cast<uint8_t>((s[5] >> 1) & 0x1F);
  sdt.Section = s[6];
  sdt.LastSection = s[7];
  sdt.OriginalNetworkID = static_cast<uint16_t>((s[8] << 8) | s[9]);
  // The span's own size bounds the loops, less the 4 CRC bytes; section_length is not read. A
  // 15-byte section therefore yields an SDT with no services.
  const size_t end = s.size() - 4;
  size_t i = 11;
  while (i + 5 <= end) {
    SDTService svc;
    svc.ServiceID = static_cast<uint16_t>((s[i] << 8) | s[i + 1]);
    const size_t loop = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
    // A loop length that runs past the section is clamped here, and the unclamped step at the
    // bottom then ends the outer loop after this service.
    const size_t dEnd = std::min(i + 5 + loop, end);
    for (size_t d = i + 5; d + 2 <= dEnd && d + 2 + s[d + 1] <= dEnd; d += 2 + s[d + 1]) {
      const size_t len = s[d + 1];
      if (s[d] != 0x48 || len < 3) continue;  // service_descriptor
      const auto body = s.subspan(d + 2, len);
      svc.Type = body[0];
      const size_t pl = body[1];
      // The byte after the provider holds the name length and must exist: with pl = 4 the body
      // needs at least 7 bytes. Type is already set when this gives up.
      if (2 + pl >= body.size()) continue;
      svc.Provider = dvbText(body.subspan(2, pl));
      const size_t nl = body[2 + pl];
      if (3 + pl + nl > body.size()) continue;
      svc.Name = dvbText(body.subspan(3 + pl, nl));
    }
    sdt.Services.push_back(std::move(svc));
    i += 5 + loop;
  }
  return sdt;
}

// An index outside the five SI PIDs has no rule, so every table_id passes.
bool siTableAllowed(int which, uint8_t t) {
  if (t == 0x72) return true;  // stuffing table, allowed on every SI PID
  switch (which) {
    case kSINIT:
      return t == 0x40 || t == 0x41;
    case kSISDT:
      return t == 0x42 || t == 0x46 || t == 0x4A;
    case kSIEIT:
      return t >= 0x4E && t <= 0x6F;
    case kSIRST:
      return t == 0x71;
    case kSITDT:
      return t == 0x70 || t == 0x73;
    default:
      return true;
  }
}

// EIT schedule tables (0x50 to 0x6F) fall to the default and so have no maximum.
double siMaxGapMs(uint8_t t) {
  switch (t) {
    case 0x40:
    case 0x41:
    case 0x46:
    case 0x4A:
    case 0x4F:
      return 10000;
    case 0x42:
    case 0x4E:
      return 2000;
    case 0x70:
    case 0x73:
      return 30000;
    default:
      return 0;
  }
}

}  // namespace sw::ts
