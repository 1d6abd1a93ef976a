#include "ecc608_sim/simulated_system.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ecc608_sim {
namespace {

constexpr std::uint32_t line_baud = 230400;
constexpr std::uint32_t wake_baud = 115200;

std::error_code os_error(int value) {
  return {value, std::system_category()};
}

std::expected<void, std::error_code> known_baud(std::uint32_t baud) {
  if (baud != line_baud && baud != wake_baud) return std::unexpected(os_error(EINVAL));
  return {};
}

// Start bit, 7 data bits, stop bit.
Clock::duration byte_time(std::uint32_t baud) {
  return std::chrono::nanoseconds(9'000'000'000LL / baud);
}

// The transmit flag 0x88 as eight symbols, however the host sets bit 7 of each.
bool is_transmit_flag(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const bool one = (bytes[i] & 0x7F) == 0x7F;
    if (one != (((0x88 >> i) & 1U) != 0)) return false;
  }
  return true;
}

}  // namespace

SimulatedSystem::Builder::Builder(std::string path, bool i2c) {
  config_.path = std::move(path);
  config_.i2c = i2c;
}

SimulatedSystem::Builder SimulatedSystem::i2c(int bus) {
  return Builder("/dev/i2c-" + std::to_string(bus), true);
}

SimulatedSystem::Builder SimulatedSystem::swi(std::string path) {
  return Builder(std::move(path), false);
}

