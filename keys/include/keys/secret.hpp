#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace keys {

// Storage for the key layer's secrets: 64-byte slots in a few pages of their own, locked in RAM
// (never swapped out) where the system allows it and left out of core dumps. A page is mapped the
// first time a secret needs a slot; the program holds a handful of secrets at a time, so one page
// is normally all there is. Thread-safe.
namespace secret_storage {

inline constexpr std::size_t slot_size = 64;

// A zeroed slot of slot_size bytes. Never null: if no page can be mapped the program stops with a
// diagnostic.
std::uint8_t* acquire();

// Scrubs the slot and gives it back for reuse. Null is ignored.
void release(std::uint8_t* slot) noexcept;

}  // namespace secret_storage

// Call first thing in main, before any key is made or read. Makes the process not dumpable (no core
// dump, no ptrace attach by other processes of the same user) and turns off Botan's own locked
// memory pool, whose set-up costs milliseconds on every start; Botan then takes its secure buffers
// from the heap and scrubs them when they are freed.
void protect_process_secrets() noexcept;

// Fixed-size secret bytes in a slot of secret_storage, scrubbed when released (destroyed or
// assigned over). Moving hands the slot over: the moved-from value holds nothing and reads as
// zeros. Copies are deliberate: each one has its own slot, scrubbed on its own.
template <std::size_t N>
class SecretBytes {
  static_assert(N > 0 && N <= secret_storage::slot_size, "a secret must fit one slot");

 public:
  SecretBytes() : bytes_(secret_storage::acquire()) {}
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) : SecretBytes() {
    std::copy(bytes.begin(), bytes.end(), bytes_);
  }
  SecretBytes(const SecretBytes& other) : SecretBytes() {
    std::copy(other.view().begin(), other.view().end(), bytes_);
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) std::copy(other.view().begin(), other.view().end(), data().begin());
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      secret_storage::release(bytes_);
      bytes_ = std::exchange(other.bytes_, nullptr);
    }
    return *this;
  }
  ~SecretBytes() { secret_storage::release(bytes_); }

  std::span<const std::uint8_t, N> view() const {
    if (bytes_ == nullptr) return std::span<const std::uint8_t, N>(zeros_);
    return std::span<const std::uint8_t, N>(bytes_, N);
  }
  // Writable bytes; a moved-from value gets a fresh zeroed slot first.
  std::span<std::uint8_t, N> data() {
    if (bytes_ == nullptr) bytes_ = secret_storage::acquire();
    return std::span<std::uint8_t, N>(bytes_, N);
  }
  static constexpr std::size_t size() { return N; }

 private:
  static constexpr std::array<std::uint8_t, N> zeros_{};
  std::uint8_t* bytes_;
};

// Shared scrubbing routine (Botan's), out of line so the template needs no Botan header.
void scrub(void* data, std::size_t size) noexcept;

}  // namespace keys
