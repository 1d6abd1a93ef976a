/*
 * Decodes a hex argument into bytes, or turns the decoder's reason and position into a usage error
 * that opens with the caller's name for the argument.
 */
#include "tarnwick/hex.hpp"

#include <fmt/format.h>

#include <hex/hex.hpp>

namespace tarnwick {

Result<std::vector<std::uint8_t>> read_hex(std::string_view text, std::string_view what) {
  auto bytes = hex::decode(text);
  if (bytes) return std::move(*bytes);
  const auto [reason, position] = bytes.error();
  // Returns before `position` is used as an index into `text`, which only the other reason allows.
  if (reason == hex::DecodeError::Reason::OddLength) {
    return fail(Error::Kind::Usage,
                fmt::format("{} is not hex: it has an odd number of digits ({})", what, position));
  }
  // Unsigned, so that a byte from 0x80 up is not negative in the range test and prints as two hex
  // digits. `position` counts from 0, the message from 1: "12g4" gives character 3 ('g'), while a
  // space shows as byte 0x20.
  const auto c = static_cast<unsigned char>(text[position]);
  return fail(Error::Kind::Usage,
              c > 0x20 && c < 0x7F
                  ? fmt::format("{} is not hex: character {} ('{}') is not a hex digit", what,
                                position + 1, text[position])
                  : fmt::format("{} is not hex: character {} (byte 0x{:02x}) is not a hex digit",
                                what, position + 1, c));
}

}  // namespace tarnwick
