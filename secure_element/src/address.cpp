/*
 * Names a zone for display; any value but Data reads "config".
 */
#include "secure_element/address.hpp"

namespace secure_element {

std::string_view to_string(Zone zone) {
  return zone == Zone::Data ? "data" : "config";
}

}  // namespace secure_element
