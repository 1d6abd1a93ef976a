// Single-wire symbol decoding: arbitrary bytes on the receive line. Every eight symbols make one
// byte, least significant bit first, 0x7E and 0x7F meaning one; a line that runs dry is a Timeout
// with the bytes decoded so far kept. Encoding any bytes and hearing them through 7 data bits
// decodes back to the same bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzzed_system.hpp"
#include "secure_element/transport.hpp"

namespace se = secure_element;

namespace {

std::uint8_t expected_byte(std::span<const std::uint8_t> eight) {
  std::uint8_t value = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (eight[bit] == 0x7E || eight[bit] == 0x7F)
      value = static_cast<std::uint8_t>(value | 1U << bit);
  }
  return value;
}

void decode_raw_symbols(std::span<const std::uint8_t> symbols, std::size_t n) {
  const se::OsFile port(se::fuzzing::line_holding(symbols), 5);
  std::vector<std::uint8_t> destination(n, 0xA5);
  const auto decoded = se::SwiTransport::decode_swi_to_uart(port, destination, n);
  const std::size_t complete = symbols.size() / 8;
  FUZZ_CHECK(decoded.has_value() == (complete >= n));
  if (!decoded) FUZZ_CHECK(decoded.error().kind() == se::Error::Kind::Timeout);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < complete) {
      FUZZ_CHECK(destination[i] == expected_byte(symbols.subspan(8 * i, 8)));
    } else {
      FUZZ_CHECK(destination[i] == 0xA5);  // never written
    }
  }
}

void round_trip(std::span<const std::uint8_t> bytes) {
  const auto symbols = se::SwiTransport::encode_uart_to_swi(bytes);
  FUZZ_CHECK(symbols.size() == 8 * bytes.size());
  std::vector<std::uint8_t> heard;
  for (auto s : symbols) {
    FUZZ_CHECK(s == 0xFF || s == 0xFD);
    heard.push_back(static_cast<std::uint8_t>(s & 0x7F));  // the UART sends 7 data bits
  }
  const se::OsFile port(se::fuzzing::line_holding(heard), 5);
  std::vector<std::uint8_t> back(bytes.size());
  FUZZ_CHECK(se::SwiTransport::decode_swi_to_uart(port, back, bytes.size()).has_value());
  FUZZ_CHECK(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: how many bytes to ask for; the rest is the line.
  const std::size_t n = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  decode_raw_symbols(rest, n);
  round_trip(rest.first(std::min<std::size_t>(rest.size(), 128)));
  return 0;
}
