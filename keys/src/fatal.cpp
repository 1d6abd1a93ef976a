/*
 * Prints a message and aborts, flushing first because abort may not flush streams.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace keys::detail {

void fatal(std::string_view message) {
  fmt::print(stderr, "fatal: {}\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace keys::detail
