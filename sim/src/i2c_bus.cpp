/*
 * Carries a client's I2C messages to the chip model and to plain register devices. transfer checks
 * each message, passes it to read or write, and stops at the first one that fails; what earlier
 * messages did stays done. For the chip, write gathers a command in pending_ until it is complete,
 * runs it and rewinds out_pos_, from where read then hands out the reply. I2cClient keeps one
 * client's address settings and returns errno values, 0 for success.
 */
#include "ecc608_sim/i2c_bus.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hex.hpp"

namespace ecc608_sim {

namespace {

std::string describe(const I2cTransfer& t) {
  std::string line = "i2c rdwr " + std::to_string(t.messages.size()) + " msg:";
  for (const auto& m : t.messages) {
    char head[48];
    const bool read = (m.flags & I2C_M_RD) != 0;
    if (read && t.error != 0) {
      // A read the chip did not acknowledge carried no data, only its length.
      std::snprintf(head, sizeof head, " r %02x (%zu bytes)", m.addr, m.data.size());
      line += head;
      continue;
    }
    std::snprintf(head, sizeof head, " %s %02x [", read ? "r" : "w", m.addr);
    line += head + hex(m.data) + "]";
  }
  line += t.error == 0 ? " -> ok" : std::string(" -> ") + std::strerror(t.error);
  return line;
}

}  // namespace

// Each register starts out holding its own number, so reading 0x10 gives 0x10 until it is
// overwritten.
RegisterFile::RegisterFile() : registers_(256) {
  for (std::size_t i = 0; i < registers_.size(); ++i) registers_[i] = static_cast<std::uint8_t>(i);
}

// The first byte sets the pointer and the rest go to successive registers: 10 aa bb fills 0x10 and
// 0x11 and leaves the pointer at 0x12, where the next read begins. A single byte just moves the
// pointer.
void RegisterFile::write(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  pointer_ = bytes[0];
  for (std::size_t i = 1; i < bytes.size(); ++i) registers_[pointer_++] = bytes[i];
}

void RegisterFile::read(std::vector<std::uint8_t>& bytes) {
  for (auto& b : bytes) b = registers_[pointer_++];
}

I2cBus::I2cBus(Chip& chip, std::function<void(const std::string&)> log)
    : chip_(&chip), log_line_(std::move(log)) {}

I2cBus::I2cBus(std::function<void(const std::string&)> log)
    : chip_(nullptr), log_line_(std::move(log)) {}

const RegisterFile* I2cBus::plain_device(std::uint16_t address) const {
  const auto it = plain_.find(address);
  return it == plain_.end() ? nullptr : &it->second;
}

std::uint16_t I2cBus::chip_address() const {
  // No chip: an address no message can carry.
  if (chip_ == nullptr) return 0xFFFF;
  // Both bytes hold the 8-bit form; ChipMode bit 0 selects UserExtraAdd over I2C_Address.
  const auto& config = chip_->eeprom().config;
  // Worked out afresh for each message, so a change to these bytes moves the chip at once. 0xC0
  // gives address 0x60.
  return ((config[19] & 0x01) != 0 ? config[85] : config[16]) >> 1;
}

bool I2cBus::write(const I2cMessage& m) {
  if (m.addr == 0x00) {
    // The general call: the long low level on SDA wakes the chip, which then ignores the address.
    if (chip_ != nullptr) {
      // A chip that was asleep has its reply read from the start; waking one already awake leaves
      // a half-read reply where it was.
      if (!chip_->awake()) out_pos_ = 0;
      chip_->wake();
      tell(LinkEvent::Kind::Wake, chip_->awake());
    }
    // Not acknowledged even when the wake worked, so transfer reports ENXIO for it.
    return false;
  }
  if (auto it = plain_.find(m.addr); it != plain_.end()) {
    it->second.write(m.data);
    return true;
  }
  if (m.addr != chip_address() || !chip_->responsive()) return false;
  if (m.data.empty()) return true;
  switch (m.data[0]) {
    case 0x03:
      // A command may arrive over several writes. Its first byte counts the packet, itself
      // included: with 07, the chip runs once seven bytes are there. A count of 0 is taken as 1,
      // so that the packet still ends.
      pending_.insert(pending_.end(), m.data.begin() + 1, m.data.end());
      if (!pending_.empty() && pending_.size() >= std::max<std::size_t>(pending_[0], 1)) {
        // Bytes past the count are ignored; the chip runs the packet at the stop condition.
        pending_.resize(std::max<std::size_t>(pending_[0], 1));
        const bool taken = chip_->receive(pending_);
        tell(LinkEvent::Kind::Command, taken, pending_);
        pending_.clear();
        out_pos_ = 0;
      }
      break;
    case 0x02:
      pending_.clear();
      chip_->idle();
      tell(LinkEvent::Kind::Idle, true);
      break;
    case 0x01:
      pending_.clear();
      chip_->sleep();
      tell(LinkEvent::Kind::Sleep, true);
      break;
    // Rewinds the reply, so it can be read again from its first byte, and drops a half-sent
    // command.
    case 0x00:
      pending_.clear();
      out_pos_ = 0;
      break;
    default:
      break;
  }
  return true;
}

bool I2cBus::read(I2cMessage& m) {
  if (auto it = plain_.find(m.addr); it != plain_.end()) {
    it->second.read(m.data);
    return true;
  }
  if (m.addr != chip_address()) return false;
  // While a command is half sent there is no reply to fetch, and the read is refused.
  const auto reply = pending_.empty() ? chip_->reply() : std::nullopt;
  if (!reply) {
    tell(LinkEvent::Kind::Fetch, false);
    return false;
  }
  for (auto& b : m.data) {
    // The position carries over between messages, so a client can fetch the count byte first and
    // the rest later. Past the end of the reply it reads 0xFF.
    b = out_pos_ < reply->size() ? (*reply)[out_pos_] : 0xFF;
    ++out_pos_;
  }
  tell(LinkEvent::Kind::Fetch, true, m.data);
  return true;
}

int I2cBus::transfer(std::vector<I2cMessage>& messages) {
  int error = 0;
  for (auto& m : messages) {
    if ((m.flags & ~(I2C_M_RD | I2C_M_TEN | I2C_M_STOP)) != 0) {
      error = EOPNOTSUPP;  // no protocol mangling on this adapter
    } else if (m.flags & I2C_M_TEN) {
      error = m.addr > 0x3FF ? EINVAL : ENXIO;  // nothing answers a ten-bit address here
    } else if (m.addr > 0x7F) {
      error = EINVAL;
    } else if (!((m.flags & I2C_M_RD) ? read(m) : write(m))) {
      error = ENXIO;
    }
    if (error != 0) break;
  }
  // Records the whole list, including messages after the failing one that were not carried out.
  transfers_.push_back({messages, error});
  if (log_line_) log_line_(describe(transfers_.back()));
  return error;
}

unsigned long I2cClient::functionality(bool tenbit_capable) {
  return I2C_FUNC_I2C | (tenbit_capable ? I2C_FUNC_10BIT_ADDR : 0);
}

int I2cClient::check_transfer(const void* messages, std::uint32_t count) {
  return messages == nullptr || count == 0 || count > I2C_RDWR_IOCTL_MAX_MSGS ? EINVAL : 0;
}

int I2cClient::check_message(std::uint16_t length) {
  constexpr std::uint16_t max_message_length = 8192;
  return length > max_message_length ? EINVAL : 0;
}

int I2cClient::set_tenbit(unsigned long on) {
  tenbit_ = on != 0;
  return 0;
}

int I2cClient::bind(unsigned long address) {
  // 0x80 is refused until set_tenbit turns ten-bit addressing on. A refused address leaves the
  // earlier one in place.
  if (address > 0x3FF || (!tenbit_ && address > 0x7F)) return EINVAL;
  address_ = static_cast<std::uint16_t>(address);
  return 0;
}

}  // namespace ecc608_sim
