#include "secure_element/key_config.hpp"

namespace secure_element {

std::string_view to_string(KeyConfigType type) {
  return type == KeyConfigType::Ecc ? "ecc" : "notecc";
}

nlohmann::ordered_json KeyConfig::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["auth_key"] = auth_key();
  j["intrusion_disable"] = intrusion_disable();
  j["x509_index"] = x509_index();
  j["private"] = is_private();
  j["pub_info"] = pub_info();
  j["key_type"] = std::string(to_string(key_type()));
  j["lockable"] = lockable();
  j["req_random"] = req_random();
  j["req_auth"] = req_auth();
  return j;
}

std::optional<WordLocation> KeyConfig::location(std::uint8_t slot) {
  if (slot > max_slot) return std::nullopt;
  // Key configurations start at configuration byte 96 (word 0x18), two bytes per slot.
  return WordLocation{Address::config(static_cast<std::uint16_t>(0x18 + slot / 2)),
                      (slot % 2) == 1};
}

}  // namespace secure_element
