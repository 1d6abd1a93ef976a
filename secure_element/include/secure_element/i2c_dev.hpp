#pragma once

#include <cstdint>

// The few parts of the Linux i2c-dev ABI the driver uses, with their documented values.
namespace secure_element::i2c_dev {

inline constexpr unsigned long tenbit = 0x0704;  // arg: 0 or 1, ten-bit addressing off/on
inline constexpr unsigned long funcs =
    0x0705;  // arg: pointer to unsigned long, adapter functionality
inline constexpr unsigned long slave_force =
    0x0706;                                    // arg: 7-bit bus address, bound even if in use
inline constexpr unsigned long rdwr = 0x0707;  // arg: pointer to RdwrIoctlData

inline constexpr unsigned long func_10bit_addr =
    0x00000002;                                    // functionality bit: ten-bit addresses
inline constexpr std::uint16_t msg_read = 0x0001;  // message flag: read from the device

// One message of a combined transfer (kernel struct i2c_msg).
struct Message {
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  std::uint8_t* buf;
};

// Argument of the combined-transfer ioctl (kernel struct i2c_rdwr_ioctl_data).
struct RdwrIoctlData {
  Message* msgs;
  std::uint32_t nmsgs;
};

}  // namespace secure_element::i2c_dev
