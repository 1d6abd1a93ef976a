#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "secure_element/address.hpp"
#include "secure_element/error.hpp"

namespace secure_element {

// Packet CRC of the chip: CRC-16, polynomial 0x8005, initial value 0, input bits taken least
// significant first, result not reflected, no final XOR. Sent and compared low byte first.
std::uint16_t crc(std::span<const std::uint8_t> bytes);

// The physical link a packet travels on; some execution times differ between them.
enum class Link : std::uint8_t { I2c, Swi };

// GenKey: Private makes a new private key in the slot, Public recomputes the stored key's public
// point.
enum class GenKeyMode : std::uint8_t { Public, Private };

// Chip-internal buffers; the value is used numerically in the Nonce mode byte.
enum class DataBuffer : std::uint8_t { TempKey = 0, MessageDigestBuffer = 1 };

// One command the driver can send to the chip. Owns its byte strings.
class EccCommand {
 public:
  struct Info {};
  // Info mode 1: whether the slot holds a valid key.
  struct KeyValid {
    std::uint8_t slot;
  };
  struct GenKey {
    GenKeyMode mode;
    std::uint8_t slot;
  };
  struct Read {
    bool is_32;  // 32 bytes instead of 4
    Address address;
  };
  struct Write {
    Address address;
    std::vector<std::uint8_t> data;  // 4 or 32 bytes in practice
  };
  struct Lock {
    Zone zone;
    // With it the chip locks only when its zone's CRC (the packet CRC over the zone) is this.
    std::optional<std::uint16_t> crc = std::nullopt;
  };
  struct Random {};
  struct Nonce {
    DataBuffer target;
    std::vector<std::uint8_t> data;  // 32 or 64 bytes in practice
  };
  struct Sign {
    DataBuffer source;
    std::uint8_t slot;
  };
  struct Ecdh {
    std::uint8_t slot;
    std::vector<std::uint8_t> x;
    std::vector<std::uint8_t> y;
  };
  using Variant = std::variant<Info, KeyValid, GenKey, Read, Write, Lock, Random, Nonce, Sign, Ecdh>;

  // Any of the variants converts to a command.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> EccCommand(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  static EccCommand info() { return Info{}; }
  static EccCommand key_valid(std::uint8_t slot) { return KeyValid{slot}; }
  static EccCommand genkey(GenKeyMode mode, std::uint8_t slot) { return GenKey{mode, slot}; }
  static EccCommand read(bool is_32, Address address) { return Read{is_32, address}; }
  static EccCommand write(Address address, std::span<const std::uint8_t> data) {
    return Write{address, {data.begin(), data.end()}};
  }
  static EccCommand lock(Zone zone) { return Lock{zone}; }
  static EccCommand lock(Zone zone, std::uint16_t crc) { return Lock{zone, crc}; }
  static EccCommand random() { return Random{}; }
  static EccCommand nonce(DataBuffer target, std::span<const std::uint8_t> data) {
    return Nonce{target, {data.begin(), data.end()}};
  }
  static EccCommand sign(DataBuffer source, std::uint8_t slot) { return Sign{source, slot}; }
  static EccCommand ecdh(std::uint8_t slot, std::span<const std::uint8_t> x,
                         std::span<const std::uint8_t> y) {
    return Ecdh{slot, {x.begin(), x.end()}, {y.begin(), y.end()}};
  }

  const Variant& value() const { return value_; }

  // The longest the chip may take for this command at any of its clock settings (the ChipMode
  // divider); a reply that has not come by then is not coming.
  std::chrono::microseconds longest_execution_time() const;

  // How many data bytes the chip's successful reply to this command carries (0: the status 0x00).
  // A reply of another length answers another command: the late reply of one the chip was still
  // running when this one was sent, and so ignored.
  std::size_t reply_data_size() const;

 private:
  Variant value_;
};

// Appends the command's packet (count, opcode, param1, param2, data, CRC) to `buffer`.
// Precondition: `buffer` holds exactly the one link prefix byte, which is neither counted nor
// covered by the CRC.
void bytes_into(const EccCommand& command, std::vector<std::uint8_t>& buffer);

// A received packet, classified.
class EccResponse {
 public:
  // Classifies one packet as received: count byte through CRC. Every packet is checked against its
  // CRC first (CrcError when it does not hold). A 4-byte packet is a status packet (status 0 is
  // empty data); other packets give their bytes between count and CRC. Fewer than 2 bytes cannot
  // be a packet: CrcError.
  static EccResponse from_bytes(std::span<const std::uint8_t> bytes);

  static EccResponse data(std::vector<std::uint8_t> bytes) { return EccResponse(std::move(bytes)); }
  static EccResponse error(EccError error) { return EccResponse(error); }

  bool is_data() const { return std::holds_alternative<std::vector<std::uint8_t>>(value_); }
  // Payload of a good response (count byte and CRC removed); only valid when is_data().
  const std::vector<std::uint8_t>& data() const& {
    return std::get<std::vector<std::uint8_t>>(value_);
  }
  std::vector<std::uint8_t>&& data() && {
    return std::get<std::vector<std::uint8_t>>(std::move(value_));
  }
  // Only valid when !is_data().
  EccError error() const { return std::get<EccError>(value_); }

  friend bool operator==(const EccResponse&, const EccResponse&) = default;

 private:
  explicit EccResponse(std::variant<std::vector<std::uint8_t>, EccError> value)
      : value_(std::move(value)) {}
  std::variant<std::vector<std::uint8_t>, EccError> value_;
};

}  // namespace secure_element
