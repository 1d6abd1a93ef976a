// Hex arguments (--message, --signature): a text reads exactly when it is an even number of hex
// digits, into the bytes that print back as the same digits in lower case; a refusal names the
// option and says why. Bytes printed as hex always read back.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <hex/hex.hpp>

#include "fuzz_check.hpp"
#include "tarnwick/hex.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool all_digits = true;
  for (const char c : text) all_digits = all_digits && std::isxdigit(static_cast<unsigned char>(c));
  const auto read = read_hex(text, "--message");
  if (all_digits && size % 2 == 0) {
    FUZZ_CHECK(read.has_value() && read->size() == size / 2);
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(hex::encode(*read) == lower);
  } else {
    FUZZ_CHECK(!read.has_value() && read.error().message().starts_with("--message is not hex: ") &&
               read.error().cause() == nullptr);
  }
  const auto back = read_hex(hex::encode(std::span(data, size)), "--signature");
  FUZZ_CHECK(back.has_value() && std::equal(back->begin(), back->end(), data, data + size));
  return 0;
}
