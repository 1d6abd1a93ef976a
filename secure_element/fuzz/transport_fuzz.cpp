// The links' framing of whatever the chip sends back, on I2C and on the single-wire line, and the
// chip operations that read the replies: count bytes of any value, short, long and missing
// replies, damaged symbols. A successful exchange leaves exactly the packet its count byte gives
// (cut to 75 bytes on I2C); the operations never read past what came back.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzzed_system.hpp"
#include "secure_element/ecc.hpp"
#include "secure_element/transport.hpp"

namespace se = secure_element;

namespace {

void check_exchange(se::TransportProtocol& transport) {
  std::vector<std::uint8_t> buffer{transport.prefix_byte()};
  se::bytes_into(se::EccCommand::info(), buffer);
  if (!transport.send_wake()) return;
  const auto received = transport.send_recv_buf(std::chrono::microseconds(500),
                                                se::EccCommand::info().longest_execution_time(),
                                                buffer);
  if (!received) {
    FUZZ_CHECK(received.error().kind() == se::Error::Kind::Timeout);
    return;
  }
  FUZZ_CHECK(buffer.size() >= 2);
  if (transport.link() == se::Link::I2c) {
    FUZZ_CHECK(buffer.size() == std::min<std::size_t>(buffer[0], se::link::i2c_receive_length));
  } else {
    FUZZ_CHECK(buffer.size() == buffer[0]);
  }
  (void)se::EccResponse::from_bytes(buffer);
}

void run_operation(se::Ecc& ecc, std::uint8_t which) {
  const std::uint8_t point[32] = {};
  switch (which % 7) {
    case 0:
      check_exchange(ecc.transport());
      break;
    case 1:
      (void)ecc.get_info();
      break;
    case 2:
      if (auto serial = ecc.get_serial()) FUZZ_CHECK(serial->size() == 9);
      break;
    case 3:
      (void)ecc.genkey(se::GenKeyMode::Public, 0);
      break;
    case 4:
      (void)ecc.sign(0, std::span(point));
      break;
    case 5:
      (void)ecc.ecdh(0, point, point);
      break;
    case 6:
      (void)ecc.read_config_zone();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: link and operation; the rest is what the chip says.
  const bool swi = (data[0] & 0x80) != 0;
  auto system = se::fuzzing::fuzzed_system(std::span(data + 1, size - 1));
  auto transport =
      se::TransportProtocol::from_path(swi ? "/dev/ttyS0" : "/dev/i2c-1", 0x60, system);
  if (!transport) return 0;
  FUZZ_CHECK((*transport)->link() == (swi ? se::Link::Swi : se::Link::I2c));
  se::Ecc ecc(std::move(*transport));
  run_operation(ecc, data[0] & 0x7F);
  return 0;
}
