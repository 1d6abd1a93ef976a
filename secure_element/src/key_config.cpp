/*
 * Names a key configuration type: "ecc" for Ecc, otherwise "notecc".
 */
#include "secure_element/key_config.hpp"

namespace secure_element {

std::string_view to_string(KeyConfigType type) {
  return type == KeyConfigType::Ecc ? "ecc" : "notecc";
}

}  // namespace secure_element
