#pragma once

#include <botan/secmem.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secure_element/address.hpp"
#include "secure_element/command.hpp"
#include "secure_element/config_zone.hpp"
#include "secure_element/device_lock.hpp"
#include "secure_element/error.hpp"
#include "secure_element/key_config.hpp"
#include "secure_element/slot_config.hpp"
#include "secure_element/transport.hpp"

namespace secure_element {

// The driver's handle to one chip. Owns its link; move-only; not thread-safe (callers serialise).
// Every operation wakes the chip before each command; the chip is put to sleep after each reply of
// a command run with sleep. Errors: InvalidAddress for a slot above 15 (nothing sent), the wake's
// error, Ecc(ParseError|ExecError) at once, Timeout when the attempt limit is used up or a reply is
// too short. A Timeout carries what the attempts saw (GaveUp): the chip's last status, the link's
// last failure with the node's path, and whether every one of several attempts was answered with a
// fault of the chip's own (kind ChipFailed).
class Ecc {
 public:
  static constexpr std::uint8_t default_attempts = 10;

  // Opens the link (see TransportProtocol::from_path) with the real system calls.
  static Result<Ecc> from_path(std::string_view path, std::uint16_t address);
  // `path` names the device in a Busy error. Precondition: `transport` is not null.
  explicit Ecc(std::unique_ptr<TransportProtocol> transport, std::string path = {})
      : transport_(std::move(transport)), path_(std::move(path)) {}

  // Takes the chip's device node away from every other process until the claim is dropped (see
  // claim_device): Busy after the bounded wait.
  Result<DeviceClaim> claim() { return claim_device(transport_->file(), path_); }

  // Data of the Info (revision) command, unchanged.
  Result<std::vector<std::uint8_t>> get_info();
  // Data of Info mode 1 (KeyValid) for the slot, unchanged: 01 00 00 00 when the chip holds a
  // valid key there, 00 00 00 00 when it does not.
  Result<std::vector<std::uint8_t>> key_valid(std::uint8_t slot);
  // The 9-byte serial number (ConfigZone::serial), from one 32-byte read of block 0.
  Result<std::vector<std::uint8_t>> get_serial();
  // Private: new key in `slot`; Public: the stored key's public point. The chip's bytes, unchanged
  // (normally 64: X then Y).
  Result<std::vector<std::uint8_t>> genkey(GenKeyMode mode, std::uint8_t slot);
  Result<std::vector<std::uint8_t>> read(bool is_32, Address address);
  Result<void> write(Address address, std::span<const std::uint8_t> data);

  // A slot's configuration words, each from one 4-byte read of the word that holds it.
  Result<SlotConfig> get_slot_config(std::uint8_t slot);
  Result<KeyConfig> get_key_config(std::uint8_t slot);

  // True when the zone is locked, from one 4-byte read of the word that holds both lock bytes.
  Result<bool> get_locked(Zone zone);
  // Locks the zone. A retried Lock that the chip refuses (ExecError) after an attempt whose reply
  // was lost or damaged may have been refused because that attempt did lock the zone: the lock
  // byte is then read, and a locked zone counts as success. A refusal of the first attempt is
  // returned as it is.
  Result<void> set_locked(Zone zone);
  // Locks the configuration zone only if the CRC of its 128 bytes is `crc` (the packet CRC run
  // over the zone): the chip refuses (ExecError) when its zone is not what the caller checked.
  // A refusal after a lost or damaged reply is told from a lock as set_locked does.
  Result<void> lock_config(std::uint16_t crc);
  // The whole configuration zone (bytes 0-127), as four 32-byte reads.
  Result<ConfigZone> read_config_zone();

  // Signs SHA-256(message) with the key in `slot`: Random, Nonce, Sign without sleep in between,
  // one attempt each. The chip's signature bytes, unchanged (normally 64: r then s).
  Result<std::vector<std::uint8_t>> sign(std::uint8_t slot, std::span<const std::uint8_t> message);
  // Shared secret with the peer point (x, y) and the key in `slot`, as the chip returns it.
  Result<Botan::secure_vector<std::uint8_t>> ecdh(std::uint8_t slot,
                                                  std::span<const std::uint8_t> x,
                                                  std::span<const std::uint8_t> y);

  // Runs one command: wake, send, wait, receive, classify, sleep when `sleep` is set (only after a
  // reply arrived), up to `attempts` times (0 counts as 1). Returns the reply's data.
  Result<std::vector<std::uint8_t>> send_command_retries(const EccCommand& command, bool sleep,
                                                         std::uint8_t attempts);
  // The same, also telling how many attempts were made.
  Result<std::vector<std::uint8_t>> send_command_retries(const EccCommand& command, bool sleep,
                                                         std::uint8_t attempts,
                                                         std::uint8_t& attempts_made);

  TransportProtocol& transport() { return *transport_; }

 private:
  // The zone as far as one 4-byte read of `address` tells it; every other byte zero.
  Result<ConfigZone> read_word(Address address);
  Result<std::uint16_t> get_config_half(std::optional<WordLocation> location);
  Result<void> lock(const EccCommand& command, Zone zone);

  std::unique_ptr<TransportProtocol> transport_;
  std::string path_;
};

}  // namespace secure_element
