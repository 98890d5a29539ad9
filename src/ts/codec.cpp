#include "ts/codec.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace sw::ts {

uint32_t BitReader::Bit() {
  if (pos_ >= data_.size() * 8) {
    ++pos_;
    return 0;
  }
  const uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
  ++pos_;
  return b;
}

uint64_t BitReader::Bits(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
  return v;
}

uint64_t BitReader::UE() {
  int zeros = 0;
  while (!Exhausted() && Bit() == 0) {
    ++zeros;
    if (zeros > 32) return 0;
  }
  if (zeros == 0) return 0;
  return ((uint64_t{1} << zeros) - 1) + Bits(zeros);
}

int64_t BitReader::SE() {
  const uint64_t k = UE();
  if (k & 1) return static_cast<int64_t>((k + 1) / 2);
  return -static_cast<int64_t>(k / 2);
}

namespace {

// Index of the next 00 00 01 at or after from that has at least `after` bytes after it; n when
// none. memchr finds the 01 bytes, so the scan runs at memory speed over ordinary payload.
size_t nextStartCode(const uint8_t* b, size_t n, size_t from, size_t after) {
  size_t i = from;
  while (i + 2 + after < n) {
    const void* one = std::memchr(b + i + 2, 1, n - after - (i + 2));
    if (one == nullptr) return n;
    const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(one) - b);
    if (b[k - 1] == 0 && b[k - 2] == 0) return k - 2;
    i = k - 1;
  }
  return n;
}

}  // namespace

namespace {

// The first NAL unit of the type, as findParamSet; ended tells whether a start code after it was
// seen, that is whether the unit is complete.
std::span<const uint8_t> findUnit(std::span<const uint8_t> b, bool hevc, int nalType, bool& ended) {
  const size_t n = b.size();
  ended = false;
  // A start code is recognised only with its type byte after it.
  for (size_t i = nextStartCode(b.data(), n, 0, 1); i < n;
       i = nextStartCode(b.data(), n, i + 1, 1)) {
    const size_t start = i + 3;
    const int type = hevc ? (b[start] >> 1) & 0x3F : b[start] & 0x1F;
    if (type != nalType) continue;
    // The unit ends just after the next start code, searched from two bytes on; one in the very
    // last bytes counts here even with nothing after it.
    const size_t end = nextStartCode(b.data(), n, start + 2, 0);
    ended = end < n;
    return ended ? b.subspan(start, end + 3 - start) : b.subspan(start);
  }
  return {};
}

}  // namespace

std::span<const uint8_t> findParamSet(std::span<const uint8_t> b, bool hevc, int nalType) {
  bool ended = false;
  return findUnit(b, hevc, nalType, ended);
}

std::vector<uint8_t> unescapeRBSP(std::span<const uint8_t> p) {
  std::vector<uint8_t> out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (i >= 2 && p[i] == 0x03 && p[i - 1] == 0 && p[i - 2] == 0 &&
        (i + 1 == p.size() || p[i + 1] <= 0x03)) {
      continue;
    }
    out.push_back(p[i]);
  }
  return out;
}

