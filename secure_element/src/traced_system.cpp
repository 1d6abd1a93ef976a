/*
 * Wraps another System and writes a readable trace line for the calls made through it. An override
 * normally forwards to the wrapped object first, formats the arguments together with the outcome,
 * and hands back the inner result unchanged. Where text has to be built for the line, a
 * trace::on() check usually comes between the two, so the real call happens whether or not tracing
 * is on. The helpers before the class turn flags, lock results and I2C messages into that text.
 */
#include "secure_element/traced_system.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <fmt/format.h>

#include <span>
#include <string>
#include <trace/trace.hpp>

namespace secure_element {
namespace {

// The access mode is a field of values, not a set of independent bits, and O_RDONLY is 0 on Linux.
// It has to be masked out and compared; testing it with & could never recognise read-only.
std::string access_mode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDWR:
      return "O_RDWR";
    case O_WRONLY:
      return "O_WRONLY";
    default:
      return "O_RDONLY";
  }
}

// A lock attempt has three outcomes: an error is printed as its errno, while false is a normal
// answer meaning that the lock is already held.
std::string lock_outcome(const std::expected<bool, std::error_code>& result) {
  if (!result) return fmt::format("{}", trace::Errno{result.error()});
  return *result ? "taken" : "held by another process";
}

// Only the access mode and the two flags tested here are named; other bits drop out of the text.
// The O_CLOEXEC that LinuxSystem adds does not show either, since it is added below this layer.
std::string open_flags(int flags) {
  std::string text = access_mode(flags);
  if (flags & O_NOCTTY) text += "|O_NOCTTY";
  if (flags & O_NONBLOCK) text += "|O_NONBLOCK";
  return text;
}

// Looks only at success or failure, so it serves void results as well as int ones; a value is not
// printed.
template <class T>
std::string outcome(const std::expected<T, std::error_code>& result) {
  if (!result) return trace::describe(result.error());
  return "ok";
}

// Bytes that came from the other end, unless they are being withheld.
std::string received(std::span<const std::uint8_t> bytes) {
  // The length stays visible, so a withheld reply can still be checked for its size.
  if (trace::withheld()) return fmt::format("[{} bytes withheld]", bytes.size());
  return fmt::format("[{}]", trace::Hex{bytes});
}

// The messages of an I2C_RDWR argument as the simulator's bus log shows them: "w 60 [03 07 ...]",
// "r 60 [...]"; reads only after the call (`after`), when their buffers hold what came back.
std::string rdwr_messages(unsigned long arg, bool after) {
  // I2C_RDWR passes a pointer in the integer argument. The structure, its message array and their
  // buffers belong to the caller and must still be alive here.
  const auto* data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg);
  if (data == nullptr) return "(null)";
  std::string text = fmt::format("{} msg:", data->nmsgs);
  for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
    const auto& m = data->msgs[i];
    const std::span<const std::uint8_t> bytes(m.buf, m.len);
    if ((m.flags & I2C_M_RD) != 0) {
      text += after ? fmt::format(" r {:02x} {}", m.addr, received(bytes))
                    : fmt::format(" r {:02x} ({} bytes)", m.addr, m.len);
    } else {
      text += fmt::format(" w {:02x} [{}]", m.addr, trace::Hex{bytes});
    }
  }
  return text;
}

// A decorator: callers holding a System cannot tell it from the object it wraps, because results
// and errors pass through untouched.
class TracedSystem final : public System {
 public:
  explicit TracedSystem(std::shared_ptr<System> inner) : inner_(std::move(inner)) {}

  std::expected<int, std::error_code> open(const std::string& path, int flags) override {
    auto fd = inner_->open(path, flags);
    // The error code is already stored in the result, so the formatting below cannot disturb it as
    // it could errno.
    if (!trace::on()) return fd;
    if (fd) {
      trace::line("sys", "open {} {} -> fd {}", path, open_flags(flags), *fd);
    } else {
      trace::line("sys", "open {} {} -> {}", path, open_flags(flags), trace::describe(fd.error()));
    }
    return fd;
  }

