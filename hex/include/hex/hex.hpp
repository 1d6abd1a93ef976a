#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes as hexadecimal text: two digits per byte, most significant first.
namespace hex {

// Lowercase digits, nothing between bytes: {0x0a, 0xff} -> "0aff".
std::string encode(std::span<const std::uint8_t> bytes);
// Lowercase digits with `separator` between bytes: {0x0a, 0xff}, ' ' -> "0a ff".
std::string encode(std::span<const std::uint8_t> bytes, char separator);

// Why a text is not hex. A character that is not a digit is reported before an odd length: the
// wrong character is the more useful news.
struct DecodeError {
  enum class Reason {
    NotADigit,  // `position` is the first character (counted from 0) that is not a hex digit
    OddLength,  // every character is a digit; `position` is the text's length
  };
  Reason reason;
  std::size_t position;

  bool operator==(const DecodeError&) const = default;
};

// Digits of either case, two per byte, and nothing else (no "0x", no blanks); an empty text is
// no bytes.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace hex
