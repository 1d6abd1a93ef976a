#include "tarnwick/device/bus_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tarnwick {

namespace {

// Addresses 0-7 and 120-127 are reserved by the I2C bus for special purposes.
constexpr std::uint64_t first_address = 8;
constexpr std::uint64_t last_address = 119;

bool is_address(std::uint64_t n) {
  return n >= first_address && n <= last_address;
}

// Data sheets often give the 8-bit form: the 7-bit address shifted left, read/write bit clear.
bool is_eight_bit_form(std::uint64_t n) {
  return n % 2 == 0 && is_address(n / 2);
}

// Values beyond this are all alike to an address check; they are held at it while reading.
constexpr std::uint64_t value_cap = 0xFFFFFFFF;

// The digits as a number (at most value_cap), or nothing when there are none or one is not a
// digit of the base.
std::optional<std::uint64_t> read_number(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    value = std::min(value * base + d, value_cap);
  }
  return value;
}

std::string advice(std::uint64_t n) {
  if (is_address(n)) return fmt::format("; write {}", n);
  if (is_eight_bit_form(n))
    return fmt::format(", the 8-bit form of the 7-bit address {}; write {}", n / 2, n / 2);
  return ", not a 7-bit address from 8 to 119";
}

}  // namespace

Result<std::uint16_t> bus_address(std::optional<std::string_view> port) {
  if (!port) return default_bus_address;
  const std::string_view text = *port;
  const auto invalid = [text](std::string_view why) {
    return fail(Error::Kind::Usage, fmt::format("invalid bus address \"{}\": {}", text, why));
  };
  if (const auto n = read_number(text, 10)) {
    if (is_address(*n)) return static_cast<std::uint16_t>(*n);
    if (is_eight_bit_form(*n))
      return invalid(fmt::format("{} is the 8-bit form of the 7-bit address {}; write {}", *n,
                                 *n / 2, *n / 2));
    return invalid("not a 7-bit address from 8 to 119");
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Eight hex digits at most, so that the decimal form shown is exact.
    if (const auto n = read_number(text.substr(2), 16); n && text.size() <= 10)
      return invalid(fmt::format("hexadecimal {} is decimal {}{}", text, *n, advice(*n)));
  }
  return invalid("not a decimal 7-bit address from 8 to 119");
}

}  // namespace tarnwick
