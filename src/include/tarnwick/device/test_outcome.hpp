#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/json.hpp"

namespace tarnwick {

// What a self-test found when it ran to its end.
struct TestOutcome {
  struct Pass {
    std::string note;  // what passed, e.g. "ok" or a key string
    bool operator==(const Pass&) const = default;
  };
  struct Fail {
    std::string what;  // what went wrong (the test command puts an error's report here)
    bool operator==(const Fail&) const = default;
  };
  struct Expected {
    std::string expected;
    std::string found;
    bool operator==(const Expected&) const = default;
  };
  std::variant<Pass, Fail, Expected> value;

  bool operator==(const TestOutcome&) const = default;
};

// A passed outcome holding the text form of `value` (a text, or anything with to_string()).
TestOutcome pass(std::string_view note);
template <class T>
requires requires(const T& t) {
  { t.to_string() } -> std::convertible_to<std::string>;
}
TestOutcome pass(const T& value) {
  return pass(std::string_view(value.to_string()));
}

// The failed comparison: what the test expected and what it found instead; a test that finds the
// two equal returns pass() instead.
TestOutcome mismatch_outcome(std::string_view expected, std::string_view found);

TestOutcome fail_outcome(std::string_view what);

// True for Pass only.
bool passed(const TestOutcome& outcome);

// "pass" or "fail".
std::string_view to_string(const TestOutcome& outcome);

// Pass and Fail: the string of their text; Expected: {"expected": ..., "found": ...}.
json::Value to_json(const TestOutcome& outcome);

// A signature as a sign test prints it while it runs: the DER bytes as a bracketed list of decimal
// values on a line of its own, e.g. "[48, 69, ...]\n".
std::string signature_line(std::span<const std::uint8_t> der);

}  // namespace tarnwick
