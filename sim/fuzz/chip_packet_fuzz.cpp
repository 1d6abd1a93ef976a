// The simulated chip as any host may drive it: command packets whole or damaged, straight to the
// chip, as single-wire symbols or as I2C messages, between wakes, sleeps, idles and waits of any
// length. Whatever the chip offers to send is a well-formed packet (count byte equal to its length,
// good CRC, a status packet of four bytes), the single-wire line echoes every byte and adds only
// reply symbols, a zone once locked stays locked, and bytes 84 and 85 once set stay set.

#include <botan/chacha_rng.h>
#include <linux/i2c.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "chip_zone/provisioned.hpp"
#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/i2c_bus.hpp"
#include "ecc608_sim/swi_link.hpp"
#include "fuzz_check.hpp"
#include "secure_element/command.hpp"

namespace {

using namespace ecc608_sim;
using Bytes = std::vector<std::uint8_t>;

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  std::uint8_t byte() {
    if (in_.empty()) return 0;
    const std::uint8_t b = in_.front();
    in_ = in_.subspan(1);
    return b;
  }
  Bytes bytes(std::size_t n) {
    n = std::min(n, in_.size());
    Bytes out(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    in_ = in_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
};

// Chips in the three states a host meets: blank, configuration locked, provisioned with a key in
// slot 0.
Eeprom starting_eeprom(std::uint8_t which) {
  Eeprom e = blank_eeprom();
  if (which % 3 == 0) return e;
  // The gateway's slot and key configuration words.
  e.config = chip_zone::provisioned(chip_zone::Locks::Config);
  if (which % 3 == 1) return e;
  e.config = chip_zone::provisioned(chip_zone::Locks::Both);
  e.has_key[0] = true;
  e.keys[0][31] = 0x2A;
  return e;
}

void check_packet(const Bytes& packet) {
  FUZZ_CHECK(packet.size() >= 4 && packet[0] == packet.size());
  const std::uint16_t sent =
      static_cast<std::uint16_t>(packet[packet.size() - 2] | packet[packet.size() - 1] << 8);
  FUZZ_CHECK(secure_element::crc(std::span(packet).first(packet.size() - 2)) == sent);
}

// A command: either built whole (opcode, params, data with its count and CRC) or raw bytes.
Bytes command(Input& in, bool whole) {
  if (!whole) return in.bytes(in.byte() % 160);
  const std::uint8_t op = in.byte();
  const std::uint8_t p1 = in.byte();
  const std::uint8_t p2_low = in.byte();
  const auto p2 = static_cast<std::uint16_t>(p2_low | in.byte() << 8);
  const Bytes data = in.bytes(in.byte() % 160);  // up to Verify's 128 bytes and past them
  return command_packet(op, p1, p2, data);
}

Bytes as_symbols(const Bytes& bytes) {
  Bytes symbols;
  for (auto b : bytes) {
    for (int bit = 0; bit < 8; ++bit) symbols.push_back(((b >> bit) & 1U) ? 0x7F : 0x7D);
  }
  return symbols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(std::span(data, size));
  Botan::ChaCha_RNG rng(Botan::secure_vector<std::uint8_t>(32, 0x5A));
  Time now = Time{} + std::chrono::hours(1);
  Chip chip(starting_eeprom(in.byte()), Settings{}, Faults{}, rng, [&now] { return now; });
  SwiWire wire(chip);
  I2cBus bus(chip);
  const auto wait = [&now](std::chrono::microseconds d) { now += d; };

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const bool config_locked = chip.eeprom().config_locked();
    const bool data_locked = chip.eeprom().data_locked();
    const std::uint8_t user_extra = chip.eeprom().config[84];
    const std::uint8_t user_extra_add = chip.eeprom().config[85];
    const std::uint8_t op = in.byte();
    switch (op % 7) {
      case 0:
        chip.wake();
        break;
      case 1:
        chip.sleep();
        break;
      case 2:
        chip.idle();
        break;
      case 3:
        wait(std::chrono::milliseconds(8) * in.byte());
        break;
      case 4: {  // a host that wakes, waits the hold-off and the execution time
        const Bytes packet = command(in, (op & 0x80) == 0);
        if (!chip.awake()) {
          chip.wake();
          wait(chip.settings().wake_holdoff);
        }
        chip.receive(packet);
        wait(chip.settings().times.of(packet.size() > 1 ? packet[1] : 0));
        break;
      }
      case 5: {  // the single-wire line, as raw symbols or as a framed command
        Bytes symbols;
        if (op & 0x80) {
          symbols = in.bytes(in.byte());
        } else {
          Bytes frame{0x77};
          const Bytes packet = command(in, true);
          frame.insert(frame.end(), packet.begin(), packet.end());
          symbols = as_symbols(frame);
          symbols.insert(symbols.begin(), 0x00);  // wake token
        }
        const Bytes heard = wire.feed(symbols);
        FUZZ_CHECK(heard.size() >= symbols.size() && (heard.size() - symbols.size()) % 8 == 0);
        // The host hears its own bytes back; reply symbols come only after a transmit flag.
        std::size_t i = 0;
        for (auto s : symbols) {
          while (heard[i] != s) {
            FUZZ_CHECK(heard[i] == 0x7D || heard[i] == 0x7F);
            ++i;
          }
          ++i;
        }
        for (; i < heard.size(); ++i) FUZZ_CHECK(heard[i] == 0x7D || heard[i] == 0x7F);
        break;
      }
      default: {  // one I2C transfer of up to three messages
        std::vector<I2cMessage> messages;
        const int n = 1 + in.byte() % 3;
        for (int m = 0; m < n; ++m) {
          const std::uint8_t head = in.byte();
          I2cMessage message{static_cast<std::uint16_t>(head & 0x01 ? 0x60 : in.byte()),
                             static_cast<std::uint16_t>(head & 0x02 ? I2C_M_RD : 0),
                             {}};
          if (message.flags & I2C_M_RD) {
            message.data.assign(in.byte() % 100, 0);
          } else if (head & 0x04) {
            message.data = {0x03};
            const Bytes packet = command(in, true);
            message.data.insert(message.data.end(), packet.begin(), packet.end());
          } else {
            message.data = in.bytes(in.byte() % 100);
          }
          messages.push_back(std::move(message));
        }
        bus.transfer(messages);
        break;
      }
    }
    if (const auto reply = chip.reply(); reply && !reply->empty()) check_packet(*reply);
    // Locks are for good.
    if (config_locked) FUZZ_CHECK(chip.eeprom().config_locked());
    if (data_locked) FUZZ_CHECK(chip.eeprom().data_locked());
    // UpdateExtra sets each byte once, and nothing else writes them.
    if (user_extra != 0) FUZZ_CHECK(chip.eeprom().config[84] == user_extra);
    if (user_extra_add != 0) FUZZ_CHECK(chip.eeprom().config[85] == user_extra_add);
  }
  return 0;
}
