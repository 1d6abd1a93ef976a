#include "tarnwick/hex.hpp"

#include <fmt/format.h>

namespace tarnwick {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_hex(std::string_view text, std::string_view what) {
  // The first wrong character is the more useful news, so it is looked for before the length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) >= 0) continue;
    const auto c = static_cast<unsigned char>(text[i]);
    return fail(Error::Kind::Usage,
                c > 0x20 && c < 0x7F
                    ? fmt::format("{} is not hex: character {} ('{}') is not a hex digit", what,
                                  i + 1, text[i])
                    : fmt::format("{} is not hex: character {} (byte 0x{:02x}) is not a hex digit",
                                  what, i + 1, c));
  }
  if (text.size() % 2 != 0) {
    return fail(
        Error::Kind::Usage,
        fmt::format("{} is not hex: it has an odd number of digits ({})", what, text.size()));
  }
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(digit_value(text[2 * i]) * 16 + digit_value(text[2 * i + 1]));
  }
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace tarnwick
