#pragma once

#include <botan/chacha_rng.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chip_zone/provisioned.hpp"
#include "ecc608_sim/chip.hpp"

namespace ecc608_sim::testing {

using Bytes = std::vector<std::uint8_t>;

inline Eeprom config_locked_eeprom() {
  Eeprom e = blank_eeprom();
  e.config[lock_config_byte] = 0x00;
  return e;
}

// The blank chip as a provisioned gateway leaves it: every slot 97 20 / 33 00, both zones locked.
inline Eeprom provisioned_eeprom() {
  Eeprom e = blank_eeprom();
  e.config = chip_zone::provisioned();
  return e;
}

// Single-wire symbols of `bytes` as a host's UART sends them, least significant bit first.
inline Bytes host_symbols(const Bytes& bytes, std::uint8_t one = 0xFF, std::uint8_t zero = 0xFD) {
  Bytes out;
  for (auto b : bytes)
    for (int i = 0; i < 8; ++i) out.push_back(((b >> i) & 1) ? one : zero);
  return out;
}

// Bytes from received single-wire symbols, as a host reads them (0x7F and 0x7E are ones).
inline Bytes decode(const Bytes& symbols) {
  Bytes out(symbols.size() / 8, 0);
  for (std::size_t i = 0; i < out.size() * 8; ++i) {
    const bool one = (symbols[i] ^ 0x7F) < 2;
    out[i / 8] |= static_cast<std::uint8_t>(one << (i % 8));
  }
  return out;
}

// A chip on a hand-driven clock with a seeded generator, and a host that always waits long enough.
class ChipFixture : public ::testing::Test {
 protected:
  std::unique_ptr<Chip> make(Eeprom e = blank_eeprom(), Faults f = {}, Settings s = {}) {
    return std::make_unique<Chip>(std::move(e), s, std::move(f), rng, [this] { return now; });
  }

  void advance(std::chrono::microseconds d) { now += d; }

  // Wake (when needed), send, wait out the execution and fetch the reply; empty when none came.
  Bytes exchange(Chip& chip, const Bytes& packet) {
    if (!chip.awake()) {
      chip.wake();
      advance(std::chrono::microseconds(1500));
    }
    if (!chip.receive(packet)) return {};
    advance(chip.settings().times.of(packet.size() > 1 ? packet[1] : 0));
    auto r = chip.reply();
    return r ? *r : Bytes{};
  }

  Bytes cmd(Chip& chip, std::uint8_t op, std::uint8_t p1, std::uint16_t p2, Bytes data = {}) {
    return exchange(chip, command_packet(op, p1, p2, data));
  }

  // Payload of a data packet (count and CRC removed); fails the test on a status packet.
  static Bytes payload(const Bytes& packet) {
    EXPECT_GT(packet.size(), 4U);
    if (packet.size() < 3) return {};
    return Bytes(packet.begin() + 1, packet.end() - 2);
  }

  Botan::ChaCha_RNG rng{Botan::secure_vector<std::uint8_t>(32, 0x5A)};
  Time now = Time{} + std::chrono::hours(1);
};

}  // namespace ecc608_sim::testing
