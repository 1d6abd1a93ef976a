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

namespace secure_element {

// The two advisory locks a process can hold on an open device node. Both belong to the node, so
// every process that opens it (by any path) sees them; they are independent of each other.
enum class AdvisoryLock {
  Queue,   // the place in line for the device lock
  Device,  // the chip itself
};

// The narrow seam through which both links reach the operating system. The shipped executable uses
// linux_system(); tests script exchanges byte by byte with their own implementation, without real
// waits. File descriptors are plain ints here; TransportProtocol owns them through OsFile.
class System {
 public:
  virtual ~System() = default;

  // open(2) of `path` with `flags` (O_CLOEXEC is always added). Returns the descriptor.
  virtual std::expected<int, std::error_code> open(const std::string& path, int flags) = 0;
  virtual void close(int fd) = 0;
  // Reads at most buffer.size() bytes, waiting at most `timeout` for data to arrive. Returns the
  // number of bytes read (at least 1); no data within the timeout gives std::errc::timed_out.
  virtual std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                           std::chrono::milliseconds timeout) = 0;
  // One write(2) call; returns how many bytes it accepted.
  virtual std::expected<std::size_t, std::error_code> write(
      int fd, std::span<const std::uint8_t> bytes) = 0;
  // ioctl(2) with an integer or pointer argument (pointers passed as their address value).
  virtual std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                                    unsigned long arg) = 0;
  // Puts a serial port into raw mode: the given baud rate, 7 data bits, no parity, 1 stop bit, no
  // flow control, receiver on, modem lines ignored.
  virtual std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) = 0;
  // Changes the baud rate of an already configured serial port.
  virtual std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) = 0;
  // Waits until everything written to the serial port has left it (tcdrain).
  virtual std::expected<void, std::error_code> drain_output(int fd) = 0;
  // Drops what the serial port has received and not yet been read (TCIFLUSH). What was written
  // stays: a pseudo-terminal, a port bridged over the network or a deep transmit FIFO may still
  // hold it on its way to the chip.
  virtual std::expected<void, std::error_code> discard_input(int fd) = 0;
  // Blocking sleep with microsecond resolution.
  virtual void sleep(std::chrono::microseconds duration) = 0;
  // Monotonic time; deadlines for a late reply are measured with it.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Takes `which` lock on the node of `fd` without waiting: true when taken (or already held
  // through this descriptor), false while another open file of the node holds it.
  virtual std::expected<bool, std::error_code> try_lock(int fd, AdvisoryLock which) = 0;
  virtual void unlock(int fd, AdvisoryLock which) = 0;
};

// The real calls: open/close/read (poll-based timeout)/write/ioctl, termios, clock_nanosleep,
// the monotonic clock, flock (device) and an open-file-description record lock on byte 0 (queue).
std::shared_ptr<System> linux_system();

// Move-only owner of one descriptor, the only one in the program: closes it through its System
// when dropped. A descriptor the caller got from a plain system call belongs to linux_system().
class OsFile {
 public:
  OsFile() = default;
  OsFile(std::shared_ptr<System> system, int fd) : system_(std::move(system)), fd_(fd) {}
  OsFile(OsFile&& other) noexcept
      : system_(std::move(other.system_)), fd_(std::exchange(other.fd_, -1)) {}
  OsFile& operator=(OsFile&& other) noexcept {
    if (this != &other) {
      reset();
      system_ = std::move(other.system_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  ~OsFile() { reset(); }

  int fd() const { return fd_; }
  System& system() const { return *system_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it (a caller that must see close's result closes it).
  int release() { return std::exchange(fd_, -1); }

  void reset() {
    if (fd_ >= 0 && system_) system_->close(fd_);
    fd_ = -1;
  }

 private:
  std::shared_ptr<System> system_;
  int fd_ = -1;
};

}  // namespace secure_element
