#pragma once

#include <functional>
#include <string_view>

#include "tarnwick/error.hpp"

namespace tarnwick {

// Where the program's standard output goes. By default every write goes straight to file
// descriptor 1 (all bytes or an error with the operating system's text); tests install their own
// sink with ScopedOutput.
using OutputSink = std::function<Result<void>(std::string_view)>;

// Writes all of `bytes` to the current sink.
Result<void> write_output(std::string_view bytes);

// Replaces the sink for the lifetime of the object, restoring the previous one afterwards.
class ScopedOutput {
 public:
  explicit ScopedOutput(OutputSink sink);
  ~ScopedOutput();
  ScopedOutput(const ScopedOutput&) = delete;
  ScopedOutput& operator=(const ScopedOutput&) = delete;

 private:
  OutputSink previous_;
};

}  // namespace tarnwick
