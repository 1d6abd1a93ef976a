#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ecc608_sim/error.hpp"

namespace ecc608_sim {

inline constexpr std::size_t config_size = 128;
inline constexpr std::size_t otp_size = 64;
inline constexpr std::size_t slot_count = 16;
inline constexpr std::size_t scalar_size = 32;

// The configuration zone's lock bytes: LockValue locks the data and OTP zones, LockConfig the
// configuration zone. Each reads 0x55 while its zone is unlocked; Lock writes 0x00.
inline constexpr std::size_t lock_value_byte = 86;
inline constexpr std::size_t lock_config_byte = 87;
inline constexpr std::uint8_t lock_byte_unlocked = 0x55;

// Bytes of data slot `slot` (0-7: 36, 8: 416, 9-15: 72).
std::size_t slot_size(std::size_t slot);
// Offset of data slot `slot` inside Eeprom::data.
std::size_t slot_offset(std::size_t slot);
// Total size of the data zone (1208 bytes).
std::size_t data_zone_size();

// What the chip keeps across sleep and power loss: the three zones and the private keys that the
// chip generated in its slots (big-endian P-256 scalars; they never leave the chip over the wire).
struct Eeprom {
  std::array<std::uint8_t, config_size> config{};
  std::array<std::uint8_t, otp_size> otp{};
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(data_zone_size(), 0);
  std::array<bool, slot_count> has_key{};
  std::array<std::array<std::uint8_t, scalar_size>, slot_count> keys{};

  // Serial number as the chip reports it: config bytes 0-3 then 8-12.
  std::array<std::uint8_t, 9> serial() const;
  bool config_locked() const { return config[lock_config_byte] != lock_byte_unlocked; }
  bool data_locked() const { return config[lock_value_byte] != lock_byte_unlocked; }
  // Slot and key configuration words in the chip's own reading (two bytes, little-endian).
  std::uint16_t slot_config(std::size_t slot) const;
  std::uint16_t key_config(std::size_t slot) const;
  bool slot_locked(std::size_t slot) const;

  bool operator==(const Eeprom&) const = default;
};

inline constexpr std::array<std::uint8_t, 9> default_serial{0x01, 0x23, 0x45, 0x67, 0x89,
                                                            0xAB, 0xCD, 0xEF, 0xEE};
inline constexpr std::array<std::uint8_t, 4> default_revision{0x00, 0x00, 0x60, 0x02};

// A blank, unlocked chip as it leaves the factory (a test image: the real factory slot settings are
// not public). Serial in bytes 0-3 and 8-12, revision in 4-7, I2C address 0xC0, both lock bytes
// 0x55, SlotLocked FF FF, ChipOptions 00 00 (ECDH output in the clear). `i2c` sets the interface
// bit of byte 14 (1 for I2C, 0 for the single-wire interface).
Eeprom blank_eeprom(std::span<const std::uint8_t, 9> serial = default_serial,
                    std::span<const std::uint8_t, 4> revision = default_revision, bool i2c = true);

// State file: the whole Eeprom, written atomically (temporary file, then rename) with mode 0600.
std::expected<void, Error> save_eeprom(const Eeprom& eeprom, const std::filesystem::path& path);
// Reads a state file written by save_eeprom; a missing, short or foreign file is an error.
std::expected<Eeprom, Error> load_eeprom(const std::filesystem::path& path);

// One simulator's claim on a state file, so that a second simulator cannot become a second chip
// with the same EEPROM (each would save over the other). The lock is on "<state>.lock" beside
// it, since saving replaces the state file itself; the lock file names the holder's pid and goes
// away with the claim.
class StateLock {
 public:
  // Fails with "state file <path> is in use by another simulator (pid N)" while another process
  // holds it.
  static std::expected<StateLock, Error> acquire(const std::filesystem::path& state);

  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  StateLock(int fd, std::filesystem::path lock_path) : fd_(fd), lock_path_(std::move(lock_path)) {}
  int fd_ = -1;
  std::filesystem::path lock_path_;
};

}  // namespace ecc608_sim
