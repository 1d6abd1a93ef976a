#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tarnwick/error.hpp"

namespace tarnwick::json {

// A document assembled at run time: object keys are kept sorted by their bytes, and inserting a
// key that is present replaces its value.
using Value = nlohmann::json;
// A record: object members keep the order in which they were added (the declaration order).
using Record = nlohmann::ordered_json;

// The pretty text of a value: two-blank indentation, "{}" and "[]" for empty containers, strings
// escaped (quote, backslash, \b \f \n \r \t, other controls as \u00xx; everything else as is),
// floats in their shortest round-trip form with a fraction or an exponent ("2.0", "0.45",
// "1e-7"), non-finite floats as null. No final line break. String bytes are written unchanged.
std::string pretty(const Value& value);
std::string pretty(const Record& value);

// Shortest text that reads back as the same double, always with a fraction or an exponent.
// Only for finite values.
std::string format_double(double value);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A file-system path as a JSON string value; fails with "path contains invalid UTF-8
// characters" when its bytes are not UTF-8.
Result<Record> path_value(std::string_view path);

}  // namespace tarnwick::json
