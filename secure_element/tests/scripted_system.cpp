/*
 * Puts a recording layer in front of another System. Most overrides work in the same order: log
 * the call, return the scripted error if one is set, otherwise forward to the inner system. A
 * failed call therefore shows in the log but never reaches the simulator. The test and the wrapper
 * share one Script, so a test can clear records or set failures between calls and the next call
 * sees the change. Lock attempts differ, as they are logged by outcome and in a list of their own.
 */
#include "scripted_system.hpp"

#include <fmt/format.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace secure_element::testing {

std::chrono::microseconds Script::total_sleep() const {
  std::chrono::microseconds sum{0};
  for (auto s : sleeps) sum += s;
  return sum;
}

// Copies the bytes of each write and leaves out the times. Writes that were scripted to fail are
// included, since they are recorded before the failure is checked.
std::vector<Bytes> Script::written() const {
  std::vector<Bytes> out;
  for (const auto& w : writes) out.push_back(w.bytes);
  return out;
}

namespace {

class ScriptedSystem final : public System {
 public:
  ScriptedSystem(std::shared_ptr<System> inner, std::shared_ptr<Script> script)
      : inner_(std::move(inner)), s_(std::move(script)) {}

  std::expected<int, std::error_code> open(const std::string& path, int flags) override {
    s_->calls.push_back("open " + path);
    // The path must match exactly. The entry stays in the map, so every later open of that path
    // fails too until the test removes it.
    if (auto it = s_->open_failures.find(path); it != s_->open_failures.end()) {
      return std::unexpected(it->second);
    }
    return inner_->open(path, flags);
  }

  void close(int fd) override {
    s_->calls.push_back("close");
    ++s_->closed;
    inner_->close(fd);
  }

  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    // Reads that ask for 50 ms leave no line, so expected call lists hold only the reads with
    // another timeout, given in milliseconds.
    if (timeout != std::chrono::milliseconds(50)) {
      s_->calls.push_back(fmt::format("read with timeout {}", timeout.count()));
    }
    // Noise is handed out first, without regard to the timeout. One read never mixes it with bytes
    // from the line: with 3 noise bytes left and room for 8, it returns 3.
    if (s_->noise.empty() || buffer.empty()) return inner_->read(fd, buffer, timeout);
    std::size_t n = 0;
    for (; n < buffer.size() && !s_->noise.empty(); ++n) {
      buffer[n] = s_->noise.front();
      s_->noise.pop_front();
    }
    return n;
  }

  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override {
    s_->calls.push_back(fmt::format("write {}", bytes.size()));
    // The span only refers to the caller's memory, so the bytes are copied. The time is taken
    // before the inner write and marks its start.
    s_->writes.push_back({inner_->now(), Bytes(bytes.begin(), bytes.end())});
    if (s_->serial_write_failure) return std::unexpected(*s_->serial_write_failure);
    return inner_->write(fd, bytes);
  }

  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override {
    std::optional<std::error_code> failure;
    // The meaning of arg depends on the request: an address for I2C_FUNCS and I2C_RDWR, the plain
    // value for I2C_TENBIT and I2C_SLAVE_FORCE.
    switch (request) {
      case I2C_FUNCS:
        s_->calls.push_back("I2C_FUNCS");
        if (s_->funcs_failure) {
          *reinterpret_cast<unsigned long*>(arg) = I2C_FUNC_10BIT_ADDR;
          failure = s_->funcs_failure;
        }
        break;
      case I2C_TENBIT:
        s_->calls.push_back(fmt::format("I2C_TENBIT {}", arg));
        failure = s_->tenbit_failure;
        break;
      case I2C_SLAVE_FORCE:
        s_->calls.push_back(fmt::format("I2C_SLAVE_FORCE {:#x}", arg));
        failure = s_->slave_failure;
        break;
      case I2C_RDWR:
        s_->calls.push_back(
            fmt::format("I2C_RDWR {}", reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg)->nmsgs));
        failure = s_->transfer_failure;
        break;
      default:
        s_->calls.push_back(fmt::format("ioctl {:#x}", request));
    }
    // Checked once after the switch, so a failing request has already been logged by its own case.
    if (failure) return std::unexpected(*failure);
    return inner_->ioctl(fd, request, arg);
  }

  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override {
    s_->calls.push_back(fmt::format("configure {}", baud));
    if (s_->configure_failure) return std::unexpected(*s_->configure_failure);
    return inner_->configure_serial(fd, baud);
  }

  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override {
    s_->calls.push_back(fmt::format("baud {}", baud));
    // Only the change to 115200 can be made to fail; a change to any other rate is still
    // forwarded.
    if (baud == 115200 && s_->wake_baud_failure) return std::unexpected(*s_->wake_baud_failure);
    return inner_->set_baud(fd, baud);
  }

  std::expected<void, std::error_code> drain_output(int fd) override {
    s_->calls.push_back("drain");
    return inner_->drain_output(fd);
  }

  std::expected<void, std::error_code> discard_input(int fd) override {
    s_->calls.push_back("discard input");
    // Scripted noise lives in the Script, so a discard does not remove it and later reads still
    // return it.
    return inner_->discard_input(fd);
  }

  void sleep(std::chrono::microseconds duration) override {
    s_->calls.push_back(fmt::format("sleep {}", duration.count()));
    s_->sleeps.push_back(duration);
    // Forwarded as well as recorded, because now() reports the inner system's time and a wait has
    // to take effect there.
    inner_->sleep(duration);
  }

  std::chrono::steady_clock::time_point now() override { return inner_->now(); }

  std::expected<bool, std::error_code> try_lock(int fd, AdvisoryLock which) override {
    const bool device = which == AdvisoryLock::Device;
    const std::string name = device ? "device" : "queue";
    // Comes before the refusal counters, so a scripted error does not use up a refusal.
    if (s_->lock_failure) {
      s_->lock_calls.push_back("failed " + name);
      return std::unexpected(*s_->lock_failure);
    }
    int& refusals = device ? s_->device_refusals : s_->queue_refusals;
    if (refusals != 0) {
      // A count of 2 refuses twice and then lets tries through. A negative count is never changed,
      // so it refuses for good. A refusal is a false result, not an error.
      if (refusals > 0) --refusals;
      s_->lock_calls.push_back("refused " + name);
      return false;
    }
    const auto taken = inner_->try_lock(fd, which);
    // Only a lock really taken is logged and marked as held. An error or a refusal from the inner
    // system is passed back without a line.
    if (taken && *taken) {
      s_->lock_calls.push_back("took " + name);
      (device ? s_->holds_device : s_->holds_queue) = true;
    }
    return taken;
  }

  void unlock(int fd, AdvisoryLock which) override {
    const bool device = which == AdvisoryLock::Device;
    s_->lock_calls.push_back(device ? "unlock device" : "unlock queue");
    (device ? s_->holds_device : s_->holds_queue) = false;
    inner_->unlock(fd, which);
  }

 private:
  std::shared_ptr<System> inner_;
  std::shared_ptr<Script> s_;
};

}  // namespace

std::shared_ptr<System> scripted(std::shared_ptr<System> inner, std::shared_ptr<Script> script) {
  return std::make_shared<ScriptedSystem>(std::move(inner), std::move(script));
}

}  // namespace secure_element::testing
