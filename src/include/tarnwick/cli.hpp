#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarnwick {

// Runs the program on its arguments (without the program name) and returns the exit status.
// Help, version and parser messages go to `out` / `err`; a command's JSON goes to the program's
// output (output.hpp); a command's error report ("Error: ...") goes to `err`.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick
