#pragma once

// An operating system whose chip answers with bytes taken from a fuzz input, for driving the
// driver's links without hardware. Nothing waits; every answer is decided by the next input
// bytes, and once they run out the chip falls silent (reads fail, as a real bus would).
//
// How the input is consumed:
//   I2C read (I2C_RDWR with the read flag): one control byte k. k >= 0x80: the chip does not
//     acknowledge (ENXIO). Otherwise the next k bytes (as many as remain) are what the chip sends
//     first; the rest of the requested length reads 0xFF, as past the end of the chip's output.
//   I2C write: always acknowledged. I2C_FUNCS: one byte, its bit 1 is the ten-bit capability.
//   Serial line: every write comes straight back as its echo, with bit 7 cleared (7 data bits).
//     After the transmit flag's eight symbols, one control byte k follows: k < 0x80 gives the next
//     k bytes as a clean reply, each sent as eight symbols (0x7F for a one bit, 0x7D for a zero);
//     k >= 0x80 gives the next k - 0x80 bytes as raw symbols, whatever they are. Reads take one
//     queued byte per call and time out when the queue is empty.

#include <cstdint>
#include <memory>
#include <span>

#include "secure_element/system.hpp"

namespace secure_element::fuzzing {

// The operating system described above; `input` must outlive it.
std::shared_ptr<System> fuzzed_system(std::span<const std::uint8_t> input);

// A serial port whose receive line holds exactly `symbols` (copied), read one per call; once they
// are used up every read times out.
std::shared_ptr<System> line_holding(std::span<const std::uint8_t> symbols);

}  // namespace secure_element::fuzzing
