// Key strings as a station passes them to verify: any text either reads as a key whose key
// string is that very text, or is refused as a decoding fault of one of its layers. The same
// bytes are also taken as a payload and wrapped by an independent Base58Check encoder, so that
// the fuzzer reaches the tag byte and the key bytes behind a valid checksum.

#include <botan/base58.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "keys/public_key.hpp"

using namespace keys;

namespace {

void check_refusal(const Error& e) {
  FUZZ_CHECK(e.kind() == Error::Kind::Decode || e.kind() == Error::Kind::Signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = PublicKey::from_string(text);
  if (key) {
    FUZZ_CHECK(key->to_string() == text);
  } else {
    check_refusal(key.error());
  }

  if (size < 34) return 0;
  std::vector<std::uint8_t> payload(data, data + 34);
  payload[0] = 0x00;  // the version byte, so that most inputs get past it
  const std::string wrapped = Botan::base58_check_encode(payload.data(), payload.size());
  const auto read = PublicKey::from_string(wrapped);
  if (!read) {
    check_refusal(read.error());
    const std::uint8_t tag = payload[1];
    // Only a bad tag byte or key bytes that are no key may stop a well-formed key string.
    const bool good_tag = (tag & 0x0F) <= 1 && (tag & 0xF0) <= 0x10;
    FUZZ_CHECK(!good_tag || read.error().kind() == Error::Kind::Signature ||
               read.error().decode_error()->kind() == DecodeError::Kind::NotCompact);
    return 0;
  }
  FUZZ_CHECK(read->to_string() == wrapped);
  FUZZ_CHECK(tag_byte(read->key_tag()) == payload[1]);
  const auto key_bytes = read->key_bytes();
  FUZZ_CHECK(std::equal(key_bytes.begin(), key_bytes.end(), payload.begin() + 2));
  return 0;
}
