#pragma once

// Steps shared by the secure-element device's operations (ecc.cpp) and its provisioning
// (provisioning.cpp); not part of the device's interface.
#include <keys/error.hpp>
#include <secure_element/address.hpp>
#include <secure_element/error.hpp>
#include <type_traits>

#include "tarnwick/error.hpp"

namespace tarnwick::ecc::steps {

template <class T>
Result<T> from_driver(secure_element::Result<T>&& r) {
  if (!r) return fail(Error::from(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The chip has slots 0 to 15. A higher one is refused before the chip is asked anything: a
// provisioning run would otherwise write and lock the configuration for good before GenKey
// refused the slot.
inline Result<void> check_slot(std::uint8_t slot) {
  if (slot > secure_element::max_slot)
    return fail(Error::from(secure_element::Error::invalid_address()));
  return {};
}

// The chip's refusal of a command in its present state (status 0x0F in a reply whose CRC holds).
inline bool refused(const secure_element::Error& e) {
  return e.kind() == secure_element::Error::Kind::Ecc &&
         e.ecc_error().kind() == secure_element::EccError::Kind::ExecError;
}

// A public key read from a slot that does not decode (no key yet, or not a compactable one) is
// the chip's answer, not a key file's fault; the chip's own errors keep the driver's kind.
inline Error from_slot_key(const keys::Error& e) {
  const auto kind =
      e.kind() == keys::Error::Kind::Ecc608 ? keys::kind_of(e) : Error::Kind::ChipRefused;
  return Error::chain(kind, e.message(), e.causes());
}

}  // namespace tarnwick::ecc::steps
