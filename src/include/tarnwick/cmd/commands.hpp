#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <keys/keypair.hpp>
#include <span>
#include <string>

#include "tarnwick/device/device.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/json.hpp"

// The six subcommands. Each takes the device by reference, prints one JSON document through
// print_json on success, and returns device and key-layer errors unchanged (printed at exit).
namespace tarnwick::cmd {

namespace info {
struct Cmd {
  // Prints the device's information record.
  Result<void> run(const Device& device) const;
};
}  // namespace info

namespace key {
struct Cmd {
  bool generate = false;
  // Prints the key document of the device's key pair (a new one first with `generate`).
  Result<void> run(const Device& device) const;
};
// {"key": key string, "name": animal name of the key string}.
json::Value keypair_document(const keys::Keypair& keypair);
Result<void> print_keypair(const keys::Keypair& keypair);
}  // namespace key

namespace provision {
struct Cmd {
  // Prepares the device and prints the key document of its new key pair.
  Result<void> run(const Device& device) const;
};
}  // namespace provision

namespace config {
struct Cmd {
  // Prints the device's configuration record.
  Result<void> run(const Device& device) const;
};
}  // namespace config

namespace test {
struct Cmd {
  // Runs every self-test of the device and prints the report; failed tests do not fail the
  // command, a device that has no tests to give (a secure element's slot above 15) does.
  Result<void> run(const Device& device) const;
};
// A test's name with what it returned.
struct TestResult {
  std::string name;
  Result<TestOutcome> result;
};
// "fail" for an error, else the outcome's text form.
std::string_view test_result_to_pass_fail(const Result<TestOutcome>& result);
// ("checks", the outcome) or ("error", Fail holding the error's report).
std::pair<std::string, TestOutcome> test_result_to_json(const Result<TestOutcome>& result);
// {"result": overall verdict, "tests": {name: {"checks"|"error": ..., "result": ...}}}.
json::Value report(const std::vector<TestResult>& results);
}  // namespace test

namespace bench {
// Where the timing and the messages come from; the real ones are the monotonic clock and the
// operating system's random source.
struct Sources {
  std::function<std::chrono::nanoseconds()> now;
  std::function<Result<void>(std::span<std::uint8_t>)> random;
};
Sources system_sources();

struct Cmd {
  std::uint32_t iterations = 100;
  // Signs `iterations` random 32-byte messages with the device's key pair, timing only the
  // signing, and prints {"avg_ms", "iterations", "rate"}.
  Result<void> run(const Device& device) const;
  Result<void> run(const Device& device, const Sources& sources) const;
};
// avg_ms from the whole milliseconds of `total`, rate from its nanoseconds; both rounded half
// away from zero to two places, null when not finite.
json::Value report(std::uint32_t iterations, std::chrono::nanoseconds total);
}  // namespace bench

}  // namespace tarnwick::cmd
