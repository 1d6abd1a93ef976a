#pragma once

#include <string>

#include "tarnwick/error.hpp"

namespace tarnwick {

// An error as the one-line JSON document that --error-format json writes in place of the text
// report: {"error": message, "causes": [outermost first], "kind": name, "retry": bool}, keys in
// that order, no final line break. Bytes that are not UTF-8 become U+FFFD.
std::string error_json(const Error& error);

}  // namespace tarnwick
