/*
 * Runs the device's tests one after another and prints a JSON report with an entry per test name
 * and an overall result. The optional count is checked while the command is being built and then
 * handed to the device when it lists its tests. A test that fails becomes an entry in the report
 * and does not stop the ones after it.
 */
#include "tarnwick/cmd/test.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::test {

namespace {

// "fail" for an error, else the outcome's text form.
std::string_view test_result_to_pass_fail(const Result<TestOutcome>& result) {
  if (!result) return "fail";
  return to_string(*result);
}

// The member of a test's entry that says what it found, with its value: ("checks", the outcome),
// or ("error", a Fail holding the error's report).
std::pair<std::string, TestOutcome> checks_or_error(const Result<TestOutcome>& result) {
  if (!result) return {"error", fail_outcome(result.error().report())};
  return {"checks", *result};
}

}  // namespace

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand("test", "Read the slot configuration for a given slot");
  auto count = std::make_shared<std::string>();
  CLI::Option* option =
      sub->add_option("--count", *count,
                      "On a chip, pass the sign test after this many signatures (at least 1) "
                      "instead of signing until the chip fails")
          ->type_name("<count>")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return {sub, [count, option](const Parsed& parsed) -> std::optional<Run> {
            // Asking the option whether it was given, and not whether the string is empty, sends
            // an explicitly empty value on to the number check.
            if (option->count() == 0) return run_of(Cmd{});
            // The limit is the largest std::uint32_t, so the cast below loses nothing.
            const auto n = parse_unsigned(*count, 0xFFFFFFFFu);
            if (!n || *n == 0) {
              // Two cases end here: n holding zero, which parsed well but is not allowed, and n
              // holding a parse error. Returning nothing means no command is run.
              parsed.err << "error: Invalid value for '--count <count>': "
                         << (n ? "number would be zero for non-zero type" : describe(n.error()))
                         << "\n";
              return std::nullopt;
            }
            return run_of(Cmd{static_cast<std::uint32_t>(*n)});
          }};
}

json::Value report(const std::vector<TestResult>& results) {
  // With no results this stays true, so an empty list is reported as "pass".
  bool all_passed = true;
  json::Value tests = json::Value::object();
  for (const auto& [name, result] : results) {
    // This looks at every result, including those whose entry is later replaced: if two tests
    // share a name and only the first fails, the entry shows the second but the document still
    // says "fail".
    if (!result || !passed(*result)) all_passed = false;
    const auto [member, outcome] = checks_or_error(result);
    json::Value entry = json::Value::object();
    entry["result"] = std::string(test_result_to_pass_fail(result));
    entry[member] = to_json(outcome);
    tests[name] = std::move(entry);  // a later test of the same name replaces the earlier one
  }
  json::Value document = json::Value::object();
  document["result"] = all_passed ? "pass" : "fail";
  document["tests"] = std::move(tests);
  return document;
}

Result<void> Cmd::run(const Device& device) const {
  const auto tests = device.get_tests(count);
  if (!tests) return fail(tests.error());
  std::vector<TestResult> results;
  for (const auto& t : *tests) {
    std::string name = t.name();
    // The error of a test is kept in its result; only a failure to list the tests or to print ends
    // the command with an error.
    results.push_back(TestResult{std::move(name), t.run()});
  }
  return print_json(report(results));
}

}  // namespace tarnwick::cmd::test
