/*
 * Output passes through one replaceable sink: write_output calls whatever current_sink holds,
 * which is write_stdout until a ScopedOutput swaps in another and puts the old one back.
 */
#include "tarnwick/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarnwick {

namespace {

Result<void> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, Error::Kind::Internal));
    }
    // A short write takes only the first n bytes; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

OutputSink& current_sink() {
  static OutputSink sink = write_stdout;
  return sink;
}

}  // namespace

Result<void> write_output(std::string_view bytes) {
  return current_sink()(bytes);
}

ScopedOutput::ScopedOutput(OutputSink sink) : previous_(std::move(current_sink())) {
  current_sink() = std::move(sink);
}

ScopedOutput::~ScopedOutput() {
  current_sink() = std::move(previous_);
}

}  // namespace tarnwick
