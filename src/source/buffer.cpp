/*
 * Builds Buffers either by copying bytes into a new block or by adopting a vector; both hand out
 * an aliasing pointer that keeps the whole block alive.
 */
#include "source/buffer.h"

#include <cstring>

namespace sw::source {

Buffer Buffer::Copy(std::span<const uint8_t> data) {
  if (data.empty()) return {};
#if defined(__cpp_lib_smart_ptr_for_overwrite)
  std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(data.size());
#else
  std::shared_ptr<uint8_t[]> block = std::make_shared<uint8_t[]>(data.size());
#endif
  std::memcpy(block.get(), data.data(), data.size());
  const uint8_t* p = block.get();
  return Buffer(std::shared_ptr<const void>(std::move(block), p), p, data.size());
}

Buffer Buffer::FromVector(std::vector<uint8_t> v) {
  if (v.empty()) return {};
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  const uint8_t* p = owner->data();
  size_t n = owner->size();
  return Buffer(std::shared_ptr<const void>(std::move(owner), p), p, n);
}

Buffer Buffer::Slice(size_t off, size_t len) const {
  if (off >= n_) return {};
  // Written as n_ - off because off + len could overflow; on 10 bytes, Slice(8, 5) gives 2.
  len = std::min(len, n_ - off);
  if (len == 0) return {};
  return Buffer(block_, p_ + off, len);
}

}  // namespace sw::source
