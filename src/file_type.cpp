/*
 * Names a file's type from its mode bits and builds the error for a path that had to be a regular
 * file.
 */
#include "tarnwick/file_type.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace tarnwick {

std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  // Seen only with a mode from lstat(), since stat() follows links.
  if (S_ISLNK(mode)) return "a symbolic link";
  // Empty for a regular file or an unknown type; not_a_regular_file() then words its message
  // without a type.
  return {};
}

Error not_a_regular_file(Error::Kind kind, std::string_view what, const std::string& path,
                         mode_t mode) {
  const std::string_view type = file_type_name(mode);
  return Error(kind, type.empty()
                         ? fmt::format("{} \"{}\" is not a regular file", what, path)
                         : fmt::format("{} \"{}\" is {}, not a regular file", what, path, type));
}

}  // namespace tarnwick
