#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick {

// A layer error: a fixed display text and the texts of its chain of causes, outermost first.
template <class E>
concept LayerError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

// The program's general error value: a message and an optional cause, itself such a value.
// Copies share the (immutable) cause chain.
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // A layer's error becomes a chain with the same texts; nothing is added.
  template <LayerError E>
  static Error from(const E& e) {
    return chain(e.message(), e.causes());
  }
  // An operating-system error: its strerror text, nothing added.
  static Error from_errno(int errnum);
  static Error from(const std::error_code& ec);

  // Builds message -> causes[0] -> causes[1] -> ...
  static Error chain(std::string message, const std::vector<std::string>& causes);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  std::vector<std::string> causes() const;

  // The text written after "Error: " at exit, and used as a test's error text: the message,
  // then, when there are causes, an empty line, "Caused by:" and the causes (one cause indented
  // by four blanks; several numbered "    0: ", "    1: ", ...). No final line break.
  std::string report() const;
  // The message and its causes on one line, joined by ": " (for the trace).
  std::string one_line() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tarnwick
