#include "web/assets.h"

#include <openssl/sha.h>

namespace sw::web::assets {

std::optional<std::string_view> Find(std::string_view name) {
  // A handful of files: a scan is as fast as anything else.
  for (const Entry& e : All()) {
    if (e.Name == name) return std::string_view(e.Begin, size_t(e.End - e.Begin));
  }
  return std::nullopt;
}

std::string ETag(std::string_view content) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (int i = 0; i < 8; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  out += '"';
  return out;
}

}  // namespace sw::web::assets
