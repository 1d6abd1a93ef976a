#include "secure_element/slot_config.hpp"

namespace secure_element {

nlohmann::ordered_json ReadKey::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["external_signatures"] = external_signatures();
  j["internal_signatures"] = internal_signatures();
  j["ecdh_operation"] = ecdh_operation();
  j["ecdh_write_slot"] = ecdh_write_slot();
  return j;
}

nlohmann::ordered_json SlotConfig::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["secret"] = secret();
  j["encrypt_read"] = encrypt_read();
  j["limited_use"] = limited_use();
  j["no_mac"] = no_mac();
  j["read_key"] = read_key().to_json();
  j["write_config"] = _write_config();
  j["write_key"] = write_key();
  return j;
}

std::optional<WordLocation> SlotConfig::location(std::uint8_t slot) {
  if (slot > max_slot) return std::nullopt;
  // Slot configurations start at configuration byte 20, two bytes per slot.
  const auto byte = static_cast<std::uint16_t>(20 + 2 * slot);
  return WordLocation{Address::config(static_cast<std::uint16_t>(byte / 4)), (slot % 2) == 1};
}

}  // namespace secure_element
