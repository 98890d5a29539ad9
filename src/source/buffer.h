// Buffer: shared, immutable bytes. A chunk's data is read by the analyzer, the TS ring and every
// tap without copying; slices share the same block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace sw::source {

class Buffer {
 public:
  Buffer() = default;

  // Copies the bytes into one new block (a single allocation).
  static Buffer Copy(std::span<const uint8_t> data);
  static Buffer Copy(std::string_view data) {
    return Copy(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Takes ownership of the vector without copying its bytes.
  static Buffer FromVector(std::vector<uint8_t> v);

  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const uint8_t* begin() const { return p_; }
  const uint8_t* end() const { return p_ + n_; }
  uint8_t operator[](size_t i) const { return p_[i]; }
  std::span<const uint8_t> span() const { return {p_, n_}; }
  operator std::span<const uint8_t>() const {
    return span();
  }  // NOLINT(google-explicit-constructor)

  // A view of [off, off+len) sharing this buffer's block; clamped to the buffer.
  Buffer Slice(size_t off, size_t len) const;

  // Number of Buffers sharing the block (0 for an empty default buffer).
  long UseCount() const { return block_.use_count(); }

  friend bool operator==(const Buffer& a, const Buffer& b) {
    return a.n_ == b.n_ && (a.n_ == 0 || std::equal(a.p_, a.p_ + a.n_, b.p_));
  }

 private:
  Buffer(std::shared_ptr<const void> block, const uint8_t* p, size_t n)
      : block_(std::move(block)), p_(p), n_(n) {}

  std::shared_ptr<const void> block_;
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace sw::source
