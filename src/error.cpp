/*
 * Builds errors that carry a kind, a message and an optional chain of causes, and renders that
 * chain for people. Each error shares ownership of its cause, which is immutable, so copies are
 * cheap to chain. The lookups and both renderings walk from the outermost error inwards.
 */
#include "tarnwick/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarnwick {

Error::Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// Takes over the kind of the cause; the next constructor sets its own.
Error::Error(std::string message, Error cause)
    : kind_(cause.kind()),
      message_(std::move(message)),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(Kind kind, std::string message, Error cause)
    : kind_(kind),
      message_(std::move(message)),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_errno(int errnum, Kind otherwise) {
  return Error(error_kind::of_file_errno(errnum, otherwise), std::strerror(errnum));
}

Error Error::from(const std::error_code& ec, Kind otherwise) {
  // Only these two categories carry errno values; a number from another category would be misread
  // as one.
  const Kind kind =
      ec.category() == std::system_category() || ec.category() == std::generic_category()
          ? error_kind::of_file_errno(ec.value(), otherwise)
          : otherwise;
  return Error(kind, ec.message());
}

Error Error::chain(Kind kind, std::string message, const std::vector<std::string>& causes) {
  if (causes.empty()) return Error(kind, std::move(message));
  // Build from the innermost cause outwards.
  Error inner(kind, causes.back());
  // Starts at the last but one cause, as the last is already in inner. Message "m" with causes
  // "a", "b" reads "m: a: b", all of one kind.
  for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it) inner = Error(*it, inner);
  return Error(std::move(message), std::move(inner));
}

// Leaves this error unchanged and returns a copy with the code.
Error Error::with_response_code(ResponseCode code) const {
  Error copy = *this;
  copy.response_code_ = std::make_shared<const ResponseCode>(std::move(code));
  return copy;
}

// The outermost code wins when several errors in the chain have one.
const Error::ResponseCode* Error::response_code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->response_code_) return e->response_code_.get();
  }
  return nullptr;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) out.push_back(c->message());
  return out;
}

namespace {

// Appends text, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char ch : text) {
    out.push_back(ch);
    if (ch == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::one_line() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
  return out;
}

std::string Error::report() const {
  std::string out = message_;
  const auto list = causes();
  if (list.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause is not numbered. Several are numbered from 0, and the five-wide number plus ":
  // " makes the 7 columns that continuation lines are indented by.
  if (list.size() == 1) {
    out += "\n    ";
    append_indented(out, list.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, list[i], 7);
  }
  return out;
}

}  // namespace tarnwick
