/*
 * Prints a JSON value or record in pretty form with a newline at the end, and returns the outcome
 * of the write.
 */
#include "tarnwick/cmd/print_json.hpp"

#include "tarnwick/output.hpp"

namespace tarnwick {

namespace {

Result<void> emit(std::string document) {
  document.push_back('\n');
  return write_output(document);
}

}  // namespace

Result<void> print_json(const json::Value& value) {
  return emit(json::pretty(value));
}
Result<void> print_json(const json::Record& value) {
  return emit(json::pretty(value));
}

}  // namespace tarnwick
