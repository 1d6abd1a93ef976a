#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "secure_element/command.hpp"
#include "secure_element/error.hpp"

// The driver's command-level trace lines ("ecc"). Each returns at once while the trace is off.
namespace secure_element::exchange_trace {

// "Info", "Read", "Write", "Lock", "Random", "Nonce", "GenKey", "Sign", "ECDH".
std::string_view command_name(const EccCommand& command);

// "<name> attempt 2/10: [07 30 ...], wait 100 us"
void attempt(const EccCommand& command, int attempt, int limit,
             std::span<const std::uint8_t> packet, std::chrono::microseconds wait);
// An attempt whose packet did not go out or whose reply did not come: "no acknowledge (ENXIO)",
// "no usable reply", then "retrying" or "giving up".
void link_failed(const EccCommand& command, int attempt, int limit, const Error& error);
// A reply that is a status or failed its CRC; `packet` is the reply as received.
void chip_failed(const EccCommand& command, int attempt, int limit,
                 std::span<const std::uint8_t> packet, EccError error, bool retried);
// A reply whose CRC holds but whose length is another command's; its bytes are not shown (they
// may be a shared secret).
void foreign_reply(const EccCommand& command, int attempt, int limit, std::size_t data_size);
// "<name> done: 4 bytes in 2.345 ms, 1 attempt"
void done(const EccCommand& command, int attempts, std::chrono::steady_clock::duration took,
          std::size_t data_size);

}  // namespace secure_element::exchange_trace
