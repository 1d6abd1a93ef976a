/*
 * Signs and agrees on secrets with P-256 keys held in the slots of a secure element. A handle owns
 * the chip's driver; signing and key agreement each take a Guard, which locks the handle, claims
 * the chip and keeps a failed claim for the caller to check before touching the driver. Key pairs
 * share the handle and hold the public key and slot number. Driver errors come back as results,
 * but a poisoned or mismatched handle stops the program.
 */
#include "keys/ecc608.hpp"

#include <fmt/format.h>

#include "fatal.hpp"
#include "secure_element/ecc.hpp"
#include "secure_element/system.hpp"
#include "secure_element/transport.hpp"

namespace keys::ecc608 {

Result<std::shared_ptr<EccHandle>> EccHandle::open(std::string_view path, std::uint16_t address,
                                                   std::shared_ptr<secure_element::System> system) {
  auto transport = secure_element::TransportProtocol::from_path(path, address, std::move(system));
  if (!transport) return std::unexpected(Error::ecc608_from(transport.error()));
  return std::make_shared<EccHandle>(secure_element::Ecc(std::move(*transport), std::string(path)));
}

EccHandle::EccHandle(secure_element::Ecc ecc)
    : ecc_(std::make_unique<secure_element::Ecc>(std::move(ecc))) {}

EccHandle::~EccHandle() = default;

namespace detail {
void unclaimed_chip(const secure_element::Error& error) {
  keys::detail::fatal(fmt::format("the secure element could not be claimed: {}", error.debug()));
}
}  // namespace detail

// The exception count taken here lets the destructor tell its own unwinding from an older one: a
// guard made while one exception is in flight records 1, and only a count of 2 at the end poisons
// the handle.
EccHandle::Guard::Guard(EccHandle& handle)
    : handle_(handle), lock_(handle.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
  if (handle_.poisoned_.load()) {
    keys::detail::fatal(
        "the secure element lock is poisoned: an earlier chip operation failed abnormally");
  }
  auto claim = handle_.ecc_->claim();
  if (claim) {
    claim_.emplace(std::move(*claim));
  } else {
    failure_ = std::move(claim.error());
  }
}

// This body runs before the members are destroyed, so the flag is set while the lock is still held
// and the next guard sees it.
EccHandle::Guard::~Guard() {
  // Released by an unwinding exception: the chip may be mid-exchange, so no later access may trust it.
  if (std::uncaught_exceptions() > uncaught_at_entry_) handle_.poisoned_.store(true);
}

Result<Keypair> Keypair::from_ecc_slot(std::shared_ptr<EccHandle> chip, secure_element::Ecc& held,
                                       Network network, std::uint8_t slot) {
  // Without this check the public key could come from one chip while later signatures come from
  // another.
  if (!chip || !chip->holds(held)) {
    keys::detail::fatal("a chip key pair was read through another chip's driver handle");
  }
  auto answer = held.genkey(secure_element::GenKeyMode::Public, slot);
  if (!answer) return std::unexpected(Error::ecc608_from(answer.error()));
  return from_public_key(std::move(chip), network, slot, *answer);
}

Result<Keypair> Keypair::from_public_key(std::shared_ptr<EccHandle> chip, Network network,
                                         std::uint8_t slot, std::span<const std::uint8_t> answer) {
  // With 64 bytes the chip's own y is kept, and a point that is not compactable is refused; with
  // 32 bytes the compactable y is derived from x.
  if (answer.size() != 64 && answer.size() != 32) {
    return std::unexpected(Error::ecc_compact());
  }
  // 0x04 || X || Y decodes as an uncompressed point; 0x04 || x is the 33-byte compact form.
  std::vector<std::uint8_t> encoded;
  encoded.reserve(answer.size() + 1);
  encoded.push_back(0x04);
  encoded.insert(encoded.end(), answer.begin(), answer.end());
  auto key = ecc_compact::PublicKey::from_bytes(encoded);
  if (!key) return std::unexpected(key.error());
  return Keypair(std::move(chip), keys::PublicKey(network, std::move(*key)), slot);
}

std::expected<ecc_compact::Signature, SignatureError> Keypair::try_sign(
    std::span<const std::uint8_t> message) const {
  // The lambda ends the guard's life as soon as the chip has answered, so decoding runs without
  // the lock. The failure is copied out because it belongs to the guard.
  auto answer = [&]() -> secure_element::Result<std::vector<std::uint8_t>> {
    EccHandle::Guard guard(*chip_);
    if (const auto* failure = guard.failure()) return std::unexpected(*failure);
    return guard.ecc().sign(slot_, message);
  }();
  if (!answer) return std::unexpected(SignatureError(Cause::of(answer.error())));
  auto signature = ecc_compact::Signature::from_rs(*answer);
  if (!signature) return std::unexpected(SignatureError());
  return *signature;
}

Result<SharedSecret> Keypair::ecdh(const keys::PublicKey& peer) const {
  const auto* peer_key = peer.ecc_compact();
  if (peer_key == nullptr) return std::unexpected(Error::invalid_curve());
  const auto point = peer_key->to_uncompressed();
  // Byte 0 is the 0x04 prefix, so x is bytes 1..32 and y bytes 33..64.
  const auto x = std::span(point).subspan(1, 32);
  const auto y = std::span(point).subspan(33, 32);
  auto answer = [&]() -> secure_element::Result<Botan::secure_vector<std::uint8_t>> {
    EccHandle::Guard guard(*chip_);
    if (const auto* failure = guard.failure()) return std::unexpected(*failure);
    return guard.ecc().ecdh(slot_, x, y);
  }();
  if (!answer) return std::unexpected(Error::ecc608_from(answer.error()));
  // A short answer, say 31 bytes, is an error and is not padded.
  if (answer->size() != 32) {
    return std::unexpected(Error::ecc608(
        Cause{fmt::format("shared secret of {} bytes, expected 32", answer->size()), {},
              error_kind::Kind::NoAnswer}));
  }
  // The explicit move is needed: `*answer` is not a plain local, so returning it bare would copy
  // the secret.
  return std::move(*answer);
}

}  // namespace keys::ecc608
