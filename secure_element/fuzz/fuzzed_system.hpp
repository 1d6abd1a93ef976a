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
#include <deque>
#include <optional>
#include <span>

#include "secure_element/system.hpp"

namespace secure_element::fuzzing {

class FuzzedSystem : public System {
 public:
  explicit FuzzedSystem(std::span<const std::uint8_t> input) : input_(input) {}

  std::expected<int, std::error_code> open(const std::string& path, int flags) override;
  void close(int fd) override;
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override;
  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override;
  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override;
  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override;
  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override;
  std::expected<void, std::error_code> drain_output(int fd) override;
  std::expected<void, std::error_code> discard_input(int fd) override;
  // Time passes only in sleeps and read timeouts, so polling a busy chip runs without waiting.
  void sleep(std::chrono::microseconds duration) override;
  std::chrono::steady_clock::time_point now() override;
  // One process alone on the node: every lock is free.
  std::expected<bool, std::error_code> try_lock(int, AdvisoryLock) override { return true; }
  void unlock(int, AdvisoryLock) override {}

  // The next input byte, or nothing when the input is used up.
  std::optional<std::uint8_t> take();

 private:
  void queue_reply();

  std::span<const std::uint8_t> input_;
  std::deque<std::uint8_t> line_;  // what the host will read from the serial port
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace secure_element::fuzzing
