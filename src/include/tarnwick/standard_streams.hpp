#pragma once

#include "tarnwick/error.hpp"

namespace tarnwick {

// Which of the standard descriptors 0, 1 and 2 were closed when the program started.
struct ClosedStreams {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no file the program
// opens later (the chip link, a key file, the random source) takes that number and receives
// bytes meant for standard output or standard error. Must run before anything else opens a file.
// Error: the operating system's, when /dev/null cannot be opened.
Result<ClosedStreams> hold_standard_streams();

}  // namespace tarnwick
