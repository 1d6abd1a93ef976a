// Key bytes as a key file holds them, of both key types: a decoded key pair writes back exactly
// the bytes it came from (tag byte and key material; anything after that is ignored), and every
// refusal is the error its kind of damage calls for.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "keys/keypair.hpp"

using namespace keys;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto keypair = Keypair::try_from(bytes);
  if (!keypair) {
    const Error& e = keypair.error();
    if (size == 0) {
      FUZZ_CHECK(e.kind() == Error::Kind::Decode &&
                 e.decode_error()->kind() == DecodeError::Kind::MissingType);
      return 0;
    }
    const std::uint8_t tag = bytes[0];
    if ((tag & 0x0F) > 1 || (tag & 0xF0) > 0x10) {
      FUZZ_CHECK(e.kind() == Error::Kind::Decode &&
                 e.decode_error()->kind() == DecodeError::Kind::Type &&
                 e.decode_error()->type_value() == tag);
    } else if ((tag & 0x0F) == 0) {
      FUZZ_CHECK(e.kind() == Error::Kind::EccCompact);
    } else {
      FUZZ_CHECK(e.kind() == Error::Kind::Signature);
      if (size < 65) {
        FUZZ_CHECK((e.causes() ==
                    std::vector<std::string>{"signature error: Keypair must be 64 bytes in length",
                                             "Keypair must be 64 bytes in length"}));
      }
    }
    return 0;
  }
  const auto written = keypair->to_vec();
  const std::size_t length = keypair->key_tag().key_type == KeyType::EccCompact ? 33 : 65;
  FUZZ_CHECK(written.size() == length && size >= length);
  FUZZ_CHECK(std::equal(written.begin(), written.end(), bytes.begin()));
  FUZZ_CHECK(tag_byte(keypair->key_tag()) == bytes[0]);
  FUZZ_CHECK(keypair->public_key().key_tag() == keypair->key_tag());
  const auto again = Keypair::try_from(written);
  FUZZ_CHECK(again.has_value() && again->public_key() == keypair->public_key());
  return 0;
}
