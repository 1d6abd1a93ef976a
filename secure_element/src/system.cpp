#include "secure_element/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace secure_element {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::expected<speed_t, std::error_code> speed_for(std::uint32_t baud) {
  switch (baud) {
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
}

// A pseudo-terminal (the simulator's stand-in for the UART) always keeps 8 data bits, and the C
// library reports EINVAL when that refusal was the only change requested. The symbols are chosen to
// read the same with 7 or 8 data bits, so such a port is usable; anything else it refused is not.
bool only_size_differs(int fd, const termios& wanted) {
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return false;
  const auto size = static_cast<tcflag_t>(CSIZE);
  return now.c_iflag == wanted.c_iflag && now.c_oflag == wanted.c_oflag &&
         now.c_lflag == wanted.c_lflag && (now.c_cflag & ~size) == (wanted.c_cflag & ~size) &&
         ::cfgetispeed(&now) == ::cfgetispeed(&wanted) &&
         ::cfgetospeed(&now) == ::cfgetospeed(&wanted) && now.c_cc[VMIN] == wanted.c_cc[VMIN] &&
         now.c_cc[VTIME] == wanted.c_cc[VTIME];
}

class LinuxSystem final : public System {
 public:
  std::expected<int, std::error_code> open(const std::string& path, int flags) override {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }

  void close(int fd) override { ::close(fd); }

  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    // poll() rather than VTIME: VTIME counts tenths of a second and cannot express 50 ms.
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    ssize_t got = 0;
    do {
      got = ::read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    // Readable but no data: the other end hung up.
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return static_cast<std::size_t>(got);
  }

  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override {
    ssize_t put = 0;
    do {
      put = ::write(fd, bytes.data(), bytes.size());
    } while (put < 0 && errno == EINTR);
    if (put < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(put);
  }

  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override {
    int result = 0;
    do {
      result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(last_error());
    return result;
  }

  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override {
    const auto speed = speed_for(baud);
    if (!speed) return std::unexpected(speed.error());
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return std::unexpected(last_error());
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS7 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads are timed by poll(); read() itself must never block.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
      return std::unexpected(last_error());
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
      const std::error_code failure = last_error();
      if (failure != std::errc::invalid_argument || !only_size_differs(fd, tio)) {
        return std::unexpected(failure);
      }
    }
    // Opened non-blocking so that a missing carrier cannot hang the open; writes should block.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override {
    const auto speed = speed_for(baud);
    if (!speed) return std::unexpected(speed.error());
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return std::unexpected(last_error());
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
      return std::unexpected(last_error());
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> drain_output(int fd) override {
    int result = 0;
    do {
      result = ::tcdrain(fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> discard_input(int fd) override {
    if (::tcflush(fd, TCIFLUSH) != 0) return std::unexpected(last_error());
    return {};
  }

  void sleep(std::chrono::microseconds duration) override {
    if (duration.count() <= 0) return;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total_ns = static_cast<long long>(deadline.tv_nsec) + duration.count() * 1000LL;
    deadline.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000LL);
    deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000LL);
    // An absolute deadline keeps the wait exact across signal interruptions.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  // flock for the device and a record lock for the queue: Linux keeps the two kinds apart, so
  // one node carries both.
  std::expected<bool, std::error_code> try_lock(int fd, AdvisoryLock which) override {
    struct flock range = queue_range(F_WRLCK);
    int result = 0;
    do {
      result = which == AdvisoryLock::Device ? ::flock(fd, LOCK_EX | LOCK_NB)
                                             : ::fcntl(fd, F_OFD_SETLK, &range);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return true;
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(last_error());
  }

  void unlock(int fd, AdvisoryLock which) override {
    if (which == AdvisoryLock::Device) {
      ::flock(fd, LOCK_UN);
    } else {
      struct flock range = queue_range(F_UNLCK);
      ::fcntl(fd, F_OFD_SETLK, &range);
    }
  }

 private:
  static struct flock queue_range(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
  }
};

}  // namespace

std::shared_ptr<System> linux_system() {
  static const std::shared_ptr<System> system = [] {
    // The kernel may end a sleep up to the timer slack (50 us by default) late; a provisioning
    // run sleeps over a hundred times, and every wait is already as long as the chip needs.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return std::make_shared<LinuxSystem>();
  }();
  return system;
}

}  // namespace secure_element