  void close(int fd) override {
    inner_->close(fd);
    trace::line("sys", "close fd {}", fd);
  }

  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    auto got = inner_->read(fd, buffer, timeout);
    if (!trace::on()) return got;
    if (got) {
      // Only the bytes that arrived are shown: 4 bytes read into a buffer of 64 print as 4. The
      // clamp keeps first() within the span, which would otherwise be undefined behaviour.
      trace::line("sys", "read fd {} max {} within {} ms -> {}", fd, buffer.size(), timeout.count(),
                  received(buffer.first(std::min(*got, buffer.size()))));
    } else {
      trace::line("sys", "read fd {} max {} within {} ms -> {}", fd, buffer.size(), timeout.count(),
                  trace::describe(got.error()));
    }
    return got;
  }

  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override {
    auto put = inner_->write(fd, bytes);
    if (!trace::on()) return put;
    if (put) {
      // The whole request stands beside the count written, so a short write is visible in the
      // trace.
      trace::line("sys", "write fd {} [{}] -> {} written", fd, trace::Hex{bytes}, *put);
    } else {
      trace::line("sys", "write fd {} [{}] -> {}", fd, trace::Hex{bytes},
                  trace::describe(put.error()));
    }
    return put;
  }

  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override {
    auto result = inner_->ioctl(fd, request, arg);
    if (!trace::on()) return result;
    // What arg means depends on the request: a pointer to a result word, a plain number or a
    // pointer to a message list. Requests not listed print it as a number and never dereference
    // it.
    switch (request) {
      case I2C_FUNCS:
        // The kernel stores the capability mask through the pointer in arg, so it is read back
        // only after success.
        if (result) {
          trace::line("sys", "ioctl fd {} I2C_FUNCS -> {:#010x}", fd,
                      *reinterpret_cast<const unsigned long*>(arg));
        } else {
          trace::line("sys", "ioctl fd {} I2C_FUNCS -> {}", fd, outcome(result));
        }
        break;
      case I2C_TENBIT:
        trace::line("sys", "ioctl fd {} I2C_TENBIT {} -> {}", fd, arg, outcome(result));
        break;
      case I2C_SLAVE_FORCE:
        trace::line("sys", "ioctl fd {} I2C_SLAVE_FORCE {:#04x} ({}) -> {}", fd, arg, arg,
                    outcome(result));
        break;
      case I2C_RDWR:
        // Passing bool(result) means that a failed transfer lists its reads by length alone, while
        // the bytes to be written are still shown.
        trace::line("sys", "ioctl fd {} I2C_RDWR {} -> {}", fd, rdwr_messages(arg, bool(result)),
                    outcome(result));
        break;
      default:
        trace::line("sys", "ioctl fd {} {:#06x} {:#x} -> {}", fd, request, arg, outcome(result));
        break;
    }
    return result;
  }

  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override {
    auto result = inner_->configure_serial(fd, baud);
    if (!trace::on()) return result;
    trace::line("sys", "termios fd {} raw {} baud 7N1 -> {}", fd, baud, outcome(result));
    return result;
  }

  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override {
    auto result = inner_->set_baud(fd, baud);
    if (!trace::on()) return result;
    trace::line("sys", "termios fd {} {} baud -> {}", fd, baud, outcome(result));
    return result;
  }

  std::expected<void, std::error_code> drain_output(int fd) override {
    auto result = inner_->drain_output(fd);
    if (!trace::on()) return result;
    trace::line("sys", "tcdrain fd {} -> {}", fd, outcome(result));
    return result;
  }

  std::expected<void, std::error_code> discard_input(int fd) override {
    auto result = inner_->discard_input(fd);
    if (!trace::on()) return result;
    trace::line("sys", "tcflush fd {} TCIFLUSH (received bytes) -> {}", fd, outcome(result));
    return result;
  }

  void sleep(std::chrono::microseconds duration) override {
    // Logged before the wait, so the line marks where the pause begins. The time spent on logging
    // adds to the pause and never shortens it.
    trace::line("sys", "sleep {} us", duration.count());
    inner_->sleep(duration);
  }

  // Not traced: every poll of a busy chip reads the clock, and the lines carry the time anyway.
  std::chrono::steady_clock::time_point now() override { return inner_->now(); }

  std::expected<bool, std::error_code> try_lock(int fd, AdvisoryLock which) override {
    auto result = inner_->try_lock(fd, which);
    trace::line("sys", "lock fd {} {} -> {}", fd, which == AdvisoryLock::Device ? "device" : "queue",
                lock_outcome(result));
    return result;
  }

  void unlock(int fd, AdvisoryLock which) override {
    // Released before the line is written, so tracing does not prolong the time the lock is held.
    inner_->unlock(fd, which);
    trace::line("sys", "unlock fd {} {}", fd, which == AdvisoryLock::Device ? "device" : "queue");
  }

 private:
  // Calls dereference this without a check, so it must not be null. Shared ownership keeps the
  // wrapped System alive as long as the wrapper.
  std::shared_ptr<System> inner_;
};

}  // namespace

std::shared_ptr<System> traced(std::shared_ptr<System> inner) {
  return std::make_shared<TracedSystem>(std::move(inner));
}

}  // namespace secure_element
