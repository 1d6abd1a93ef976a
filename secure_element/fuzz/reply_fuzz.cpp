// Classification of a received packet: whatever arrives, a reply that comes out as data has a
// good CRC and is exactly the bytes between count and CRC; a status packet with a good CRC gives
// its status, and one whose CRC does not hold is a CRC error.

#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "secure_element/command.hpp"

using secure_element::EccError;
using secure_element::EccResponse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const EccResponse response = EccResponse::from_bytes(packet);

  if (size < 2) {
    FUZZ_CHECK(!response.is_data() && response.error().kind() == EccError::Kind::CrcError);
    return 0;
  }
  // Nothing is believed from a packet whose CRC does not hold, a status as little as data.
  const std::uint16_t sent = static_cast<std::uint16_t>(packet[size - 2] | packet[size - 1] << 8);
  const bool good_crc = secure_element::crc(packet.first(size - 2)) == sent;
  if (!good_crc) {
    FUZZ_CHECK(!response.is_data() && response.error().kind() == EccError::Kind::CrcError);
    return 0;
  }
  if (packet[0] == 4) {
    // A status packet: its status byte counts.
    if (packet[1] == 0x00) {
      FUZZ_CHECK(response.is_data() && response.data().empty());
    } else {
      FUZZ_CHECK(!response.is_data());
      FUZZ_CHECK(response.error() == EccError::from_status(packet[1]));
      FUZZ_CHECK(response.error().kind() != EccError::Kind::CrcError);
    }
    return 0;
  }
  FUZZ_CHECK(response.is_data());
  const auto& payload = response.data();
  const std::size_t expected = size >= 3 ? size - 3 : 0;
  FUZZ_CHECK(payload.size() == expected);
  for (std::size_t i = 0; i < payload.size(); ++i) FUZZ_CHECK(payload[i] == packet[1 + i]);
  return 0;
}
