#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "tarnwick/error.hpp"

namespace tarnwick {

// What a file-system object is, for a refusal that names it ("a directory", "a FIFO", ...);
// empty for a regular file and for anything without a name of its own.
std::string_view file_type_name(mode_t mode);

// `<what> "<path>" is a FIFO, not a regular file` (or `... is not a regular file` when the kind
// has no name), of the given kind. `what` says which file the user gave: "key file",
// "message file".
Error not_a_regular_file(Error::Kind kind, std::string_view what, const std::string& path,
                         mode_t mode);

}  // namespace tarnwick
