#include "uart_line.hpp"

#include <algorithm>

namespace ecc608_sim {
namespace {

// Start bit, 7 data bits, stop bit.
Clock::duration byte_time(std::uint32_t baud) {
  return std::chrono::nanoseconds(9'000'000'000LL / baud);
}

// The transmit flag 0x88 as eight symbols, however the host sets bit 7 of each.
bool is_transmit_flag(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const bool one = (bytes[i] & 0x7F) == 0x7F;
    if (one != (((0x88 >> i) & 1U) != 0)) return false;
  }
  return true;
}

}  // namespace

void UartLine::write(std::span<const std::uint8_t> bytes, Time now) {
  if (!faults_.loops_back) return;
  if (faults_.lost_transmit_flags > 0 && is_transmit_flag(bytes)) {
    --faults_.lost_transmit_flags;
    return;
  }
  for (const std::uint8_t b : bytes) tx_.push_back({b, now + faults_.transmit_delay});
}

void UartLine::step(Time at) {
  if (!on_line_) {
    on_line_ = OnLine{tx_.front().byte, baud, at + byte_time(baud)};
    tx_.pop_front();
    return;
  }
  const OnLine sent = *on_line_;
  on_line_.reset();
  free_ = sent.end;
  hearing_baud = sent.baud;
  const std::uint8_t on_wire = sent.byte & 0x7F;  // 7 data bits
  const auto back = wire_.feed(std::span(&on_wire, 1));
  hearing_baud = 0;
  // The echo first, then whatever the chip sends, one symbol time apart.
  for (std::size_t i = 0; i < back.size(); ++i) {
    arrive(back[i], sent.end + byte_time(line_baud) * static_cast<long>(i) + faults_.receive_delay);
  }
}

std::size_t UartLine::take(std::span<std::uint8_t> buffer, Time now) {
  std::size_t n = 0;
  while (n < buffer.size() && readable(now)) {
    buffer[n++] = rx_.front().byte;
    rx_.pop_front();
  }
  return n;
}

void UartLine::arrive(std::uint8_t byte, Time readable) {
  const auto at = std::upper_bound(rx_.begin(), rx_.end(), readable,
                                   [](Time t, const Arriving& a) { return t < a.readable; });
  rx_.insert(at, Arriving{byte, readable});
}

}  // namespace ecc608_sim
