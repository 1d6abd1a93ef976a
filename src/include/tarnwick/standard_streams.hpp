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
// Records what it found for closed_at_start().
Result<ClosedStreams> hold_standard_streams();

// What hold_standard_streams found (nothing closed before it ran, or in a test without it).
ClosedStreams closed_at_start();

// Replaces what closed_at_start() reports for the lifetime of the object (tests).
class ScopedClosedStreams {
 public:
  explicit ScopedClosedStreams(ClosedStreams closed);
  ~ScopedClosedStreams();
  ScopedClosedStreams(const ScopedClosedStreams&) = delete;
  ScopedClosedStreams& operator=(const ScopedClosedStreams&) = delete;

 private:
  ClosedStreams previous_;
};

// Whether descriptor `fd` can take output, found without writing to it: refused when it was
// closed at start (`closed`), is open for reading only, or is a pipe or socket whose reading
// end is gone. A full disk shows only when written to. Error (Usage):
//   standard output cannot take the result, so nothing was changed
// caused by "it was closed when tarnwick started", "it is open for reading only" or "nothing
// reads it any more (the other end of its pipe or socket is closed)".
Result<void> check_output(int fd, bool closed);

// check_output for standard output and what closed_at_start() found.
Result<void> check_standard_output();

}  // namespace tarnwick
