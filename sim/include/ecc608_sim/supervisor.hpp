#pragma once

#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ecc608_sim/error.hpp"
#include "ecc608_sim/i2c_bus.hpp"

// Runs a host program as it is while answering some of its system calls in its place, through a
// seccomp user-notification filter: the opens and ioctls of an i2c-dev adapter (handed to an
// I2cBus), and the line settings and queue clears of a pseudo-terminal that stands in for a UART.

namespace ecc608_sim {

struct SupervisorOptions {
  int bus = 1;                    // answers open("/dev/i2c-<bus>")
  // More adapters, by number, each answering open("/dev/i2c-<n>") like the first.
  std::map<int, I2cBus*> more_buses;
  // Adapters whose node refuses every open with EACCES, as for a user outside its group.
  std::set<int> refused_buses;
  // A directory that stands in for "/" too: "<root>/dev/i2c-<n>" opens as "/dev/i2c-<n>" does.
  std::string device_root;
  bool tenbit_capable = true;     // the adapter reports ten-bit addressing in I2C_FUNCS
  // /dev/i2c-<bus> opens as an empty plain file instead of the adapter, as on a system where
  // that node is something else; its ioctls go to the kernel, which refuses them.
  bool not_adapter = false;
  // The adapter fails every I2C_RDWR with EIO before anything reaches the bus, as one does whose
  // bus is held low by a stuck device or a short.
  bool bus_error = false;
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


}  // namespace ecc608_sim
