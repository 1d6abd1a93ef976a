#pragma once

// What the two links share inside the driver: how each is opened, and how a busy chip is polled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "secure_element/transport.hpp"

namespace secure_element {

// The path is the device node; failures as TransportProtocol::from_path describes them.
Result<std::unique_ptr<TransportProtocol>> open_i2c(std::string_view path, std::uint16_t address,
                                                    std::shared_ptr<System> system);
Result<std::unique_ptr<TransportProtocol>> open_swi(std::string_view path,
                                                    std::shared_ptr<System> system);

// Calls `attempt` until it returns true or `deadline` has passed, starting attempts at most one
// per `interval`; the last attempt starts at the deadline. Returns whether an attempt succeeded.
// `deadline` is read again after every attempt, which may move it out.
template <class Attempt>
bool poll_until(System& sys, const std::chrono::steady_clock::time_point& deadline,
                std::chrono::microseconds interval, Attempt attempt) {
  for (;;) {
    const auto started = sys.now();
    if (attempt()) return true;
    const auto now = sys.now();
    if (now >= deadline) return false;
    const auto next = std::min(started + interval, deadline);
    if (next > now) sys.sleep(std::chrono::ceil<std::chrono::microseconds>(next - now));
  }
}

}  // namespace secure_element
