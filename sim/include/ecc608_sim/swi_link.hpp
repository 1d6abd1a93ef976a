#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/error.hpp"
#include "ecc608_sim/link_event.hpp"

namespace ecc608_sim {

// What the chip hears and says on a UART line whose TX and RX are joined. Each byte from the host
// is one symbol: 0x00 is the wake token; 0x7D/0xFD a 0 bit and 0x7F/0xFF a 1 bit (seven data bits
// on the host side, so bit 7 may or may not be set); bits come least significant first and every
// eight form one byte. Bytes form flags: 0x77 (a command packet follows: count, then count - 1
// bytes), 0x88 (transmit the reply), 0xCC (sleep), 0xBB (idle); others are ignored. Any other
// symbol is illegal and puts the chip to sleep.
class SwiWire {
 public:
  // `wake_allowed` is asked at each wake token (for example: is the line at 115200 baud now?).
  // `log` receives one line per event; both may be empty.
  SwiWire(Chip& chip, std::function<bool()> wake_allowed = {},
          std::function<void(const std::string&)> log = {});

  // Bytes the host sent; returns what the host then receives: every byte echoed, and after a
  // transmit flag the chip's reply as symbols (0x7F for 1, 0x7D for 0), or nothing when the chip
  // is busy, asleep or has no reply.
  std::vector<std::uint8_t> feed(std::span<const std::uint8_t> bytes);

  // Tells `observer` what the chip is handed: wake tokens, command packets, transmit flags, sleep
  // and idle flags.
  void observe(LinkObserver observer) { observer_ = std::move(observer); }

  // Symbols of `bytes` as the chip sends them.
  static std::vector<std::uint8_t> chip_symbols(std::span<const std::uint8_t> bytes);

 private:
  void on_byte(std::uint8_t byte, std::vector<std::uint8_t>& out);
  void reset_frame();
  void take_packet();
  void tell(LinkEvent::Kind kind, bool taken, std::vector<std::uint8_t> bytes = {}) {
    if (observer_) observer_(LinkEvent{kind, taken, std::move(bytes)});
  }

  Chip& chip_;
  std::function<bool()> wake_allowed_;
  std::function<void(const std::string&)> log_;
  LinkObserver observer_;
  std::uint8_t bits_ = 0;
  int nbits_ = 0;
  enum class State { Flag, Count, Body } state_ = State::Flag;
  std::vector<std::uint8_t> packet_;
};

// A pseudo-terminal standing in for the UART, reachable under a /dev/tty... symbolic link.
class SwiPty {
 public:
  // Creates the pty (raw, 230400 baud, 7 data bits) and the link `link_path` (for example
  // "/dev/ttySIM1234") pointing at its slave side. An existing link of that name is an error.
  static std::expected<SwiPty, Error> open(const std::string& link_path);

  SwiPty(SwiPty&& other) noexcept;
  SwiPty& operator=(SwiPty&&) = delete;
  ~SwiPty();  // removes the link, closes the pty

  const std::string& link_path() const { return link_path_; }
  const std::string& slave_path() const { return slave_path_; }
  int slave_fd() const { return slave_; }
  // "ecc://" + the link's name under /dev.
  std::string device_url() const;
  // Whether the line is at 115200 baud now (the host's wake speed).
  bool at_wake_baud() const;

  // Moves bytes between the host and `wire` until stop is requested. `after_exchange` runs after
  // every batch of host bytes (the tool saves the chip's EEPROM there).
  std::expected<void, Error> serve(SwiWire& wire, std::stop_token stop,
                                   const std::function<void()>& after_exchange = {});

  // Counts `n` bytes that the host is writing to the slave side (the supervisor sees the write).
  void note_written(std::size_t n) { written_->fetch_add(n); }

  // Waits (at most `limit`) until serve() has taken in and answered every byte the host has
  // written so far. A UART has put a byte on the line within microseconds of the write, so the
  // chip hears it even when the host clears its queues right after; a pty only holds it until
  // our thread reads it, and a clear before then would lose it. With the host's writes counted
  // (note_written) the wait is exact: the kernel may still hold written bytes in the pty's
  // internal buffer, where FIONREAD does not see them, on a loaded machine for milliseconds.
  void wait_until_heard(std::chrono::milliseconds limit) const;

 private:
  SwiPty(int master, int slave, std::string slave_path, std::string link_path);
  int master_ = -1;
  std::unique_ptr<std::atomic<bool>> handling_ = std::make_unique<std::atomic<bool>>(false);
  std::unique_ptr<std::atomic<std::uint64_t>> written_ = std::make_unique<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<std::atomic<std::uint64_t>> heard_ = std::make_unique<std::atomic<std::uint64_t>>(0);
  int slave_ = -1;  // held open so the master never sees a hang-up between host sessions
  std::string slave_path_;
  std::string link_path_;
};

}  // namespace ecc608_sim
