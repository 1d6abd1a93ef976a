#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/device/test_outcome.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::test {

struct Cmd {
  // A chip's sign test passes after this many signatures (at least 1); unset, it runs until the
  // chip fails. The key-file tests do not look at it.
  std::optional<std::uint32_t> count = std::nullopt;
  // Runs every self-test of the device and prints the report; failed tests do not fail the
  // command, a device that has no tests to give (a secure element's slot above 15) does.
  Result<void> run(const Device& device) const;
};

// A test's name with what it returned.
struct TestResult {
  std::string name;
  Result<TestOutcome> result;
};
// {"result": overall verdict, "tests": {name: {"checks"|"error": ..., "result": ...}}}.
json::Value report(const std::vector<TestResult>& results);

}  // namespace tarnwick::cmd::test
