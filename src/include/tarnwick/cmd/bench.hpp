#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::bench {

// Where the timing and the messages come from; the real ones are the monotonic clock and the
// operating system's random source.
struct Sources {
  std::function<std::chrono::nanoseconds()> now;
  std::function<Result<void>(std::span<std::uint8_t>)> random;
};
Sources system_sources();

struct Cmd {
  std::uint32_t iterations = 100;
  // Signs `iterations` random 32-byte messages with the device's key pair, timing only the
  // signing, and prints {"avg_ms", "iterations", "rate"}.
  Result<void> run(const Device& device) const;
  Result<void> run(const Device& device, const Sources& sources) const;
};

// avg_ms from the whole milliseconds of `total`, rate from its nanoseconds; both rounded half
// away from zero to two places, null when not finite.
json::Value report(std::uint32_t iterations, std::chrono::nanoseconds total);

}  // namespace tarnwick::cmd::bench
