#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace tpm {

// The seam through which the transport reaches the operating system. The shipped program uses
// linux_system(); tests script a TPM's answers with their own implementation and a clock they own.
class System {
 public:
  virtual ~System() = default;

  // open(2) of a kernel node, O_RDWR | O_NONBLOCK | O_CLOEXEC.
  virtual std::expected<int, std::error_code> open_node(const std::string& path) = 0;
  // Whether the open `fd` is a character device (a kernel's TPM node is; a regular file of the
  // same name is not).
  virtual std::expected<bool, std::error_code> is_character_device(int fd) = 0;
  // A connected SOCK_STREAM Unix socket to `path`, made at once or not at all: EAGAIN while the
  // listener's queue is full (it may take one later), ECONNREFUSED when nothing listens on the
  // socket, ENOTSOCK when `path` is no socket at all.
  virtual std::expected<int, std::error_code> connect_socket(const std::string& path) = 0;
  // open(2) of a lock file, created when missing (O_RDWR | O_CREAT | O_CLOEXEC, mode 0666 less
  // the umask).
  virtual std::expected<int, std::error_code> open_lock_file(const std::string& path) = 0;
  virtual void close(int fd) = 0;
  // One write(2); how many bytes it took.
  virtual std::expected<std::size_t, std::error_code> write(
      int fd, std::span<const std::uint8_t> bytes) = 0;
  // Waits at most `timeout` for data, then one read(2): the count read, 0 at the end of a stream;
  // std::errc::timed_out when nothing came.
  virtual std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                           std::chrono::milliseconds timeout) = 0;
  // flock(LOCK_EX | LOCK_NB): true when taken, false while another open file holds it.
  virtual std::expected<bool, std::error_code> try_lock(int fd) = 0;
  virtual void unlock(int fd) = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

std::shared_ptr<System> linux_system();

// Owns one descriptor and closes it through its system.
class Fd {
 public:
  Fd() = default;
  Fd(std::shared_ptr<System> system, int fd) : system_(std::move(system)), fd_(fd) {}
  Fd(Fd&& other) noexcept : system_(std::move(other.system_)), fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      system_ = std::move(other.system_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0 && system_) system_->close(fd_);
    fd_ = -1;
  }

 private:
  std::shared_ptr<System> system_;
  int fd_ = -1;
};

}  // namespace tpm
