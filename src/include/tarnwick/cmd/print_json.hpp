#pragma once

#include <concepts>
#include <type_traits>

#include "tarnwick/error.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick {

// The only way a command writes its result: the whole pretty document is built in memory, then
// written with one line break to the program's output (see output.hpp). On failure nothing has
// been written.
Result<void> print_json(const json::Value& value);
Result<void> print_json(const json::Record& value);

// A record with a to_record() conversion (which may fail, e.g. for a path that is not UTF-8).
template <class T>
requires(!std::is_same_v<T, json::Value> && !std::is_same_v<T, json::Record>) &&
    requires(const T& t) {
  to_record(t);
}
Result<void> print_json(const T& record) {
  auto converted = to_record(record);
  if constexpr (std::is_same_v<decltype(converted), json::Record>) {
    return print_json(converted);
  } else {
    if (!converted) return fail(converted.error());
    return print_json(*converted);
  }
}

}  // namespace tarnwick
