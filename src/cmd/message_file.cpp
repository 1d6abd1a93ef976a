#include "tarnwick/cmd/message_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <secure_element/system.hpp>
#include <string_view>

#include "tarnwick/file_type.hpp"
#include "tarnwick/standard_streams.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view limit_text = "16 MiB (16777216 bytes)";
static_assert(max_message_size == 16777216);

// Reads until end of file, or until one byte past the limit, which tells a message that is too
// long without reading it whole. errno is returned on failure.
std::expected<std::vector<std::uint8_t>, int> read_limited(int fd) {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  while (size <= max_message_size) {
    if (bytes.size() == size) {
      bytes.resize(std::min(max_message_size + 1, std::max<std::size_t>(size * 2, 4096)));
    }
    const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  return bytes;
}

Result<std::vector<std::uint8_t>> read_standard_input() {
  // It is held on /dev/null since, where it would read as an empty message: the signature or
  // the check of a message that was never given.
  if (closed_at_start().input) {
    return fail(Error(Error::Kind::Usage, "cannot read the message from standard input",
                      Error(Error::Kind::Usage, "standard input was closed when tarnwick started")));
  }
  auto bytes = read_limited(STDIN_FILENO);
  if (!bytes) {
    return fail(Error("cannot read the message from standard input",
                      Error::from_errno(bytes.error(), Error::Kind::Usage)));
  }
  if (bytes->size() > max_message_size) {
    return fail(Error::Kind::Usage,
                fmt::format("the message on standard input is larger than {}", limit_text));
  }
  return std::move(*bytes);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_message_file(const std::string& path) {
  if (path == "-") return read_standard_input();
  const auto cannot_read = [&path](int errnum) {
    return fail(Error(fmt::format("cannot read message file \"{}\"", path),
                      Error::from_errno(errnum, Error::Kind::Usage)));
  };
  // Fetched first: its first use may run system calls, and errno must stay the open's.
  const auto system = secure_element::linux_system();
  // O_NONBLOCK: a FIFO without a writer must not hang the open before it is refused below.
  const secure_element::OsFile file(
      system, ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return cannot_read(errno);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return cannot_read(errno);
  if (!S_ISREG(st.st_mode)) {
    return fail(not_a_regular_file(Error::Kind::Usage, "message file", path, st.st_mode));
  }
  const auto too_large = [&path] {
    return fail(Error::Kind::Usage,
                fmt::format("message file \"{}\" is larger than {}", path, limit_text));
  };
  if (st.st_size > static_cast<off_t>(max_message_size)) return too_large();
  // The file may have grown since fstat: the read itself stops past the limit too.
  auto bytes = read_limited(file.fd());
  if (!bytes) return cannot_read(bytes.error());
  if (bytes->size() > max_message_size) return too_large();
  return std::move(*bytes);
}

}  // namespace tarnwick
