/*
 * Turns a command into the bytes sent to the chip, and the chip's reply packet into data or an
 * error. bytes_into frames opcode, parameters and data between a count byte and a CRC, and
 * EccResponse::from_bytes checks and removes the same framing. A command's longest execution time
 * and reply data size tell the sender how long to poll and which reply to accept.
 */
#include "secure_element/command.hpp"

#include <type_traits>

namespace secure_element {

// Feeds each byte in least significant bit first. The register starts at 0 and shifts left, and
// 0x8005 is XORed in when the incoming bit differs from the one shifted out. For 0x04 0x11 the
// result is 0x4333, which travels low byte first as 0x33 0x43, the end of link::after_wake_reply.
std::uint16_t crc(std::span<const std::uint8_t> bytes) {
  std::uint16_t reg = 0;
  for (std::uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool data_bit = (byte >> bit) & 1U;
      const bool top_bit = (reg >> 15) & 1U;
      reg = static_cast<std::uint16_t>(reg << 1);
      if (data_bit != top_bit) reg ^= 0x8005;
    }
  }
  return reg;
}

namespace {

struct Header {
  std::uint8_t opcode;
  std::uint8_t param1;
  std::uint8_t param2_first;
  std::uint8_t param2_second;
};

std::uint8_t low(std::uint16_t v) {
  return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t high(std::uint16_t v) {
  return static_cast<std::uint8_t>(v >> 8);
}
std::uint8_t zone_code(AddressZone zone) {
  return static_cast<std::uint8_t>(zone);
}

// Joins lambdas into one visitor. A command type that no lambda accepts does not compile, so a new
// command needs an entry in every visit here.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// On entry the buffer must hold exactly the prefix byte: the count is stored at index 1 and the
// CRC is computed from there.
void bytes_into(const EccCommand& command, std::vector<std::uint8_t>& buffer) {
  buffer.push_back(0x00);  // count, filled in below
  auto put = [&](Header h, std::span<const std::uint8_t> data = {}) {
    buffer.insert(buffer.end(), {h.opcode, h.param1, h.param2_first, h.param2_second});
    buffer.insert(buffer.end(), data.begin(), data.end());
  };
  std::visit(
      Overload{
          [&](const EccCommand::Info&) {
            put({0x30, 0x00, 0x00, 0x00});
          },
          [&](const EccCommand::KeyValid& c) {
            // Shares opcode 0x30 with Info; param1 tells the two apart.
            put({0x30, 0x01, c.slot, 0x00});
          },
          [&](const EccCommand::GenKey& c) {
            put({0x40, static_cast<std::uint8_t>(c.mode == GenKeyMode::Private ? 0x04 : 0x00),
                 c.slot, 0x00});
          },
          [&](const EccCommand::Read& c) {
            const auto p1 =
                static_cast<std::uint8_t>(zone_code(c.address.zone) | (c.is_32 ? 0x80 : 0x00));
            put({0x02, p1, low(c.address.word), high(c.address.word)});
          },
          [&](const EccCommand::Write& c) {
            // The data length alone picks the unit: 32 bytes set bit 7, any other length leaves it
            // clear.
            const auto p1 = static_cast<std::uint8_t>(zone_code(c.address.zone) |
                                                      (c.data.size() == 32 ? 0x80 : 0x00));
            put({0x12, p1, low(c.address.word), high(c.address.word)}, c.data);
          },
          [&](const EccCommand::Lock& c) {
            // Mode bit 7 set: lock without comparing the zone's CRC; bit 0 selects the data zone.
            const auto mode = static_cast<std::uint8_t>((c.zone == Zone::Data ? 0x01 : 0x00) |
                                                        (c.crc ? 0x00 : 0x80));
            const std::uint16_t crc = c.crc.value_or(0);
            put({0x17, mode, low(crc), high(crc)});
          },
          [&](const EccCommand::Random&) {
            put({0x1B, 0x00, 0x00, 0x00});
          },
          [&](const EccCommand::Nonce& c) {
            // The target goes into bits 6 and 7, 0x20 marks 64 bytes of data, and the low bits
            // 0x03 select pass-through.
            const auto p1 = static_cast<std::uint8_t>((static_cast<std::uint8_t>(c.target) << 6) |
                                                      (c.data.size() == 64 ? 0x20 : 0x00) | 0x03);
            put({0x16, p1, 0x00, 0x00}, c.data);
          },
          [&](const EccCommand::Sign& c) {
            put({0x41,
                 static_cast<std::uint8_t>(c.source == DataBuffer::MessageDigestBuffer ? 0xA0
                                                                                       : 0x80),
                 c.slot, 0x00});
          },
          [&](const EccCommand::Ecdh& c) {
            // The key id is a param2 like any other: low byte first.
            put({0x43, 0x00, c.slot, 0x00}, c.x);
            // Appended before the count is worked out, so that count and CRC cover both
            // coordinates.
            buffer.insert(buffer.end(), c.y.begin(), c.y.end());
          },
      },
      command.value());
  // The prefix byte is not counted but the two CRC bytes are.
  buffer[1] = static_cast<std::uint8_t>(buffer.size() + 1);
  // Has to come after the count is stored, since the CRC covers it.
  const std::uint16_t sum = crc(std::span(buffer).subspan(1));
  buffer.push_back(low(sum));
  buffer.push_back(high(sum));
}

// The link stops polling this long plus link::reply_margin after sending, so 55 ms for Info on
// I2C. Too small a value would drop replies that are still on their way.
std::chrono::microseconds EccCommand::longest_execution_time() const {
  // The chip maker's maximum execution times; GenKey, Sign and Ecdh grow with the clock divider
  // and are given for the slowest one.
  const long ms = std::visit(Overload{
                                 [](const Info&) { return 5L; },
                                 [](const KeyValid&) { return 5L; },
                                 [](const GenKey&) { return 653L; },
                                 [](const Read&) { return 5L; },
                                 [](const Write&) { return 45L; },
                                 [](const Lock&) { return 35L; },
                                 [](const Random&) { return 23L; },
                                 [](const Nonce&) { return 20L; },
                                 [](const Sign&) { return 665L; },
                                 [](const Ecdh&) { return 531L; },
                             },
                             value_);
  return std::chrono::milliseconds(ms);
}

// Counts data bytes only, without count byte and CRC. send_command_retries accepts a reply only
// when its size equals this, so a wrong number fails the command on every attempt.
std::size_t EccCommand::reply_data_size() const {
  return std::visit(Overload{
                        [](const Info&) -> std::size_t { return 4; },
                        [](const KeyValid&) -> std::size_t { return 4; },
                        [](const GenKey&) -> std::size_t { return 64; },
                        [](const Read& r) -> std::size_t { return r.is_32 ? 32 : 4; },
                        [](const Write&) -> std::size_t { return 0; },
                        [](const Lock&) -> std::size_t { return 0; },
                        [](const Random&) -> std::size_t { return 32; },
                        // Pass-through only: the chip answers with the status.
                        [](const Nonce&) -> std::size_t { return 0; },
                        [](const Sign&) -> std::size_t { return 64; },
                        // The shared secret in clear.
                        [](const Ecdh&) -> std::size_t { return 32; },
                    },
                    value_);
}

// Takes the whole packet, count byte through CRC.
EccResponse EccResponse::from_bytes(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 2) return error(EccError::Kind::CrcError);
  // A status damaged on the way is no answer: a refusal is believed only when its CRC holds.
  const std::uint16_t expected = crc(bytes.first(n - 2));
  const auto received = static_cast<std::uint16_t>(bytes[n - 2] | (bytes[n - 1] << 8));
  if (expected != received) return error(EccError::Kind::CrcError);
  // A count of 4 leaves room for a single byte, the status. Data replies start at 4 bytes and so
  // at a count of 7.
  if (bytes[0] == 4) {
    // Success becomes empty data, which matches the size 0 expected for Write, Lock and Nonce.
    if (bytes[1] == 0x00) return data({});
    return error(EccError::from_status(bytes[1]));
  }
  // With nothing between count and CRC, the range below would run backwards.
  if (n < 3) return data({});
  return data({bytes.begin() + 1, bytes.end() - 2});
}

}  // namespace secure_element
