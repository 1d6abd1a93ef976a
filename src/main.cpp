#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "keys/secret.hpp"
#include "tarnwick/cli.hpp"

int main(int argc, char** argv) {
  keys::protect_process_secrets();
  // A closed pipe on standard output must come back as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarnwick::run_cli(args, std::cout, std::cerr);
}
