#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/simulated_system.hpp"
#include "ecc608_sim/swi_link.hpp"

namespace ecc608_sim {

inline constexpr std::uint32_t line_baud = 230400;
inline constexpr std::uint32_t wake_baud = 115200;

// The host's UART on the joined single-wire line: bytes written wait in the port, go over the
// line one after another at the speed set when each leaves, reach the chip's wire (which answers
// transmit flags), and come back to the host, followed by whatever the chip sends.
class UartLine {
 public:
  UartLine(SwiWire& wire, SerialLine& faults) : wire_(wire), faults_(faults) {}

  std::uint32_t baud = line_baud;
  // The speed of the byte the chip is hearing right now (0 between bytes).
  std::uint32_t hearing_baud = 0;

  void write(std::span<const std::uint8_t> bytes, Time now);

  // When the line next changes: a byte leaves the port, or one has gone over the line.
  std::optional<Time> next_event() const {
    if (on_line_) return on_line_->end;
    if (!tx_.empty()) return std::max(tx_.front().ready, free_);
    return std::nullopt;
  }
  std::optional<Time> next_arrival() const {
    if (rx_.empty()) return std::nullopt;
    return rx_.front().readable;
  }

  // Carries out the event due at `at` (the chip's clock reads `at` meanwhile).
  void step(Time at);

  bool readable(Time now) const { return !rx_.empty() && rx_.front().readable <= now; }
  std::size_t take(std::span<std::uint8_t> buffer, Time now);
  bool sending() const { return on_line_.has_value() || !tx_.empty(); }
  void discard_input(Time now) {
    while (readable(now)) rx_.pop_front();
  }

 private:
  struct Queued {
    std::uint8_t byte;
    Time ready;
  };
  struct OnLine {
    std::uint8_t byte;
    std::uint32_t baud;
    Time end;
  };
  struct Arriving {
    std::uint8_t byte;
    Time readable;
  };

  void arrive(std::uint8_t byte, Time readable);

  SwiWire& wire_;
  SerialLine& faults_;
  std::deque<Queued> tx_;
  std::optional<OnLine> on_line_;
  Time free_{};
  std::deque<Arriving> rx_;  // in the order the host reads them
};

}  // namespace ecc608_sim
