#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick {

// No message that a command signs or checks is longer than this (16 MiB): enough for any
// challenge or firmware digest input, and a bound on what a mistyped path can make us read.
inline constexpr std::size_t max_message_size = std::size_t{16} * 1024 * 1024;

// The whole content of the file at `path`, or of standard input for "-". Nothing is read past
// the limit. Errors:
//   cannot read message file "<path>"       caused by the operating system's error (open, read)
//   message file "<path>" is a directory, not a regular file    (also a FIFO, a socket, a
//                                            character or block device; refused before reading)
//   message file "<path>" is larger than 16 MiB (16777216 bytes)
//   cannot read the message from standard input      caused by the operating system's error,
//                                            or by "standard input was closed when tarnwick
//                                            started" (closed_at_start; nothing is read)
//   the message on standard input is larger than 16 MiB (16777216 bytes)
Result<std::vector<std::uint8_t>> read_message_file(const std::string& path);

}  // namespace tarnwick
