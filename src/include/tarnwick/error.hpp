#pragma once

#include <concepts>
#include <cstdint>
#include <error_kind/error_kind.hpp>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick {

// A layer error: a fixed display text, the texts of its chain of causes, outermost first, and
// the kind its layer gives it.
template <class E>
concept LayerError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
  { kind_of(e) } -> std::same_as<error_kind::Kind>;
};

// The program's general error value: a kind, a message and an optional cause, itself such a
// value. The kind is given where the error arises; context added around a cause keeps the
// cause's kind unless the caller knows better (a key string typed on the command line). Copies
// share the (immutable) cause chain.
class Error {
 public:
  using Kind = error_kind::Kind;

  Error(Kind kind, std::string message);
  Error(std::string message, Error cause);
  Error(Kind kind, std::string message, Error cause);

  // A layer's error becomes a chain with the same texts and the layer's kind; nothing is added.
  template <LayerError E>
  static Error from(const E& e) {
    return chain(kind_of(e), e.message(), e.causes());
  }
  // An operating-system error of a file: its strerror text, nothing added. Refused access is
  // Permission (error_kind::of_file_errno); anything else, a missing file too, is `otherwise`.
  static Error from_errno(int errnum, Kind otherwise);
  static Error from(const std::error_code& ec, Kind otherwise);

  // Builds message -> causes[0] -> causes[1] -> ..., all of one kind.
  static Error chain(Kind kind, std::string message, const std::vector<std::string>& causes);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  std::vector<std::string> causes() const;

  // The text written after "Error: " at exit, and used as a test's error text: the message,
  // then, when there are causes, an empty line, "Caused by:" and the causes (one cause indented
  // by four blanks; several numbered "    0: ", "    1: ", ...). No final line break.
  std::string report() const;
  // The message and its causes on one line, joined by ": " (for the trace).
  std::string one_line() const;

  // A response code a device answered with, decoded (a TPM's): shown in the JSON error document.
  struct ResponseCode {
    std::string name;    // "TPM_RC_NV_DEFINED"; empty for a code without a name
    std::uint32_t value;
    std::string format;  // "error", "warning", "parameter", "handle", "session", ...
    std::uint8_t number;  // the parameter, handle or session it blames; 0 otherwise
  };
  // This error carrying `code`; the rest unchanged.
  Error with_response_code(ResponseCode code) const;
  // The first code carried by this error or one of its causes.
  const ResponseCode* response_code() const;

 private:
  Kind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ResponseCode> response_code_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace tarnwick
