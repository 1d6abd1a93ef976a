#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/link_event.hpp"

namespace ecc608_sim {

// One message of a transfer as the adapter sees it (flags as in the kernel's struct i2c_msg). For
// a read, `data` has the requested length and is filled in.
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

// A plain device on the bus that is not the chip, such as a board EEPROM: 256 registers and a
// register pointer. A write's first byte sets the pointer and the following bytes are stored from
// there on; a read returns the registers from the pointer on. Both move the pointer, wrapping.
// Register n holds n until something is written.
class RegisterFile {
 public:
  RegisterFile();
  void write(const std::vector<std::uint8_t>& bytes);
  void read(std::vector<std::uint8_t>& bytes);
  const std::vector<std::uint8_t>& registers() const { return registers_; }

 private:
  std::vector<std::uint8_t> registers_;
  std::uint8_t pointer_ = 0;
};

// An I2C adapter with one ECC608 on it (or none), and plain devices at other addresses. Address 0 is the general call: writing to it holds SDA
// low long enough to wake the chip, and the chip does not acknowledge it. The chip answers at the
// address in its configuration byte 16 (8-bit form) while awake and not busy; its first written
// byte selects: 0x03 command (the packet may come in pieces; it runs once `count` bytes are in),
// 0x02 idle, 0x01 sleep, 0x00 reset of the output position. Reads return the output from the
// current position, 0xFF past its end.
class I2cBus {
 public:
  explicit I2cBus(Chip& chip, std::function<void(const std::string&)> log = {});
  // An adapter without a chip.
  explicit I2cBus(std::function<void(const std::string&)> log = {});

  // Puts a plain device at `address` (7-bit); it answers there instead of the chip.
  void add_plain_device(std::uint16_t address) { plain_.try_emplace(address); }
  const RegisterFile* plain_device(std::uint16_t address) const;

  // Tells `observer` what the chip is handed: wakes, command packets, reads of its reply, sleep
  // and idle words.
  void observe(LinkObserver observer) { observer_ = std::move(observer); }

  // Carries out one combined transfer. Returns 0 or an errno value: ENXIO when a message is not
  // acknowledged (the rest of the transfer is abandoned), EINVAL for an address that cannot be
  // sent, EOPNOTSUPP for protocol mangling flags.
  int transfer(std::vector<I2cMessage>& messages);

  const std::vector<I2cTransfer>& log() const { return transfers_; }
  std::uint16_t chip_address() const;

 private:
  bool write(const I2cMessage& m);
  bool read(I2cMessage& m);
  void tell(LinkEvent::Kind kind, bool taken, std::vector<std::uint8_t> bytes = {}) {
    if (observer_) observer_(LinkEvent{kind, taken, std::move(bytes)});
  }

  Chip* chip_;
  std::map<std::uint16_t, RegisterFile> plain_;
  std::function<void(const std::string&)> log_line_;
  LinkObserver observer_;
  std::vector<I2cTransfer> transfers_;
  std::vector<std::uint8_t> pending_;  // a command packet still arriving
  std::size_t out_pos_ = 0;
};

// What i2c-dev keeps for one open file of an adapter, and how it answers the adapter's ioctls
// before anything goes over the bus. The answers are 0 or an errno value.
class I2cClient {
 public:
  // I2C_FUNCS: plain I2C transfers, and ten-bit addresses when the adapter has them.
  static unsigned long functionality(bool tenbit_capable);
  // I2C_RDWR: at least one message and at most I2C_RDWR_IOCTL_MAX_MSGS, each at most 8192 bytes.
  static int check_transfer(const void* messages, std::uint32_t count);
  static int check_message(std::uint16_t length);

  int set_tenbit(unsigned long on);  // I2C_TENBIT
  int bind(unsigned long address);   // I2C_SLAVE, I2C_SLAVE_FORCE
  std::uint16_t address() const { return address_; }

 private:
  std::uint16_t address_ = 0;
  bool tenbit_ = false;
};

}  // namespace ecc608_sim
