#pragma once

#include <memory>
#include <ostream>
#include <secure_element/system.hpp>
#include <string>
#include <vector>

namespace tarnwick {

// Runs the program on its arguments (without the program name) and returns the exit status.
// Help, version and parser messages go to `out` / `err`; a command's JSON goes to the program's
// output (output.hpp); a command's error report ("Error: ...") goes to `err`. A chip is reached
// through `system` (with --verbose, through a traced wrapper of it); a chip opened by the run
// stays open until the process ends.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::shared_ptr<secure_element::System>& system);

}  // namespace tarnwick