SimulatedSystem::Builder& SimulatedSystem::Builder::eeprom(Eeprom eeprom) {
  config_.eeprom = std::move(eeprom);
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::settings(Settings settings) {
  config_.settings = settings;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::faults(Faults faults) {
  config_.faults = std::move(faults);
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::seed(std::uint8_t seed) {
  config_.seed = seed;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::line(SerialLine line) {
  config_.line = line;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::oversleep(Micros extra) {
  config_.oversleep = extra;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::tenbit_capable(bool capable) {
  config_.tenbit_capable = capable;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::log(std::function<void(const std::string&)> sink) {
  config_.log = std::move(sink);
  return *this;
}

std::shared_ptr<SimulatedSystem> SimulatedSystem::Builder::build() {
  // Not make_shared: the constructor is private.
  return std::shared_ptr<SimulatedSystem>(new SimulatedSystem(std::move(config_)));
}

SimulatedSystem::SimulatedSystem(Config config)
    : path_(std::move(config.path)),
      oversleep_(config.oversleep),
      tenbit_capable_(config.tenbit_capable),
      rng_(Botan::secure_vector<std::uint8_t>(32, config.seed)),
      now_(Time{} + std::chrono::hours(1)),
      line_(config.line) {
  Eeprom eeprom = config.eeprom ? std::move(*config.eeprom)
                                : blank_eeprom(default_serial, default_revision, config.i2c);
  chip_ = std::make_unique<Chip>(std::move(eeprom), config.settings, std::move(config.faults), rng_,
                                 [this] { return now_; });
  const auto observer = [this](const LinkEvent& event) { note(event); };
  if (config.i2c) {
    i2c_.emplace(*chip_, config.log);
    i2c_->observe(observer);
  } else {
    wire_.emplace(*chip_, [this] { return hearing_baud_ == wake_baud; }, config.log);
    wire_->observe(observer);
  }
}

std::vector<std::vector<std::uint8_t>> SimulatedSystem::commands() const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& h : heard_) {
    if (h.event.kind == LinkEvent::Kind::Command && h.event.taken) out.push_back(h.event.bytes);
  }
  return out;
}

std::string SimulatedSystem::power_words() const {
  std::string out;
  for (const auto& h : heard_) {
    if (h.event.kind == LinkEvent::Kind::Sleep) out += 's';
    if (h.event.kind == LinkEvent::Kind::Idle) out += 'i';
  }
  return out;
}

const std::vector<I2cTransfer>& SimulatedSystem::i2c_log() const {
  static const std::vector<I2cTransfer> none;
  return i2c_ ? i2c_->log() : none;
}

SimulatedSystem::OpenFile* SimulatedSystem::file(int fd) {
  const auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

std::expected<SimulatedSystem::OpenFile*, std::error_code> SimulatedSystem::serial_file(int fd) {
  OpenFile* f = file(fd);
  if (f == nullptr) return std::unexpected(os_error(EBADF));
  if (is_i2c()) return std::unexpected(os_error(ENOTTY));  // not a terminal
  return f;
}

// ---------------------------------------------------------------- the virtual clock and the line

std::optional<Time> SimulatedSystem::next_line_event() const {
  if (on_line_) return on_line_->end;
  if (!tx_.empty()) return std::max(tx_.front().ready, line_free_);
  return std::nullopt;
}

// Takes the next byte onto the line, or lets the chip hear the one that has gone over it.
void SimulatedSystem::line_step(Time at) {
  now_ = at;
  if (!on_line_) {
    // The speed is the one set when the byte leaves the port.
    on_line_ = OnLine{tx_.front().byte, baud_, at + byte_time(baud_)};
    tx_.pop_front();
    return;
  }
  const OnLine sent = *on_line_;
  on_line_.reset();
  line_free_ = sent.end;
  hearing_baud_ = sent.baud;
  const std::uint8_t on_wire = sent.byte & 0x7F;  // 7 data bits
  const auto back = wire_->feed(std::span(&on_wire, 1));
  hearing_baud_ = 0;
  // The echo first, then whatever the chip sends, one symbol time apart.
  const auto chip_symbol = byte_time(line_baud);
  for (std::size_t i = 0; i < back.size(); ++i) {
    receive(back[i], sent.end + chip_symbol * static_cast<long>(i) + line_.receive_delay);
  }
}

void SimulatedSystem::receive(std::uint8_t byte, Time readable) {
  const auto at = std::upper_bound(rx_.begin(), rx_.end(), readable,
                                   [](Time t, const Received& r) { return t < r.readable; });
  rx_.insert(at, Received{byte, readable});
}

void SimulatedSystem::advance_to(Time t) {
  for (auto next = next_line_event(); next && *next <= t; next = next_line_event()) {
    line_step(std::max(*next, now_));
  }
  now_ = std::max(now_, t);
}

// ---------------------------------------------------------------- System

std::expected<int, std::error_code> SimulatedSystem::open(const std::string& path, int) {
  if (path != path_) return std::unexpected(os_error(ENOENT));
  const int fd = next_fd_++;
  files_[fd] = OpenFile{};
  return fd;
}

void SimulatedSystem::close(int fd) {
  for (auto& holder : lock_holders_) {
    if (holder == fd) holder.reset();
  }
  files_.erase(fd);
}

std::expected<std::size_t, std::error_code> SimulatedSystem::read(int fd,
                                                                  std::span<std::uint8_t> buffer,
                                                                  std::chrono::milliseconds timeout) {
  OpenFile* f = file(fd);
  if (f == nullptr) return std::unexpected(os_error(EBADF));
  if (is_i2c()) {
    // A read(2) on i2c-dev is one read message to the bound address.
    std::vector<I2cMessage> m{{f->i2c.address(), I2C_M_RD, std::vector<std::uint8_t>(buffer.size())}};
    if (const int e = transfer(m); e != 0) return std::unexpected(os_error(e));
    std::copy(m[0].data.begin(), m[0].data.end(), buffer.begin());
    return buffer.size();
  }
  const Time deadline = now_ + timeout;
  advance_to(now_);
  while (!input_ready()) {
    std::optional<Time> next = next_line_event();
    if (!rx_.empty() && (!next || rx_.front().readable < *next)) next = rx_.front().readable;
    if (!next || *next > deadline) {
      advance_to(deadline);
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    advance_to(*next);
  }
  std::size_t n = 0;
  while (n < buffer.size() && input_ready()) {
    buffer[n++] = rx_.front().byte;
    rx_.pop_front();
  }
  return n;
}

std::expected<std::size_t, std::error_code> SimulatedSystem::write(
    int fd, std::span<const std::uint8_t> bytes) {
  OpenFile* f = file(fd);
  if (f == nullptr) return std::unexpected(os_error(EBADF));
  if (is_i2c()) {
    std::vector<I2cMessage> m{{f->i2c.address(), 0, {bytes.begin(), bytes.end()}}};
    if (const int e = transfer(m); e != 0) return std::unexpected(os_error(e));
    return bytes.size();
  }
  advance_to(now_);
  if (!line_.loops_back) return bytes.size();
  if (line_.lost_transmit_flags > 0 && is_transmit_flag(bytes)) {
    --line_.lost_transmit_flags;
    return bytes.size();
  }
  for (const std::uint8_t b : bytes) tx_.push_back({b, now_ + line_.transmit_delay});
  return bytes.size();
}

int SimulatedSystem::transfer(std::vector<I2cMessage>& messages) {
  advance_to(now_);
  return i2c_->transfer(messages);
}

std::expected<int, std::error_code> SimulatedSystem::ioctl(int fd, unsigned long request,
                                                           unsigned long arg) {
  OpenFile* f = file(fd);
  if (f == nullptr) return std::unexpected(os_error(EBADF));
  if (!is_i2c()) return std::unexpected(os_error(ENOTTY));
  int error = 0;
  switch (request) {
    case I2C_FUNCS:
      *reinterpret_cast<unsigned long*>(arg) = I2cClient::functionality(tenbit_capable_);
      break;
    case I2C_TENBIT:
      error = f->i2c.set_tenbit(arg);
      break;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      error = f->i2c.bind(arg);
      break;
    case I2C_RDWR: {
      const auto* data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg);
      if (data == nullptr) return std::unexpected(os_error(EFAULT));
      if (const int e = I2cClient::check_transfer(data->msgs, data->nmsgs); e != 0) {
        return std::unexpected(os_error(e));
      }
      std::vector<I2cMessage> messages;
      for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        if (const int e = I2cClient::check_message(m.len); e != 0) {
          return std::unexpected(os_error(e));
        }
        messages.push_back({m.addr, m.flags, std::vector<std::uint8_t>(m.len)});
        if ((m.flags & I2C_M_RD) == 0) std::copy_n(m.buf, m.len, messages.back().data.begin());
      }
      if (const int e = transfer(messages); e != 0) return std::unexpected(os_error(e));
      for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        if ((m.flags & I2C_M_RD) != 0) std::copy_n(messages[i].data.begin(), m.len, m.buf);
      }
      return static_cast<int>(data->nmsgs);
    }
    default:
      error = ENOTTY;
  }
  if (error != 0) return std::unexpected(os_error(error));
  return 0;
}

std::expected<void, std::error_code> SimulatedSystem::configure_serial(int fd, std::uint32_t baud) {
  return set_baud(fd, baud);
}

std::expected<void, std::error_code> SimulatedSystem::set_baud(int fd, std::uint32_t baud) {
  if (auto f = serial_file(fd); !f) return std::unexpected(f.error());
  if (auto known = known_baud(baud); !known) return known;
  // Bytes already on their way keep the old speed; those still in the port take the new one.
  advance_to(now_);
  baud_ = baud;
  return {};
}

std::expected<void, std::error_code> SimulatedSystem::discard_buffers(int fd) {
  if (auto f = serial_file(fd); !f) return std::unexpected(f.error());
  advance_to(now_);
  tx_.clear();
  return discard_input(fd);
}

std::expected<void, std::error_code> SimulatedSystem::discard_input(int fd) {
  if (auto f = serial_file(fd); !f) return std::unexpected(f.error());
  advance_to(now_);
  while (input_ready()) rx_.pop_front();
  return {};
}

std::expected<void, std::error_code> SimulatedSystem::drain(int fd) {
  if (auto f = serial_file(fd); !f) return std::unexpected(f.error());
  for (auto next = next_line_event(); next; next = next_line_event()) advance_to(*next);
  return {};
}

void SimulatedSystem::sleep(std::chrono::microseconds duration) {
  advance_to(now_ + std::max(duration, Micros(0)) + oversleep_);
}

std::expected<bool, std::error_code> SimulatedSystem::try_lock(int fd,
                                                               secure_element::AdvisoryLock which) {
  if (file(fd) == nullptr) return std::unexpected(os_error(EBADF));
  auto& holder = lock_holders_[static_cast<std::size_t>(which)];
  if (holder && *holder != fd) return false;
  holder = fd;
  return true;
}

void SimulatedSystem::unlock(int fd, secure_element::AdvisoryLock which) {
  auto& holder = lock_holders_[static_cast<std::size_t>(which)];
  if (holder == fd) holder.reset();
}

}  // namespace ecc608_sim
