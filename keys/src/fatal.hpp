#pragma once

#include <string_view>

namespace keys::detail {

// Programming errors and a failing random source end the program: the message goes to standard
// error and the process aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace keys::detail
