#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "keys/ecc_compact.hpp"
#include "keys/error.hpp"
#include "keys/key_tag.hpp"
#include "keys/public_key.hpp"
#include "keys/shared_secret.hpp"
#include "secure_element/device_lock.hpp"
#include "secure_element/error.hpp"

namespace secure_element {
class Ecc;
class System;
}

namespace keys::ecc608 {

// One open chip and the lock that serialises its use. A device opens it once and shares it with
// the key pairs it makes (std::shared_ptr); the chip's device node stays open until the last of
// them lets go of the handle.
class EccHandle {
 public:
  // Opens the chip at `path` (bus `address`, used only on I2C) through `system`; how the link is
  // chosen and what can fail is secure_element::TransportProtocol::from_path's business. Error:
  // Ecc608 caused by the driver's error.
  static Result<std::shared_ptr<EccHandle>> open(std::string_view path, std::uint16_t address,
                                                 std::shared_ptr<secure_element::System> system);

  explicit EccHandle(secure_element::Ecc ecc);
  EccHandle(const EccHandle&) = delete;
  EccHandle& operator=(const EccHandle&) = delete;
  ~EccHandle();

  // Exclusive access for one guard's lifetime: first against the other threads of this process
  // (waits for other holders; a poisoned lock stops the program with a diagnostic), then against
  // other processes, by claiming the chip's device node (a bounded wait, see
  // secure_element::claim_device). A guard released while an exception unwinds poisons the lock.
  class Guard {
   public:
    explicit Guard(EccHandle& handle);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // Why the device node could not be claimed (Busy, IoError); nullptr when the chip is ours.
    // The chip must not be used when this is set.
    const secure_element::Error* failure() const { return failure_ ? &*failure_ : nullptr; }
    secure_element::Ecc& ecc() { return *handle_.ecc_; }

   private:
    EccHandle& handle_;
    std::unique_lock<std::mutex> lock_;
    // Declared after lock_: the node is released before the in-process lock.
    std::optional<secure_element::DeviceClaim> claim_;
    std::optional<secure_element::Error> failure_;
    int uncaught_at_entry_;
  };

  // Runs op with exclusive access to the chip and returns whatever op returns. When another
  // process keeps the chip past the bounded wait, op does not run and the result is the driver's
  // Busy error in op's error type (an op whose result is not a std::expected stops the program
  // instead). Fatal stop on a poisoned lock. Not re-entrant: op must not call with_ecc, try_sign
  // or ecdh of a key pair on this chip.
  template <class F>
  auto with_ecc(F&& op) -> std::invoke_result_t<F, secure_element::Ecc&>;

  bool poisoned() const { return poisoned_.load(); }
  // True when `ecc` is this handle's driver handle.
  bool holds(const secure_element::Ecc& ecc) const { return ecc_.get() == &ecc; }

 private:
  // Behind a pointer so that the driver's full type is needed only where the handle is opened.
  std::unique_ptr<secure_element::Ecc> ecc_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

namespace detail {
// For operations whose result cannot carry an error: stops the program with a diagnostic.
[[noreturn]] void unclaimed_chip(const secure_element::Error& error);

// A driver error as the error type of an operation run by with_ecc: the driver's own, the key
// layer's (Ecc608 caused by it), or any type E that offers E::from(driver error).
template <class E>
E driver_error_as(const secure_element::Error& error) {
  if constexpr (std::is_same_v<E, secure_element::Error>) {
    return error;
  } else if constexpr (std::is_same_v<E, Error>) {
    return Error::ecc608_from(error);
  } else {
    return E::from(error);
  }
}
}  // namespace detail

template <class F>
auto EccHandle::with_ecc(F&& op) -> std::invoke_result_t<F, secure_element::Ecc&> {
  using R = std::invoke_result_t<F, secure_element::Ecc&>;
  Guard guard(*this);
  if (const auto* failure = guard.failure()) {
    if constexpr (requires { typename R::error_type; }) {
      return R(std::unexpect, detail::driver_error_as<typename R::error_type>(*failure));
    } else {
      detail::unclaimed_chip(*failure);
    }
  }
  return std::forward<F>(op)(guard.ecc());
}

// A P-256 key pair whose private key stays in a chip slot. Holds no secret.
class Keypair {
 public:
  // Reads the public key of the key already in the slot (GenKey Public; the slot is not changed).
  // `held` is `chip`'s driver handle, to which the caller already has exclusive access (inside
  // chip->with_ecc); any other stops the program. The key pair shares `chip`. Errors: Ecc608
  // caused by the driver's error; EccCompact when the chip's answer is neither 64 (X || Y) nor 32
  // (x) bytes; Decode / NotCompact when the point is not on the curve or not compactable.
  static Result<Keypair> from_ecc_slot(std::shared_ptr<EccHandle> chip,
                                       secure_element::Ecc& held, Network network,
                                       std::uint8_t slot);
  // The key pair of the slot whose public key the chip has just answered (GenKey's reply, Private
  // or Public): nothing is sent. Errors as from_ecc_slot's, apart from the chip's.
  static Result<Keypair> from_public_key(std::shared_ptr<EccHandle> chip, Network network,
                                         std::uint8_t slot, std::span<const std::uint8_t> answer);

  // `chip` must not be null.
  Keypair(std::shared_ptr<EccHandle> chip, keys::PublicKey public_key, std::uint8_t slot)
      : chip_(std::move(chip)), public_key_(std::move(public_key)), slot_(slot) {}

  Network network() const { return public_key_.network(); }
  std::uint8_t slot() const { return slot_; }
  KeyTag key_tag() const { return KeyTag{network(), KeyType::EccCompact}; }
  // Alternative EccCompact.
  const keys::PublicKey& public_key() const { return public_key_; }

  // Signs the whole message on the chip (the driver hashes it), holding the chip for that one
  // operation. A driver error gives a SignatureError whose reason is that error; an answer that is
  // not 64 bytes r || s with both in [1, n-1] gives a SignatureError without reason. The signature
  // is not checked against the public key and s is not normalised.
  std::expected<ecc_compact::Signature, SignatureError> try_sign(
      std::span<const std::uint8_t> message) const;

  // Key agreement on the chip. InvalidCurve (chip untouched) unless the peer is ecc_compact; a
  // driver error is Ecc608 caused by it; an answer other than 32 bytes is Ecc608 caused by
  // "shared secret of <n> bytes, expected 32".
  Result<SharedSecret> ecdh(const keys::PublicKey& peer) const;

 private:
  std::shared_ptr<EccHandle> chip_;
  keys::PublicKey public_key_;
  std::uint8_t slot_;
};

}  // namespace keys::ecc608
