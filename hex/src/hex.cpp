/*
 * Converts bytes to hex text and back. Both encoders write through append, and decode checks the
 * whole text with digit_value before it converts anything, so a bad text yields an error and no
 * partial bytes.
 */
#include "hex/hex.hpp"

namespace hex {

namespace {

constexpr char digits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append(std::string& out, std::uint8_t byte) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) append(out, b);
  return out;
}

std::string encode(std::span<const std::uint8_t> bytes, char separator) {
  std::string out;
  // Without this return, 0 * 3 - 1 below would wrap round to the largest size_t and reserve would
  // throw. Two bytes need 2 * 3 - 1 = 5 characters, as in "0a ff".
  if (bytes.empty()) return out;
  out.reserve(bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(separator);
    append(out, bytes[i]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0)
      return std::unexpected(DecodeError{DecodeError::Reason::NotADigit, i});
  }
  if (text.size() % 2 != 0)
    return std::unexpected(DecodeError{DecodeError::Reason::OddLength, text.size()});
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // digit_value cannot return -1 here, since the first loop has passed every character: "fF"
    // gives 15 * 16 + 15 = 255.
    bytes[i] =
        static_cast<std::uint8_t>(digit_value(text[2 * i]) * 16 + digit_value(text[2 * i + 1]));
  }
  return bytes;
}

}  // namespace hex
