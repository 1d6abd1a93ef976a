#pragma once

// A scripted stand-in for the operating system: records every call, answers i2c-dev ioctls and
// serial traffic from a scriptable chip, and never really waits: its clock moves only by the
// sleeps it is asked for and by reads that time out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "secure_element/system.hpp"

namespace secure_element::testing {

using Bytes = std::vector<std::uint8_t>;

// One I2C message seen by the fake (address, read flag, bytes written or length read).
struct I2cMessageRecord {
  std::uint16_t addr;
  std::uint16_t flags;
  Bytes bytes;  // for writes: the bytes sent; for reads: empty
  std::uint16_t len;
};

class FakeSystem : public System {
 public:
  static constexpr int fd_value = 7;

  // --- Script ---
  // open() failure per path.
  std::map<std::string, std::error_code> open_failures;
  std::optional<std::error_code> configure_failure;
  std::optional<std::error_code> funcs_failure;
  unsigned long funcs_value = 0;
  std::optional<std::error_code> tenbit_failure;
  std::optional<std::error_code> slave_failure;
  std::optional<std::error_code> i2c_write_failure;  // every I2C write to the chip address fails
  std::optional<std::error_code> wake_baud_failure;  // set_baud(115200) fails
  std::optional<std::error_code> serial_write_failure;

  // I2C reads: each read pops the next entry; nullopt = the read fails; an empty queue fails too.
  std::deque<std::optional<Bytes>> i2c_reads;

  // The chip: given one command packet (count through CRC), returns the raw reply packet to send
  // back (empty = stays silent). Used by both links when set.
  std::function<Bytes(const Bytes& packet)> chip;

  // SWI: bytes waiting on the receive line (what the host will read).
  std::deque<std::uint8_t> rx;
  // SWI: how many bytes of a packet write the port accepts (nullopt: all).
  std::optional<std::size_t> accept_limit;
  // SWI: number of upcoming transmit-flag writes that get no reply at all (not even their echo).
  int silent_flags = 0;
  // SWI: the line does not loop back: nothing written ever comes back, and no chip hears it.
  bool no_loopback = false;
  // SWI: how long a loaded host takes to hand over what follows each transmit flag on the line
  // (its echo and the chip's answer). The chip hears the flag at once; until the delay has passed
  // the bytes are not readable, and a discard does not drop them.
  std::chrono::microseconds flag_delay{0};
  // SWI: how long what the host writes stays in the port before it is on the line (a
  // pseudo-terminal, a port bridged over the network, a deep transmit FIFO). It goes out at the
  // speed the port has by then; drain_output waits until it has, and discard_input leaves it be.
  std::chrono::microseconds write_delay{0};
  // How long the chip stays busy after a command packet, by opcode (others: not at all). Until
  // then it does not acknowledge I2C reads and leaves transmit flags unanswered (their echo still
  // comes back).
  std::map<std::uint8_t, std::chrono::microseconds> chip_busy;

  // The chip's watchdog; unset, the chip never sleeps on its own. Set, the chip is awake from a
  // wake until idle, sleep, or this long after that wake, whichever comes first (a wake while
  // awake changes nothing). Asleep or idle it ignores command packets and answers nothing.
  std::optional<std::chrono::microseconds> watchdog;
  // Every sleep lasts this much longer than asked, as on a loaded host.
  std::chrono::microseconds oversleep{0};

  // Advisory locks: every try_lock fails with this error when set.
  std::optional<std::error_code> lock_failure;
  // The next N tries of each lock find it held by another process (negative: always held).
  int queue_refusals = 0;
  int device_refusals = 0;

  // --- Record ---
  std::vector<std::string> calls;              // compact log of every call
  std::vector<I2cMessageRecord> i2c_messages;  // every I2C_RDWR message
  std::vector<Bytes> serial_writes;            // every serial write, as handed over
  std::vector<Bytes> packets;  // every command packet the chip received (either link)
  std::vector<std::chrono::microseconds> sleeps;
  std::vector<std::uint32_t> bauds;
  std::chrono::steady_clock::time_point clock{};     // now(); starts at the epoch
  std::chrono::steady_clock::time_point ready_at{};  // end of the chip's busy time
  // When each I2C read and each serial write was made, by the clock above.
  std::vector<std::chrono::steady_clock::time_point> i2c_read_times;
  std::vector<std::chrono::steady_clock::time_point> serial_write_times;
  int closed = 0;
  int sleeps_sent = 0;  // sleep messages/flags that reached the chip
  std::string power_words;  // every sleep ('s') and idle ('i') that reached the chip, in order
  // Lock traffic, kept apart from `calls`: "try queue", "took device", "unlock queue", ...
  std::vector<std::string> lock_calls;
  bool holds_queue = false;
  bool holds_device = false;

  std::chrono::microseconds total_sleep() const;

  // System
  std::expected<int, std::error_code> open(const std::string& path, int flags) override;
  void close(int fd) override;
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override;
  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override;
  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override;
  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override;
  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override;
  std::expected<void, std::error_code> drain_output(int fd) override;
  std::expected<void, std::error_code> discard_input(int fd) override;
  void sleep(std::chrono::microseconds duration) override;
  std::chrono::steady_clock::time_point now() override { return clock; }
  std::expected<bool, std::error_code> try_lock(int fd, AdvisoryLock which) override;
  void unlock(int fd, AdvisoryLock which) override;

 private:
  void chip_receives(const Bytes& packet);
  bool chip_busy_now() const { return clock < ready_at; }
  void chip_wakes();
  void chip_rests(char word);  // sleep or idle
  bool chip_awake();           // always, without a watchdog
  bool chip_answers() { return i2c_has_reply_ && !chip_busy_now() && chip_awake(); }

  bool awake_ = false;
  std::chrono::steady_clock::time_point woke_at_{};

  struct InTransit {
    std::chrono::steady_clock::time_point readable_at;
    Bytes bytes;
  };
  std::deque<InTransit> in_transit_;  // SWI bytes the host has not been handed yet, oldest first
  void hand_over_until(std::chrono::steady_clock::time_point t);
  std::deque<InTransit> outbound_;  // SWI bytes written but still in the port, oldest first
  // Moves the clock to `t`, putting on the line, each at its own time, what leaves the port by then.
  void run_until(std::chrono::steady_clock::time_point t);
  void on_line(const Bytes& written);  // what the host's bytes do once they are on the line

  Bytes i2c_pending_reply_;
  bool i2c_has_reply_ = false;
  std::uint32_t baud_ = 230400;
};

// Helpers to build what a chip says.
Bytes status_packet(std::uint8_t status);    // 04 ss + CRC
Bytes data_packet(const Bytes& payload);     // count, payload, CRC
Bytes swi_line_symbols(const Bytes& bytes);  // how bytes arrive on the receive line: 0x7F / 0x7D
Bytes decode_line(const Bytes& symbols);     // inverse of the symbol encoding (7-bit or 8-bit)

}  // namespace secure_element::testing
