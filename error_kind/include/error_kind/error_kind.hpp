#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// What a factory station should do about a failure, shared by every layer's error type. Each
// layer maps its own errors onto these where they arise (`kind_of` next to each error type);
// nothing is inferred from message texts.
namespace error_kind {

enum class Kind : std::uint8_t {
  Usage,          // the command line or one of its values is wrong
  NoDevice,       // nothing at the device URL: no node, not an adapter or port, not the chip
  Permission,     // the process may not open the device node or key file
  DeviceBusy,     // another process holds the device
  NoAnswer,       // the chip stayed silent, or its replies stayed damaged
  BusError,       // the bus or port itself failed
  ChipRefused,    // the chip answered and refused the command
  LockedForeign,  // the chip is locked with another configuration
  VerifyFailed,   // a configuration read back or a CRC check after locking did not match
  BadKeyFile,     // the key file cannot hold or does not hold a usable key
  BadSignature,   // a signature did not verify
  Internal,       // a fault of this program or its host (output streams, memory)
};

inline constexpr std::array all_kinds = {
    Kind::Usage,       Kind::NoDevice,      Kind::Permission,   Kind::DeviceBusy,
    Kind::NoAnswer,    Kind::BusError,      Kind::ChipRefused,  Kind::LockedForeign,
    Kind::VerifyFailed, Kind::BadKeyFile,   Kind::BadSignature, Kind::Internal,
};

// The name a station script branches on: "usage", "no-device", ..., "internal".
std::string_view name(Kind kind);
std::optional<Kind> from_name(std::string_view name);

// Whether the same command may succeed when run again unchanged on the same unit.
bool retry(Kind kind);

// An operating-system error of opening or using a device node or file: missing nodes and nodes
// that are not what they should be are NoDevice, refused access is Permission, a node held
// elsewhere is DeviceBusy; anything else is `otherwise`.
Kind of_errno(int errnum, Kind otherwise);

}  // namespace error_kind
