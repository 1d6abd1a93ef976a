#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "keys/secret.hpp"
#include "secure_element/system.hpp"
#include "tarnwick/cli.hpp"
#include "tarnwick/output.hpp"
#include "tarnwick/standard_streams.hpp"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor would otherwise be handed to the
  // next file opened, and the JSON or the error report would be written into it.
  const auto closed = tarnwick::hold_standard_streams();
  if (!closed) {
    // Descriptor 2 is either the caller's or still closed (the write then fails harmlessly).
    std::cerr << "Error: " << closed.error().report() << "\n";
    return 1;
  }

  // Output meant for a standard output that was closed at start fails as a write to a closed
  // descriptor does, so the command ends with status 1 rather than succeed unseen.
  std::optional<tarnwick::ScopedOutput> closed_output;
  if (closed->output) {
    std::cout.setstate(std::ios::badbit);
    closed_output.emplace([](std::string_view) -> tarnwick::Result<void> {
      return tarnwick::fail(tarnwick::Error::from_errno(EBADF, tarnwick::Error::Kind::Internal));
    });
  }
  if (closed->error) std::cerr.setstate(std::ios::badbit);

  keys::protect_process_secrets();
  // A closed pipe on standard output must come back as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarnwick::run_cli(args, std::cout, std::cerr, secure_element::linux_system());
}
