#include "fuzzed_system.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace secure_element::fuzzing {
namespace {

constexpr int fake_fd = 5;

// The transmit flag 0x88 as the host's UART sends it: least significant bit first, 0xFD for a
// zero and 0xFF for a one.
constexpr std::array<std::uint8_t, 8> transmit_flag{0xFD, 0xFD, 0xFD, 0xFF, 0xFD, 0xFD, 0xFD, 0xFF};

std::error_code err(std::errc e) {
  return std::make_error_code(e);
}

class FuzzedSystem final : public System {
 public:
  FuzzedSystem(std::span<const std::uint8_t> input, std::span<const std::uint8_t> line)
      : input_(input), line_(line.begin(), line.end()) {}

  std::expected<int, std::error_code> open(const std::string&, int) override { return fake_fd; }
  void close(int) override {}

  std::expected<std::size_t, std::error_code> read(int, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    if (line_.empty()) {
      now_ += timeout;
      return std::unexpected(err(std::errc::timed_out));
    }
    if (buffer.empty()) return 0;
    buffer[0] = line_.front();
    line_.pop_front();
    return 1;
  }

  // Every byte comes straight back as its echo, with bit 7 cleared (7 data bits); a transmit
  // flag is followed by the reply the input gives.
  std::expected<std::size_t, std::error_code> write(int,
                                                    std::span<const std::uint8_t> bytes) override {
    for (auto b : bytes) line_.push_back(static_cast<std::uint8_t>(b & 0x7F));
    if (std::ranges::equal(bytes, transmit_flag)) queue_reply();
    return bytes.size();
  }

  std::expected<int, std::error_code> ioctl(int, unsigned long request,
                                            unsigned long arg) override {
    if (request == I2C_FUNCS) {
      const auto caps = take();
      if (!caps) return std::unexpected(err(std::errc::io_error));
      *reinterpret_cast<unsigned long*>(arg) = *caps & I2C_FUNC_10BIT_ADDR;
      return 0;
    }
    if (request != I2C_RDWR) return 0;  // ten-bit switch and address binding always work
    const auto* data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg);
    for (i2c_msg& m : std::span(data->msgs, data->nmsgs)) {
      if ((m.flags & I2C_M_RD) == 0) continue;
      const auto k = take();
      if (!k || *k >= 0x80) return std::unexpected(err(std::errc::no_such_device_or_address));
      std::memset(m.buf, 0xFF, m.len);
      for (std::size_t j = 0; j < *k && j < m.len; ++j) {
        const auto b = take();
        if (!b) break;
        m.buf[j] = *b;
      }
    }
    return 0;
  }

  std::expected<void, std::error_code> configure_serial(int, std::uint32_t) override { return {}; }
  std::expected<void, std::error_code> set_baud(int, std::uint32_t) override { return {}; }
  // Written bytes are on the line at once (their echo is queued at the write).
  std::expected<void, std::error_code> drain_output(int) override { return {}; }
  std::expected<void, std::error_code> discard_input(int) override {
    line_.clear();
    return {};
  }
  // Time passes only in sleeps and read timeouts, so polling a busy chip runs without waiting.
  void sleep(std::chrono::microseconds duration) override { now_ += duration; }
  std::chrono::steady_clock::time_point now() override { return now_; }
  // One process alone on the node: every lock is free.
  std::expected<bool, std::error_code> try_lock(int, AdvisoryLock) override { return true; }
  void unlock(int, AdvisoryLock) override {}

 private:
  // The next input byte, or nothing when the input is used up.
  std::optional<std::uint8_t> take() {
    if (input_.empty()) return std::nullopt;
    const std::uint8_t b = input_.front();
    input_ = input_.subspan(1);
    return b;
  }

  void queue_reply() {
    const auto k = take();
    if (!k) return;
    if (*k >= 0x80) {
      for (int i = 0; i < *k - 0x80; ++i) {
        const auto symbol = take();
        if (!symbol) return;
        line_.push_back(*symbol);
      }
      return;
    }
    for (int i = 0; i < *k; ++i) {
      const auto byte = take();
      if (!byte) return;
      for (int bit = 0; bit < 8; ++bit) line_.push_back(((*byte >> bit) & 1U) ? 0x7F : 0x7D);
    }
  }

  std::span<const std::uint8_t> input_;
  std::deque<std::uint8_t> line_;  // what the host will read from the serial port
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace

std::shared_ptr<System> fuzzed_system(std::span<const std::uint8_t> input) {
  return std::make_shared<FuzzedSystem>(input, std::span<const std::uint8_t>{});
}

std::shared_ptr<System> line_holding(std::span<const std::uint8_t> symbols) {
  return std::make_shared<FuzzedSystem>(std::span<const std::uint8_t>{}, symbols);
}

}  // namespace secure_element::fuzzing