namespace {

bool highProfile(uint64_t p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

bool fitsPositive(int64_t v) { return v > 0 && v <= std::numeric_limits<int>::max(); }

}  // namespace

std::optional<VideoInfo> parseH264SPS(std::span<const uint8_t> nal) {
  if (nal.size() <= 4 || (nal[0] & 0x1F) != 7) return std::nullopt;
  const std::vector<uint8_t> rbsp = unescapeRBSP(nal.subspan(1));
  if (rbsp.size() < 4) return std::nullopt;
  const uint8_t profile = rbsp[0];
  const uint8_t level = rbsp[2];
  BitReader r(std::span<const uint8_t>(rbsp).subspan(3));
  r.UE();  // seq_parameter_set_id
  uint64_t chroma = 1;
  if (highProfile(profile)) {
    chroma = r.UE();
    if (chroma == 3) r.Bit();
    r.UE();
    r.UE();
    r.Bit();
    if (r.Bit()) {  // seq_scaling_matrix_present_flag
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (!r.Bit()) continue;
        const int size = i < 6 ? 16 : 64;
        int64_t last = 8;
        int64_t next = 8;
        for (int j = 0; j < size && next != 0; ++j) {
          next = ((last + r.SE()) % 256 + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  r.UE();  // log2_max_frame_num_minus4
  const uint64_t pocType = r.UE();
  if (pocType == 0) {
    r.UE();
  } else if (pocType == 1) {
    r.Bit();
    r.SE();
    r.SE();
    const uint64_t cycle = r.UE();
    // Past the end every value reads 0, so stop there rather than loop on a corrupt count.
    for (uint64_t i = 0; i < cycle && !r.Exhausted(); ++i) r.SE();
  }
  r.UE();  // max_num_ref_frames
  r.Bit();
  const uint64_t wMbs = r.UE();
  const uint64_t hMap = r.UE();
  const uint32_t frameMbsOnly = r.Bit();
  if (!frameMbsOnly) r.Bit();
  r.Bit();
  int64_t width = static_cast<int64_t>(wMbs + 1) * 16;
  int64_t height = static_cast<int64_t>(hMap + 1) * (2 - frameMbsOnly) * 16;
  if (r.Bit()) {  // frame_cropping_flag
    const int64_t left = static_cast<int64_t>(r.UE());
    const int64_t right = static_cast<int64_t>(r.UE());
    const int64_t top = static_cast<int64_t>(r.UE());
    const int64_t bottom = static_cast<int64_t>(r.UE());
    const int64_t cropX = (chroma == 0 || chroma == 3) ? 1 : 2;
    const int64_t cropY = (2 - frameMbsOnly) * (chroma == 1 ? 2 : 1);
    width -= cropX * (left + right);
    height -= cropY * (top + bottom);
  }
  if (!fitsPositive(width) || !fitsPositive(height)) return std::nullopt;
  VideoInfo v;
  v.Codec = "H.264";
  v.Width = static_cast<int>(width);
  v.Height = static_cast<int>(height);
  switch (profile) {
    case 66:
      v.Profile = "Baseline";
      break;
    case 77:
      v.Profile = "Main";
      break;
    case 88:
      v.Profile = "Extended";
      break;
    case 100:
      v.Profile = "High";
      break;
    case 110:
      v.Profile = "High 10";
      break;
    case 122:
      v.Profile = "High 4:2:2";
      break;
    case 244:
      v.Profile = "High 4:4:4";
      break;
    default:
      v.Profile = fmt::format("perfil {}", profile);
  }
  if (level != 0) v.Level = fmt::format("{}.{}", level / 10, level % 10);
  if (r.Bit()) {  // vui_parameters_present_flag
    if (r.Bit() && r.Bits(8) == 255) r.Skip(32);
    if (r.Bit()) r.Bit();
    if (r.Bit()) {
      r.Skip(4);
      if (r.Bit()) r.Skip(24);
    }
    if (r.Bit()) {
      r.UE();
      r.UE();
    }
    if (r.Bit()) {
      const uint64_t units = r.Bits(32);
      const uint64_t scale = r.Bits(32);
      if (units != 0) v.FPS = static_cast<double>(scale) / (2.0 * static_cast<double>(units));
    }
  }
  return v;
}

std::optional<VideoInfo> parseHEVCSPS(std::span<const uint8_t> nal) {
  if (nal.size() <= 3 || ((nal[0] >> 1) & 0x3F) != 33) return std::nullopt;
  const std::vector<uint8_t> rbsp = unescapeRBSP(nal.subspan(2));
  BitReader r(rbsp);
  r.Skip(4);
  const int m = static_cast<int>(r.Bits(3));
  r.Bit();
  r.Skip(3);
  const uint64_t profile = r.Bits(5);
  r.Skip(32 + 48);
  const uint64_t level = r.Bits(8);
  bool profPresent[8] = {};
  bool levelPresent[8] = {};
  for (int i = 0; i < m; ++i) {
    profPresent[i] = r.Bit() != 0;
    levelPresent[i] = r.Bit() != 0;
  }
  if (m > 0) {
    for (int i = m; i < 8; ++i) r.Skip(2);
  }
  for (int i = 0; i < m; ++i) {
    if (profPresent[i]) r.Skip(88);
    if (levelPresent[i]) r.Skip(8);
  }
  r.UE();  // sps_seq_parameter_set_id
  const uint64_t chroma = r.UE();
  if (chroma == 3) r.Bit();
  int64_t width = static_cast<int64_t>(r.UE());
  int64_t height = static_cast<int64_t>(r.UE());
  if (r.Bit()) {  // conformance_window_flag
    const int64_t left = static_cast<int64_t>(r.UE());
    const int64_t right = static_cast<int64_t>(r.UE());
    const int64_t top = static_cast<int64_t>(r.UE());
    const int64_t bottom = static_cast<int64_t>(r.UE());
    int64_t subW = 1;
    int64_t subH = 1;
    if (chroma == 1) {
      subW = 2;
      subH = 2;
    } else if (chroma == 2) {
      subW = 2;
    }
    width -= subW * (left + right);
    height -= subH * (top + bottom);
  }
  if (!fitsPositive(width) || !fitsPositive(height)) return std::nullopt;
  VideoInfo v;
  v.Codec = "H.265";
  v.Width = static_cast<int>(width);
  v.Height = static_cast<int>(height);
  switch (profile) {
    case 1:
      v.Profile = "Main";
      break;
    case 2:
      v.Profile = "Main 10";
      break;
    case 3:
      v.Profile = "Main Still Picture";
      break;
    case 4:
      v.Profile = "Range Extensions";
      break;
    default:
      v.Profile = fmt::format("perfil {}", profile);
  }
  const uint64_t l = level / 3;
  if (l != 0) v.Level = fmt::format("{}.{}", l / 10, l % 10);
  return v;
}

namespace {

// complete: b is all there is, so a unit may end with the bytes.
std::optional<VideoInfo> searchES(std::span<const uint8_t> b, uint8_t streamType, size_t& resume,
                                  bool complete) {
  const bool hevc = streamType == 0x24;
  if (streamType != 0x1B && !hevc) return std::nullopt;
  for (;;) {
    const size_t from = std::min(resume, b.size());
    bool ended = false;
    const auto nal = findUnit(b.subspan(from), hevc, hevc ? 33 : 7, ended);
    if (nal.empty()) {
      // No start code before the last three bytes matched; one there still lacks its type byte.
      resume = b.size() >= 3 ? b.size() - 3 : 0;
      return std::nullopt;
    }
    const size_t at = static_cast<size_t>(nal.data() - b.data()) - 3;
    // A unit whose end has not arrived is never parsed: cut short, it reads as a wrong picture
    // size. The same unit comes first next time, with more of its bytes.
    if (!ended && !complete) {
      resume = at;
      return std::nullopt;
    }
    auto v = hevc ? parseHEVCSPS(nal) : parseH264SPS(nal);
    if (v || !ended || complete) {
      resume = at;
      return v;
    }
    // In growing bytes, a complete unit that does not parse is passed over for the next one.
    resume = static_cast<size_t>(nal.data() - b.data()) + nal.size() - 3;
  }
}

}  // namespace

std::optional<VideoInfo> videoFromES(std::span<const uint8_t> b, uint8_t streamType) {
  size_t resume = 0;
  return searchES(b, streamType, resume, true);
}

std::optional<VideoInfo> videoFromES(std::span<const uint8_t> b, uint8_t streamType,
                                     size_t& resume) {
  return searchES(b, streamType, resume, false);
}

}  // namespace sw::ts
