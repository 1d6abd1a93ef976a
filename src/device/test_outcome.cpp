#include "tarnwick/device/test_outcome.hpp"

namespace tarnwick {

TestOutcome pass(std::string_view note) {
  return {TestOutcome::Pass{std::string(note)}};
}

TestOutcome mismatch_outcome(std::string_view expected, std::string_view found) {
  return {TestOutcome::Expected{std::string(expected), std::string(found)}};
}

TestOutcome fail_outcome(std::string_view what) {
  return {TestOutcome::Fail{std::string(what)}};
}

bool passed(const TestOutcome& outcome) {
  return std::holds_alternative<TestOutcome::Pass>(outcome.value);
}

std::string_view to_string(const TestOutcome& outcome) {
  return passed(outcome) ? "pass" : "fail";
}

json::Value to_json(const TestOutcome& outcome) {
  struct Visitor {
    json::Value operator()(const TestOutcome::Pass& p) const { return p.note; }
    json::Value operator()(const TestOutcome::Fail& f) const { return f.what; }
    json::Value operator()(const TestOutcome::Expected& e) const {
      json::Value v = json::Value::object();
      v["expected"] = e.expected;
      v["found"] = e.found;
      return v;
    }
  };
  return std::visit(Visitor{}, outcome.value);
}

std::string signature_line(std::span<const std::uint8_t> der) {
  std::string line = "[";
  for (std::size_t i = 0; i < der.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(der[i]);
  }
  line += "]\n";
  return line;
}

}  // namespace tarnwick
