#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/error.hpp"

namespace ecc608_sim {

// The i2c-dev interface as a process sees it: ioctl numbers, message flags and the layout of the
// transfer structures on a 64-bit kernel.
namespace i2c_dev {
inline constexpr unsigned long tenbit = 0x0704;
inline constexpr unsigned long slave = 0x0703;
inline constexpr unsigned long slave_force = 0x0706;
inline constexpr unsigned long funcs = 0x0705;
inline constexpr unsigned long rdwr = 0x0707;

inline constexpr std::uint16_t m_rd = 0x0001;
inline constexpr std::uint16_t m_ten = 0x0010;
inline constexpr std::uint16_t m_stop = 0x8000;

inline constexpr unsigned long func_i2c = 0x00000001;
inline constexpr unsigned long func_10bit_addr = 0x00000002;

inline constexpr std::uint32_t max_messages = 42;
inline constexpr std::uint16_t max_message_len = 8192;

struct Msg {  // struct i2c_msg
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  std::uint8_t* buf;
};
static_assert(sizeof(Msg) == 16);

struct RdwrData {  // struct i2c_rdwr_ioctl_data
  Msg* msgs;
  std::uint32_t nmsgs;
};
static_assert(sizeof(RdwrData) == 16);
}  // namespace i2c_dev

// One message of a transfer as the adapter sees it. For a read, `data` has the requested length
// and is filled in.
struct I2cMessage {
  std::uint16_t addr;
  std::uint16_t flags;
  std::vector<std::uint8_t> data;
};

// One I2C_RDWR call as it went over the bus.
struct I2cTransfer {
  std::vector<I2cMessage> messages;
  int error;  // 0, or the errno the call failed with
};

// An I2C adapter with one ECC608 on it. Address 0 is the general call: writing to it holds SDA
// low long enough to wake the chip, and the chip does not acknowledge it. The chip answers at the
// address in its configuration byte 16 (8-bit form) while awake and not busy; its first written
// byte selects: 0x03 command (the packet may come in pieces; it runs once `count` bytes are in),
// 0x02 idle, 0x01 sleep, 0x00 reset of the output position. Reads return the output from the
// current position, 0xFF past its end.
class I2cBus {
 public:
  explicit I2cBus(Chip& chip, std::function<void(const std::string&)> log = {});

  // Carries out one combined transfer. Returns 0 or an errno value: ENXIO when a message is not
  // acknowledged (the rest of the transfer is abandoned), EINVAL for an address that cannot be sent.
  int transfer(std::vector<I2cMessage>& messages);

  const std::vector<I2cTransfer>& log() const { return transfers_; }
  std::uint16_t chip_address() const;

 private:
  bool write(const I2cMessage& m);
  bool read(I2cMessage& m);

  Chip& chip_;
  std::function<void(const std::string&)> log_line_;
  std::vector<I2cTransfer> transfers_;
  std::vector<std::uint8_t> pending_;  // a command packet still arriving
  std::size_t out_pos_ = 0;
};

struct SupervisorOptions {
  int bus = 1;                    // answers open("/dev/i2c-<bus>")
  bool tenbit_capable = true;     // the adapter reports ten-bit addressing in I2C_FUNCS
  // /dev/i2c-<bus> opens as an empty plain file instead of the adapter, as on a system where
  // that node is something else; its ioctls go to the kernel, which refuses them.
  bool not_adapter = false;
  std::function<void()> after_transfer;  // runs after every I2C_RDWR (the tool saves state)
  // A pseudo-terminal standing in for a UART: its slave path (/dev/pts/N) and a descriptor of
  // our own on it. A pty always keeps 8 data bits, and the C library's tcsetattr reports a
  // refused character size as a failure, so the supervisor carries out the target's termios
  // ioctls on that descriptor and reports back the character size and parity that the target
  // asked for, as a UART would hold them.
  std::string pty_slave_path;
  int pty_slave_fd = -1;
  // Runs before the target's queue clear (TCFLSH) or change of line settings (TCSETS*) on that
  // pty, and returns once the chip has heard everything the target wrote (see
  // SwiPty::wait_until_heard). A UART has put every byte written to it on the line within
  // microseconds: a clear then drops only what the target has not read, and a wake byte written
  // at the wake speed has gone at that speed before the target switches back.
  std::function<void()> until_chip_heard;
  // Told the length of every write(2) the target makes to that pty, before it goes through.
  std::function<void(std::size_t)> on_pty_write;
  // Runs in this process once the target is started and before the supervisor serves it, on the
  // thread that serves it: what is set there (such as a scheduling policy) is not the target's.
  std::function<void()> before_serving;
};

// Runs `argv` (argv[0] looked up in PATH) under a seccomp user-notification filter so that it,
// and every process it starts, sees /dev/i2c-<bus> as an adapter carrying `bus`'s chip (when
// `bus` is given) and the pty of `options` as a UART (when set). Other system calls go on
// untouched. Returns the target's exit status (128 + signal if it was killed).
std::expected<int, Error> run_supervised(const std::vector<std::string>& argv, I2cBus* bus,
                                         const SupervisorOptions& options);

inline std::expected<int, Error> run_with_i2c(const std::vector<std::string>& argv, I2cBus& bus,
                                              const SupervisorOptions& options) {
  return run_supervised(argv, &bus, options);
}

}  // namespace ecc608_sim
