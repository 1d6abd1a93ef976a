#include "fuzzed_system.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace secure_element::fuzzing {
namespace {

constexpr int fake_fd = 5;
constexpr unsigned long i2c_funcs = 0x0705;
constexpr unsigned long i2c_rdwr = 0x0707;
constexpr std::uint16_t i2c_read_flag = 0x0001;

// The kernel's i2c_msg and i2c_rdwr_ioctl_data, as the caller lays them out.
struct Msg {
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  std::uint8_t* buf;
};
struct RdwrData {
  Msg* msgs;
  std::uint32_t nmsgs;
};

// The transmit flag 0x88 as the host's UART sends it: least significant bit first, 0xFD for a
// zero and 0xFF for a one.
constexpr std::array<std::uint8_t, 8> transmit_flag{0xFD, 0xFD, 0xFD, 0xFF, 0xFD, 0xFD, 0xFD, 0xFF};

std::error_code err(std::errc e) {
  return std::make_error_code(e);
}

}  // namespace

std::optional<std::uint8_t> FuzzedSystem::take() {
  if (input_.empty()) return std::nullopt;
  const std::uint8_t b = input_.front();
  input_ = input_.subspan(1);
  return b;
}

std::expected<int, std::error_code> FuzzedSystem::open(const std::string&, int) {
  return fake_fd;
}

void FuzzedSystem::close(int) {}

std::expected<std::size_t, std::error_code> FuzzedSystem::read(int, std::span<std::uint8_t> buffer,
                                                               std::chrono::milliseconds timeout) {
  if (line_.empty()) {
    now_ += timeout;
    return std::unexpected(err(std::errc::timed_out));
  }
  if (buffer.empty()) return 0;
  buffer[0] = line_.front();
  line_.pop_front();
  return 1;
}

std::expected<std::size_t, std::error_code> FuzzedSystem::write(
    int, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) line_.push_back(static_cast<std::uint8_t>(b & 0x7F));
  if (bytes.size() == transmit_flag.size() &&
      std::equal(bytes.begin(), bytes.end(), transmit_flag.begin())) {
    queue_reply();
  }
  return bytes.size();
}

void FuzzedSystem::queue_reply() {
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

std::expected<int, std::error_code> FuzzedSystem::ioctl(int, unsigned long request,
                                                        unsigned long arg) {
  if (request == i2c_funcs) {
    const auto caps = take();
    if (!caps) return std::unexpected(err(std::errc::io_error));
    *reinterpret_cast<unsigned long*>(arg) = *caps & 0x02U;
    return 0;
  }
  if (request != i2c_rdwr) return 0;  // ten-bit switch and address binding always work
  const auto* data = reinterpret_cast<const RdwrData*>(arg);
  for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
    Msg& m = data->msgs[i];
    if ((m.flags & i2c_read_flag) == 0) continue;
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

std::expected<void, std::error_code> FuzzedSystem::configure_serial(int, std::uint32_t) {
  return {};
}

std::expected<void, std::error_code> FuzzedSystem::set_baud(int, std::uint32_t) {
  return {};
}

// Written bytes are on the line at once (their echo is queued at the write).
std::expected<void, std::error_code> FuzzedSystem::drain_output(int) {
  return {};
}

std::expected<void, std::error_code> FuzzedSystem::discard_input(int) {
  line_.clear();
  return {};
}

void FuzzedSystem::sleep(std::chrono::microseconds duration) { now_ += duration; }

std::chrono::steady_clock::time_point FuzzedSystem::now() { return now_; }

}  // namespace secure_element::fuzzing
