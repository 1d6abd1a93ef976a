/*
 * Implements the System interface with plain Linux calls for opening nodes, sockets and lock
 * files, moving bytes, locking and keeping time. Failures come back as error codes built from
 * errno, and calls cut short by a signal are repeated, so callers do not see EINTR from them. The
 * class keeps no state: descriptors belong to the caller, who passes them back in and closes them.
 */
#include "tpm/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tpm {
namespace {

// Reads errno, so call it right after the failed call, before a close() or anything else can
// overwrite it.
std::error_code last_error() {
  return {errno, std::system_category()};
}

class LinuxSystem final : public System {
 public:
  std::expected<int, std::error_code> open_node(const std::string& path) override {
    // Non-blocking, so a read() after a poll that woke too early returns EAGAIN instead of hanging
    // past the timeout.
    return open_retrying(path, O_RDWR | O_NONBLOCK);
  }

  std::expected<bool, std::error_code> is_character_device(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return S_ISCHR(st.st_mode);
  }

  std::expected<int, std::error_code> connect_socket(const std::string& path) override {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its final zero byte too, hence >= and the size() + 1 copied below.
    if (path.size() >= sizeof address.sun_path)
      return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a blocking connect to a listener whose queue is full waits until it accepts,
    // which may be never. A Unix socket answers at once, EAGAIN while the queue is full.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    int status = 0;
    do {
      status = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
      // Saved before close() and stat(), which may change errno.
      auto error = last_error();
      ::close(fd);
      // The kernel refuses a regular file as it refuses a socket nobody listens on.
      struct stat st {};
      if (error.value() == ECONNREFUSED && ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        error = std::error_code(ENOTSOCK, std::system_category());
      return std::unexpected(error);
    }
    // Reads wait in poll(); a write of a whole command may block as a node's does.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    return fd;
  }

  std::expected<int, std::error_code> open_lock_file(const std::string& path) override {
    return open_retrying(path, O_RDWR | O_CREAT);
  }

  void close(int fd) override { ::close(fd); }

  // Makes one successful write at most and returns its count, which can be less than the size of
  // the span.
  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override {
    while (true) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    // Fixed once, so signals and early wake-ups do not stretch the total wait.
    const auto deadline = now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
      pollfd p{fd, POLLIN, 0};
      // A deadline already past becomes a timeout of 0: poll() still looks once, so a response
      // that is ready gets read. A negative value would wait forever.
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
      if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
      if (ready < 0) continue;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // Zero bytes, the end of the stream, is passed on as a success of size 0.
      if (n >= 0) return static_cast<std::size_t>(n);
      // A kernel node may wake the poll before the response is complete.
      if (errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
    }
  }

  // An flock lock belongs to the open file description, so a second open of the same file
  // conflicts even within one process. False means that another holder has it.
  std::expected<bool, std::error_code> try_lock(int fd) override {
    while (true) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  void unlock(int fd) override { ::flock(fd, LOCK_UN); }

  void sleep(std::chrono::milliseconds duration) override {
    // 1500 ms becomes 1 s and 500,000,000 ns; the nanosecond part must stay below one second.
    timespec t{static_cast<time_t>(duration.count() / 1000),
               static_cast<long>(duration.count() % 1000) * 1'000'000};
    // On a signal the kernel stores the time left in t, so the next round sleeps only the rest.
    // The call returns its error directly and does not set errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

 private:
  static std::expected<int, std::error_code> open_retrying(const std::string& path, int flags) {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }
};

}  // namespace

std::shared_ptr<System> linux_system() {
  return std::make_shared<LinuxSystem>();
}

}  // namespace tpm
