#include "tarnwick/device/key_file_path.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "os_error.hpp"
#include "tarnwick/file_type.hpp"

namespace tarnwick::file {

namespace {

// Only the system makes nodes in /dev: a key file there is a slip for the chip's URL, and
// writing one would hide the missing device node behind a software key.
Error in_dev(const std::string& path, std::string_view name) {
  return Error(
      Error::Kind::Usage,
      fmt::format(
          "key file \"{}\" is in /dev, which holds device nodes, not key files; for a secure "
          "element on /dev/{} use ecc://{}",
          path, name, name));
}

// The name of `path` when it names an entry directly in /dev, read from the text alone ("."
// and ".." are resolved as written, repeated slashes count as one).
std::optional<std::string> name_in_dev(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.size() != 2 || parts[0] != "dev") return std::nullopt;
  return std::string(parts[1]);
}

}  // namespace

Error not_regular(const std::string& path, mode_t mode) {
  return not_a_regular_file(Error::Kind::BadKeyFile, "key file", path, mode);
}

std::pair<std::string, std::string> split_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Result<std::string> final_target(std::string path) {
  const std::string given = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(detail::os_error("readlink", path, "following the links of " + given));
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target.front() != '/') {
      const auto slash = path.rfind('/');
      if (slash != std::string::npos) target.insert(0, path, 0, slash + 1);
    }
    path = std::move(target);
  }
  errno = ELOOP;
  return fail(detail::os_error("follow links", given, "following the links of " + given));
}

Result<void> check_key_file(const std::string& path) {
  // It names no file at all, in /dev or anywhere: every operation that needs one refuses it.
  if (path.empty()) return {};
  if (const auto name = name_in_dev(path)) return fail(in_dev(path, *name));
  // Where the bytes would finally go: through any symbolic links, and with the directory's own
  // links resolved, so that no detour ends in /dev either.
  const auto target = final_target(path);
  if (!target) return {};  // the operation itself reports the link's fault
  const auto [dir, base] = split_directory(*target);
  // realpath into a PATH_MAX buffer: std::filesystem::canonical would add 20 KB to the executable.
  std::array<char, PATH_MAX> real{};
  if (::realpath(dir.c_str(), real.data()) != nullptr && std::string_view(real.data()) == "/dev")
    return fail(in_dev(path, base));
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(not_regular(path, st.st_mode));
  return {};
}

}  // namespace tarnwick::file
