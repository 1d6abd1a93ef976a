#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace keys {

// Fixed-size secret bytes kept inline, overwritten with zeros when released (destroyed, moved from
// or assigned over). Copies are deliberate: each one is wiped on its own.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t, N> view() const { return bytes_; }
  std::span<std::uint8_t, N> data() { return bytes_; }
  static constexpr std::size_t size() { return N; }

  // Overwrites the bytes with zeros in a way the compiler may not drop.
  void wipe() noexcept;

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Shared scrubbing routine (Botan's), out of line so the template needs no Botan header.
void scrub(void* data, std::size_t size) noexcept;

template <std::size_t N>
void SecretBytes<N>::wipe() noexcept {
  scrub(bytes_.data(), N);
}

}  // namespace keys
