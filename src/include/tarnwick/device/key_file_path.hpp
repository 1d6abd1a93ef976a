#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "tarnwick/error.hpp"

// Which paths may hold a key file, decided from the path's text and metadata alone: nothing is
// opened here.
namespace tarnwick::file {

// Whether `path` may be a key file: a regular file (or a symbolic link to one) or a name that
// does not exist yet. Refused, with the path and what it is in the message:
//   key file "<path>" is in /dev, which holds device nodes, not key files; for a secure element
//   on /dev/<name> use ecc://<name>      a path directly in /dev, existing or not (decided from
//                                         the text first, then again through links)
//   key file "<path>" is a directory, not a regular file   (also a character device, a block
//                                         device, a FIFO, a socket; else "is not a regular file")
// Faults of the path itself (a directory that cannot be searched, a link loop) are left to the
// operation that uses it, and so is the empty path, which names no file.
Result<void> check_key_file(const std::string& path);

// The refusal of `path`, found to be of the type in `mode`: "key file "<path>" is a directory, not
// a regular file" and the like.
Error not_regular(const std::string& path, mode_t mode);

// Follows symbolic links from `path` to the file they finally name (which need not exist); a
// relative link is read from its link's directory. Errors: readlink's; ELOOP after 40 links.
Result<std::string> final_target(std::string path);

// The directory and the last component of `path`: "." for a name without a slash, "/" for a name
// directly under the root.
std::pair<std::string, std::string> split_directory(const std::string& path);

}  // namespace tarnwick::file
