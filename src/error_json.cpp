#include "tarnwick/error_json.hpp"

#include <fmt/format.h>

#include "tarnwick/json.hpp"

namespace tarnwick {

std::string error_json(const Error& error) {
  json::Record doc = json::Record::object();
  doc["error"] = json::lossy_utf8(error.message());
  json::Record causes = json::Record::array();
  for (const auto& cause : error.causes()) causes.push_back(json::lossy_utf8(cause));
  doc["causes"] = std::move(causes);
  doc["kind"] = std::string(error_kind::name(error.kind()));
  doc["retry"] = error_kind::retry(error.kind());
  // Only where a device answered with a code of its own (a TPM), so other documents keep their
  // shape.
  if (const auto* code = error.response_code()) {
    json::Record rc = json::Record::object();
    rc["name"] = code->name.empty() ? json::Record(nullptr) : json::Record(code->name);
    rc["code"] = fmt::format("{:#x}", code->value);
    rc["format"] = code->format;
    rc["number"] = code->number;
    doc["response_code"] = std::move(rc);
  }
  // The texts are valid UTF-8 by now, so the writer has nothing to refuse.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwick
