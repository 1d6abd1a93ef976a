/*
 * Simulates a serial port, an i2c-dev adapter and the chip behind them on one virtual clock.
 * Serial writes go through run_until to on_line, I2C messages through ioctl, and both end in the
 * same chip_wakes, chip_rests and chip_receives, so the two links share wake state, pending reply
 * and busy time. Replies come back through rx for serial and through the message buffer for I2C.
 * Delayed serial bytes wait in outbound_ before the line and in in_transit_ after it. Calls that
 * depend on the line first run what is already due, so events take effect in time order.
 */
#include "fake_system.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "secure_element/command.hpp"
#include "secure_element/i2c_dev.hpp"

namespace secure_element::testing {

// The count byte 0x04 covers itself, the status and two CRC bytes. The CRC is taken over count and
// status and appended low byte first.
Bytes status_packet(std::uint8_t status) {
  Bytes p{0x04, status};
  const auto c = crc(p);
  p.push_back(static_cast<std::uint8_t>(c & 0xFF));
  p.push_back(static_cast<std::uint8_t>(c >> 8));
  return p;
}

Bytes data_packet(const Bytes& payload) {
  // The count includes itself and the two CRC bytes, so a 32-byte payload gives 35. It is a single
  // byte, so payloads above 252 bytes would wrap it.
  Bytes p{static_cast<std::uint8_t>(payload.size() + 3)};
  p.insert(p.end(), payload.begin(), payload.end());
  const auto c = crc(p);
  p.push_back(static_cast<std::uint8_t>(c & 0xFF));
  p.push_back(static_cast<std::uint8_t>(c >> 8));
  return p;
}

// Each byte becomes eight symbols, lowest bit first: 0x01 turns into one 0x7F followed by seven
// 0x7D.
Bytes swi_line_symbols(const Bytes& bytes) {
  Bytes out;
  for (auto b : bytes)
    for (int bit = 0; bit < 8; ++bit) out.push_back(((b >> bit) & 1U) ? 0x7F : 0x7D);
  return out;
}

// Masking bit 7 makes 0xFF and 0x7F both count as a one; any other symbol is a zero. Symbols
// beyond the last full group of eight are dropped.
Bytes decode_line(const Bytes& symbols) {
  Bytes out(symbols.size() / 8, 0);
  for (std::size_t i = 0; i < out.size() * 8; ++i)
    if ((symbols[i] & 0x7F) == 0x7F)
      out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1U << (i % 8)));
  return out;
}

// Sums the durations asked for; oversleep moves the clock but is not counted here.
std::chrono::microseconds FakeSystem::total_sleep() const {
  std::chrono::microseconds sum{0};
  for (auto s : sleeps) sum += s;
  return sum;
}

std::expected<bool, std::error_code> FakeSystem::try_lock(int, AdvisoryLock which) {
  const bool device = which == AdvisoryLock::Device;
  const std::string name = device ? "device" : "queue";
  // A scripted failure comes before the refusals and uses none of them up.
  if (lock_failure) {
    lock_calls.push_back("failed " + name);
    return std::unexpected(*lock_failure);
  }
  int& refusals = device ? device_refusals : queue_refusals;
  if (refusals != 0) {
    // A negative count is never decremented, so the lock stays held by the other side for good.
    if (refusals > 0) --refusals;
    lock_calls.push_back("refused " + name);
    return false;
  }
  lock_calls.push_back("took " + name);
  (device ? holds_device : holds_queue) = true;
  return true;
}

void FakeSystem::unlock(int, AdvisoryLock which) {
  const bool device = which == AdvisoryLock::Device;
  lock_calls.push_back(device ? "unlock device" : "unlock queue");
  (device ? holds_device : holds_queue) = false;
}

std::expected<int, std::error_code> FakeSystem::open(const std::string& path, int) {
  calls.push_back("open " + path);
  if (auto it = open_failures.find(path); it != open_failures.end())
    return std::unexpected(it->second);
  return fd_value;
}

void FakeSystem::close(int) {
  calls.push_back("close");
  ++closed;
}

// Returns what is there as soon as rx has anything, without waiting to fill the buffer. While rx
// is empty the clock jumps from event to event instead of waiting.
std::expected<std::size_t, std::error_code> FakeSystem::read(int, std::span<std::uint8_t> buffer,
                                                             std::chrono::milliseconds timeout) {
  if (timeout != std::chrono::milliseconds(50))
    calls.push_back(fmt::format("read with timeout {}", timeout.count()));
  const auto deadline = clock + timeout;
  run_until(clock);
  hand_over_until(clock);
  // Waits for the next thing to happen on the line: written bytes leaving the port (their echo)
  // or received bytes handed over late.
  while (rx.empty()) {
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!outbound_.empty()) next = outbound_.front().readable_at;
    if (!in_transit_.empty() && (!next || in_transit_.front().readable_at < *next))
      next = in_transit_.front().readable_at;
    // An event exactly at the deadline still counts. With nothing due by then, the clock moves to
    // the deadline, so a timed-out read costs its full timeout.
    if (!next || *next > deadline) {
      clock = deadline;
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    run_until(*next);
    hand_over_until(clock);
  }
  std::size_t n = 0;
  while (n < buffer.size() && !rx.empty()) {
    buffer[n++] = rx.front();
    rx.pop_front();
  }
  return n;
}

std::expected<std::size_t, std::error_code> FakeSystem::write(int,
                                                              std::span<const std::uint8_t> bytes) {
  // The whole attempt is recorded, even if the write then fails or is only partly accepted.
  Bytes written(bytes.begin(), bytes.end());
  serial_writes.push_back(written);
  serial_write_times.push_back(clock);
  calls.push_back(fmt::format("write {}", written.size()));
  if (serial_write_failure) return std::unexpected(*serial_write_failure);
  run_until(clock);  // what was written before goes first
  std::size_t accepted = written.size();
  // Eight symbols carry one byte, so single-byte flags go out whole and only longer writes are
  // cut. With a limit of 16, a 40-symbol write puts just two decoded bytes on the line.
  if (written.size() > 8 && accept_limit) accepted = std::min(accepted, *accept_limit);
  written.resize(accepted);
  if (write_delay.count() > 0) {
    outbound_.push_back({clock + write_delay, std::move(written)});
  } else {
    on_line(written);
  }
  return accepted;
}

void FakeSystem::on_line(const Bytes& written) {
  if (no_loopback) return;
  // Only the speed marks a wake: the bytes are not looked at and leave no echo.
  if (baud_ != 230400) {  // the wake pulse: nothing to decode
    chip_wakes();
    return;
  }
  const Bytes decoded = decode_line(written);
  const bool is_flag = decoded.size() == 1 && decoded[0] == 0x88;
  if (is_flag && silent_flags > 0) {
    --silent_flags;
    return;
  }
  // The receive line hears the transmission itself, as the UART's 7 data bits put it on the wire.
  Bytes line;
  for (const auto symbol : written) line.push_back(symbol & 0x7F);
  if (decoded.size() == 1 && decoded[0] == 0xCC) chip_rests('s');
  if (decoded.size() == 1 && decoded[0] == 0xBB) chip_rests('i');
  if (!decoded.empty() && decoded[0] == 0x77)
    chip_receives(Bytes(decoded.begin() + 1, decoded.end()));
  // The reply follows the echo, so a flag answered with a 4-byte status yields 8 + 32 symbols. The
  // reply is kept, and a repeated flag gets it again until a new packet replaces it or the chip
  // rests.
  if (is_flag && chip_answers()) {
    const auto symbols = swi_line_symbols(i2c_pending_reply_);
    line.insert(line.end(), symbols.begin(), symbols.end());
  }
  if (is_flag && flag_delay.count() > 0) {
    in_transit_.push_back({clock + flag_delay, std::move(line)});
  } else {
    rx.insert(rx.end(), line.begin(), line.end());
  }
}

std::expected<int, std::error_code> FakeSystem::ioctl(int, unsigned long request,
                                                      unsigned long arg) {
  switch (request) {
    case i2c_dev::funcs:
      calls.push_back("I2C_FUNCS");
      if (funcs_failure) return std::unexpected(*funcs_failure);
      *reinterpret_cast<unsigned long*>(arg) = funcs_value;
      return 0;
    case i2c_dev::tenbit:
      calls.push_back(fmt::format("I2C_TENBIT {}", arg));
      if (tenbit_failure) return std::unexpected(*tenbit_failure);
      return 0;
    case i2c_dev::slave_force:
      calls.push_back(fmt::format("I2C_SLAVE_FORCE {:#x}", arg));
      if (slave_failure) return std::unexpected(*slave_failure);
      return 0;
    case i2c_dev::rdwr:
      break;
    default:
      calls.push_back(fmt::format("ioctl {:#x}", request));
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto* data = reinterpret_cast<const i2c_dev::RdwrIoctlData*>(arg);
  calls.push_back(fmt::format("I2C_RDWR {}", data->nmsgs));
  for (std::uint32_t m = 0; m < data->nmsgs; ++m) {
    const i2c_dev::Message& msg = data->msgs[m];
    I2cMessageRecord record{msg.addr, msg.flags, {}, msg.len};
    if (msg.flags & i2c_dev::msg_read) {
      i2c_messages.push_back(record);
      i2c_read_times.push_back(clock);
      std::optional<Bytes> next;
      // Scripted reads take precedence over the chip, and a nullopt entry ends in the same error
      // as a silent chip.
      if (!i2c_reads.empty()) {
        next = i2c_reads.front();
        i2c_reads.pop_front();
      } else if (chip_answers() && !i2c_pending_reply_.empty()) {
        next = i2c_pending_reply_;
      }
      if (!next) return std::unexpected(std::make_error_code(std::errc::no_such_device_or_address));
      // A reply shorter than the requested length is padded with 0xFF; a longer one is cut to it.
      std::fill(msg.buf, msg.buf + msg.len, 0xFF);
      std::copy_n(next->begin(), std::min<std::size_t>(next->size(), msg.len), msg.buf);
      continue;
    }
    record.bytes.assign(msg.buf, msg.buf + msg.len);
    i2c_messages.push_back(record);
    // Handled before i2c_write_failure, so a wake gets through even when writes to the chip are
    // scripted to fail.
    if (msg.addr == 0) {  // wake: no one answers
      chip_wakes();
      continue;
    }
    if (i2c_write_failure) return std::unexpected(*i2c_write_failure);
    if (record.bytes.size() == 1 && record.bytes[0] == 0x01) {
      chip_rests('s');
    } else if (record.bytes.size() == 1 && record.bytes[0] == 0x02) {
      chip_rests('i');
    } else if (!record.bytes.empty() && record.bytes[0] == 0x03) {
      chip_receives(Bytes(record.bytes.begin() + 1, record.bytes.end()));
    }
  }
  return 0;
}

std::expected<void, std::error_code> FakeSystem::configure_serial(int, std::uint32_t baud) {
  calls.push_back(fmt::format("configure {}", baud));
  if (configure_failure) return std::unexpected(*configure_failure);
  baud_ = baud;
  return {};
}

std::expected<void, std::error_code> FakeSystem::set_baud(int, std::uint32_t baud) {
  calls.push_back(fmt::format("baud {}", baud));
  bauds.push_back(baud);
  run_until(clock);  // what has left the port went at the old speed
  if (baud == 115200 && wake_baud_failure) return std::unexpected(*wake_baud_failure);
  baud_ = baud;
  return {};
}

std::expected<void, std::error_code> FakeSystem::drain_output(int) {
  calls.push_back("drain");
  if (!outbound_.empty()) run_until(std::max(clock, outbound_.back().readable_at));
  return {};
}

std::expected<void, std::error_code> FakeSystem::discard_input(int) {
  calls.push_back("discard input");
  // Bytes already due are moved into rx first so that they are dropped too; those due later
  // survive.
  run_until(clock);
  hand_over_until(clock);
  rx.clear();
  return {};
}

void FakeSystem::run_until(std::chrono::steady_clock::time_point t) {
  while (!outbound_.empty() && outbound_.front().readable_at <= t) {
    // The clock stops at each departure, because on_line stamps wake, busy and delay times from
    // it. Bytes due at 100 us in a run to 500 us reach the chip at 100.
    clock = std::max(clock, outbound_.front().readable_at);
    const Bytes bytes = std::move(outbound_.front().bytes);
    outbound_.pop_front();
    on_line(bytes);
  }
  clock = std::max(clock, t);
}

void FakeSystem::hand_over_until(std::chrono::steady_clock::time_point t) {
  while (!in_transit_.empty() && in_transit_.front().readable_at <= t) {
    const Bytes& bytes = in_transit_.front().bytes;
    rx.insert(rx.end(), bytes.begin(), bytes.end());
    in_transit_.pop_front();
  }
}

void FakeSystem::sleep(std::chrono::microseconds duration) {
  calls.push_back(fmt::format("sleep {}", duration.count()));
  sleeps.push_back(duration);
  run_until(clock + duration + oversleep);
}

void FakeSystem::chip_wakes() {
  (void)chip_awake();  // lets a watchdog that has run out put the chip to sleep first
  if (awake_) return;
  awake_ = true;
  woke_at_ = clock;
}

void FakeSystem::chip_rests(char word) {
  power_words += word;
  if (word == 's') ++sleeps_sent;
  awake_ = false;
  // Resting discards the pending reply, so a later wake does not bring it back.
  i2c_has_reply_ = false;
}

bool FakeSystem::chip_awake() {
  if (!watchdog) return true;
  // Expiry is noticed only when someone asks. The chip is already asleep at exactly woke_at_ plus
  // the watchdog time, and its reply is lost.
  if (awake_ && clock >= woke_at_ + *watchdog) {
    awake_ = false;
    i2c_has_reply_ = false;
  }
  return awake_;
}

void FakeSystem::chip_receives(const Bytes& packet) {
  // A packet sent to a sleeping chip is not recorded and leaves the earlier state untouched.
  if (!chip_awake()) return;
  packets.push_back(packet);
  i2c_pending_reply_ = chip ? chip(packet) : Bytes{};
  i2c_has_reply_ = true;
  // packet[0] is the count, so the opcode is packet[1]. The reply is computed at once but withheld
  // until ready_at: a 1000 us opcode received at 200 us is answered from 1200 us on.
  const auto busy = packet.size() > 1 ? chip_busy.find(packet[1]) : chip_busy.end();
  ready_at = clock + (busy == chip_busy.end() ? std::chrono::microseconds(0) : busy->second);
}

}  // namespace secure_element::testing
