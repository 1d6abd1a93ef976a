#pragma once
// How the chip reads its own configuration and keys, shared by the files of the chip model.

#include <botan/bigint.h>
#include <botan/ec_group.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ecc608_sim/eeprom.hpp"

namespace ecc608_sim::rules {

using Bytes = std::vector<std::uint8_t>;

const Botan::EC_Group& p256();

inline Botan::BigInt scalar(const std::array<std::uint8_t, scalar_size>& bytes) {
  return Botan::BigInt(bytes.data(), bytes.size());
}

// X then Y, 32 bytes each, big-endian: how the chip sends and takes a public key.
Bytes coordinates(const Botan::PointGFp& point);

// KeyConfig, in the chip's reading: Private is bit 0, KeyType bits 2-4 (4 = P-256).
inline bool is_p256(std::uint16_t key_config) { return ((key_config >> 2) & 7U) == 4; }
inline bool is_p256_private(std::uint16_t key_config) {
  return (key_config & 1U) != 0 && is_p256(key_config);
}
inline bool has_pub_info(std::uint16_t key_config) { return ((key_config >> 1) & 1U) != 0; }

// SlotConfig, in the chip's reading: ReadKey bits 0-3, IsSecret 7, EncryptRead 6, WriteConfig
// bits 12-15.
inline unsigned read_key(std::uint16_t slot_config) { return slot_config & 0x0FU; }
inline bool is_secret(std::uint16_t slot_config) { return ((slot_config >> 7) & 1U) != 0; }
inline bool encrypt_read(std::uint16_t slot_config) { return ((slot_config >> 6) & 1U) != 0; }
inline unsigned write_config(std::uint16_t slot_config) { return slot_config >> 12; }
// For a private key slot, WriteConfig bit 13 allows GenKey after the data lock.
inline bool genkey_allowed(std::uint16_t slot_config) { return ((slot_config >> 13) & 1U) != 0; }

}  // namespace ecc608_sim::rules
