#pragma once

// What an operating system can do to the driver that no simulated chip shows: calls that fail.
// A scripted system stands between the driver and another System (normally a simulated chip's),
// records every call, and fails the ones a test scripts; everything else goes through unchanged.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "secure_element/system.hpp"

namespace secure_element::testing {

using Bytes = std::vector<std::uint8_t>;

// The failures a test scripts, and the record of every call. A failure set here is the call's
// answer, and the call does not go through.
struct Script {
  std::map<std::string, std::error_code> open_failures;  // by path
  std::optional<std::error_code> configure_failure;
  // The query fails, but leaves the ten-bit bit in the answer, which must not be looked at.
  std::optional<std::error_code> funcs_failure;
  std::optional<std::error_code> tenbit_failure;
  std::optional<std::error_code> slave_failure;
  std::optional<std::error_code> wake_baud_failure;  // set_baud(115200)
  std::optional<std::error_code> serial_write_failure;
  // Every I2C_RDWR fails with this error before it reaches the bus, as on an adapter whose bus is
  // held low (EIO).
  std::optional<std::error_code> transfer_failure;
  // Bytes that the next reads return before anything the line carries, as noise on the line.
  std::deque<std::uint8_t> noise;
  // Every try of a lock fails with this error.
  std::optional<std::error_code> lock_failure;
  // The next N tries of each lock find it held by another process (negative: always).
  int queue_refusals = 0;
  int device_refusals = 0;

  // One line per call: "open <path>", "configure 230400", "baud 115200", "write 64", "drain",
  // "discard input",
  // "sleep 500", "read with timeout 500" (only for timeouts other than 50 ms), "I2C_FUNCS",
  // "I2C_TENBIT 0", "I2C_SLAVE_FORCE 0x60", "I2C_RDWR 1", "ioctl 0x...", "close".
  std::vector<std::string> calls;
  struct Write {
    std::chrono::steady_clock::time_point at;
    Bytes bytes;
  };
  std::vector<Write> writes;
  std::vector<std::chrono::microseconds> sleeps;
  // Lock traffic, apart from `calls`: "took queue", "refused device", "unlock queue", ...
  std::vector<std::string> lock_calls;
  bool holds_queue = false;
  bool holds_device = false;
  int closed = 0;

  std::chrono::microseconds total_sleep() const;
  std::vector<Bytes> written() const;
};

// `inner` with `script` applied in front of it.
std::shared_ptr<System> scripted(std::shared_ptr<System> inner, std::shared_ptr<Script> script);

}  // namespace secure_element::testing
