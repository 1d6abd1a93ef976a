// The configuration behind the "config" command: configuration words and lock bytes as any chip
// may send them, read through the driver and written as the command's record. The record's fields
// give back every bit of the slot configuration word and every named bit of the key configuration
// word, and its text parses back to the same record.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzzed_system.hpp"
#include "secure_element/ecc.hpp"
#include "tarnwick/device/ecc.hpp"
#include "tarnwick/json.hpp"

namespace {

namespace se = secure_element;
using tarnwick::json::Record;

std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

unsigned bit(const Record& object, const char* name, unsigned position) {
  return (object.at(name).get<bool>() ? 1U : 0U) << position;
}

std::uint16_t slot_word_from(const Record& j) {
  const Record& read_key = j.at("read_key");
  FUZZ_CHECK(
      (keys_of(read_key) == std::vector<std::string>{"external_signatures", "internal_signatures",
                                                     "ecdh_operation", "ecdh_write_slot"}));
  const unsigned write_config = j.at("write_config").get<unsigned>();
  const unsigned write_key = j.at("write_key").get<unsigned>();
  FUZZ_CHECK(write_config < 16 && write_key < 16);
  return static_cast<std::uint16_t>(
      bit(j, "secret", 15) | bit(j, "encrypt_read", 14) | bit(j, "limited_use", 13) |
      bit(j, "no_mac", 12) | bit(read_key, "ecdh_write_slot", 11) |
      bit(read_key, "ecdh_operation", 10) | bit(read_key, "internal_signatures", 9) |
      bit(read_key, "external_signatures", 8) | write_config << 4 | write_key);
}

std::uint16_t key_word_from(const Record& j) {
  const unsigned auth_key = j.at("auth_key").get<unsigned>();
  const unsigned x509 = j.at("x509_index").get<unsigned>();
  const std::string type = j.at("key_type").get<std::string>();
  FUZZ_CHECK(auth_key < 16 && x509 < 4 && (type == "ecc" || type == "notecc"));
  return static_cast<std::uint16_t>(bit(j, "req_auth", 15) | bit(j, "req_random", 14) |
                                    bit(j, "lockable", 13) | (type == "ecc" ? 1U << 12 : 0U) |
                                    bit(j, "pub_info", 9) | bit(j, "private", 8) | x509 << 6 |
                                    bit(j, "intrusion_disable", 4) | auth_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: the slot (up to 31, so that slots the chip does not have are asked for too).
  const std::uint8_t slot = data[0] & 0x1F;
  auto system = se::fuzzing::fuzzed_system(std::span(data + 1, size - 1));
  auto transport = se::TransportProtocol::from_path("/dev/i2c-1", 0x60, system);
  if (!transport) return 0;
  se::Ecc ecc(std::move(*transport));

  const auto key_config = ecc.get_key_config(slot);
  const auto slot_config = ecc.get_slot_config(slot);
  if (slot > se::max_slot) {
    FUZZ_CHECK(!key_config && key_config.error().kind() == se::Error::Kind::InvalidAddress);
    FUZZ_CHECK(!slot_config && slot_config.error().kind() == se::Error::Kind::InvalidAddress);
    return 0;
  }
  const auto config_locked = ecc.get_locked(se::Zone::Config);
  const auto data_locked = ecc.get_locked(se::Zone::Data);
  if (!key_config || !slot_config || !config_locked || !data_locked) return 0;

  const tarnwick::ecc::Config config{
      *key_config,
      *slot_config,
      {{se::Zone::Config, *config_locked}, {se::Zone::Data, *data_locked}}};
  const Record record = tarnwick::ecc::to_record(config);
  FUZZ_CHECK((keys_of(record) == std::vector<std::string>{"key_config", "slot_config", "zones"}));
  FUZZ_CHECK(
      (keys_of(record.at("key_config")) ==
       std::vector<std::string>{"auth_key", "intrusion_disable", "x509_index", "private",
                                "pub_info", "key_type", "lockable", "req_random", "req_auth"}));
  FUZZ_CHECK((keys_of(record.at("slot_config")) ==
              std::vector<std::string>{"secret", "encrypt_read", "limited_use", "no_mac",
                                       "read_key", "write_config", "write_key"}));
  // Bits 5, 10 and 11 of the key configuration word have no field of their own.
  FUZZ_CHECK(key_word_from(record.at("key_config")) == (key_config->value() & 0xF3DF));
  FUZZ_CHECK(slot_word_from(record.at("slot_config")) == slot_config->value());
  const Record& zones = record.at("zones");
  FUZZ_CHECK(zones.size() == 2 && zones[0].at("zone") == "config" && zones[1].at("zone") == "data");
  FUZZ_CHECK(zones[0].at("locked") == *config_locked && zones[1].at("locked") == *data_locked);

  const std::string text = tarnwick::json::pretty(record);
  const Record back = Record::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded() && back == record);
  return 0;
}
