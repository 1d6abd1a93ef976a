/*
 * Writes and reads the TPM's big-endian wire format. Writer appends to data_ and returns itself,
 * so calls chain. Reader takes fields off the front of rest_; its other reads shown here go
 * through bytes, where the length is checked.
 */
#include "tpm/wire.hpp"

namespace tpm {

Writer& Writer::u8(std::uint8_t value) {
  data_.push_back(value);
  return *this;
}

Writer& Writer::u16(std::uint16_t value) {
  data_.push_back(static_cast<std::uint8_t>(value >> 8));
  data_.push_back(static_cast<std::uint8_t>(value));
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> value) {
  data_.insert(data_.end(), value.begin(), value.end());
  return *this;
}

Writer& Writer::tpm2b(std::span<const std::uint8_t> value) {
  return u16(static_cast<std::uint16_t>(value.size())).bytes(value);
}

// Takes nothing when too few bytes are left, and refuses every read while ok_ is false. A count of
// 0 also gives an empty span, so an empty result alone does not prove a failure.
std::span<const std::uint8_t> Reader::bytes(std::size_t count) {
  if (!ok_ || count > rest_.size()) {
    fail();
    return {};
  }
  const auto taken = rest_.first(count);
  rest_ = rest_.subspan(count);
  return taken;
}

std::uint8_t Reader::u8() {
  const auto b = bytes(1);
  return b.empty() ? 0 : b[0];
}

std::uint16_t Reader::u16() {
  const auto b = bytes(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t Reader::u32() {
  const auto b = bytes(4);
  if (b.empty()) return 0;
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::span<const std::uint8_t> Reader::tpm2b() {
  const std::uint16_t size = u16();
  return bytes(size);
}

}  // namespace tpm
