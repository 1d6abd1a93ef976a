/*
 * Gives one interface to four key pair types held in a variant: ed25519 and ecc_compact, whose
 * private keys are in memory, and ecc608 and tpm2, whose private keys stay in hardware. generate()
 * and try_from() choose between the two in-memory types by the tag, and the other methods visit
 * the variant and forward to the type it holds. What to_vec() writes for an in-memory pair, tag
 * byte first, is what try_from() reads.
 */
#include "keys/keypair.hpp"

#include <botan/system_rng.h>

#include "fatal.hpp"

namespace keys {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter type
// matches the held key pair.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Keypair Keypair::generate(KeyTag tag, Botan::RandomNumberGenerator& rng) {
  if (tag.key_type == KeyType::EccCompact) {
    return Keypair(ecc_compact::Keypair::generate(tag.network, rng));
  }
  return Keypair(ed25519::Keypair::generate(tag.network, rng));
}

Keypair Keypair::generate(KeyTag tag) { return generate(tag, Botan::system_rng()); }

Result<Keypair> Keypair::try_from(std::span<const std::uint8_t> key_bytes) {
  if (key_bytes.empty()) return std::unexpected(Error::decode(DecodeError::missing_type()));
  const std::uint8_t tag = key_bytes[0];
  // The low nibble is the key type and the high one the network: 0x11 splits into type 1 and 0x10,
  // an Ed25519 key on the test network, while 0x02 has type 2 and is refused.
  const std::uint8_t type = tag & 0x0F;
  const std::uint8_t network_bits = tag & 0xF0;
  // Either bad nibble reports the whole byte.
  if (type > 1 || (network_bits != 0x00 && network_bits != 0x10)) {
    return std::unexpected(Error::decode(DecodeError::type(tag)));
  }
  const Network network = network_bits == 0x10 ? Network::Test : Network::Main;
  // A lone tag byte leaves this empty, and the length check of the chosen type then refuses it.
  const auto rest = key_bytes.subspan(1);
  if (type == 0) {
    // Bytes after the scalar are ignored.
    auto keypair = ecc_compact::Keypair::from_secret(network, rest.first(std::min<std::size_t>(rest.size(), 32)));
    if (!keypair) return std::unexpected(keypair.error());
    return Keypair(std::move(*keypair));
  }
  // first() must not be asked for more bytes than there are, hence the minimum: 70 bytes are cut
  // to 64, while 40 go in whole and fail the length check.
  auto keypair = ed25519::Keypair::from_bytes(network, rest.first(std::min<std::size_t>(rest.size(), 64)));
  if (!keypair) return std::unexpected(keypair.error());
  return Keypair(std::move(*keypair));
}

KeyTag Keypair::key_tag() const {
  return std::visit([](const auto& keypair) { return keypair.key_tag(); }, repr_);
}

const PublicKey& Keypair::public_key() const {
  return std::visit([](const auto& keypair) -> const PublicKey& { return keypair.public_key(); },
                    repr_);
}

Result<std::vector<std::uint8_t>> Keypair::sign(std::span<const std::uint8_t> message) const {
  return std::visit(
      Overloaded{
          [&](const ed25519::Keypair& k) -> Result<std::vector<std::uint8_t>> {
            // std::visit needs the same return type from all the lambdas, so the fixed array is
            // copied into a vector.
            const auto sig = k.sign(message);
            return std::vector<std::uint8_t>(sig.begin(), sig.end());
          },
          [&](const ecc_compact::Keypair& k) { return k.sign(message); },
          [&](const ecc608::Keypair& k) -> Result<std::vector<std::uint8_t>> {
            auto sig = k.try_sign(message);
            if (!sig) return std::unexpected(Error::signature(std::move(sig.error())));
            return sig->to_vec();
          },
          [&](const tpm2::Keypair& k) -> Result<std::vector<std::uint8_t>> {
            auto sig = k.try_sign(message);
            // This error is passed on as it is, where the ecc608 one is wrapped as a signature
            // error.
            if (!sig) return std::unexpected(std::move(sig.error()));
            return sig->to_vec();
          },
      },
      repr_);
}

Result<SharedSecret> Keypair::ecdh(const PublicKey& peer) const {
  return std::visit(
      Overloaded{
          [](const ed25519::Keypair&) -> Result<SharedSecret> {
            return std::unexpected(Error::invalid_curve());
          },
          [&](const ecc_compact::Keypair& k) { return k.ecdh(peer); },
          [&](const ecc608::Keypair& k) { return k.ecdh(peer); },
          [&](const tpm2::Keypair& k) { return k.ecdh(peer); },
      },
      repr_);
}

// Gives 33 bytes for ecc_compact and 65 for ed25519. Callers must know the type first, since the
// call aborts the process for a key held in hardware.
Botan::secure_vector<std::uint8_t> Keypair::to_vec() const {
  return std::visit(
      Overloaded{
          [](const ed25519::Keypair& k) { return k.to_vec(); },
          [](const ecc_compact::Keypair& k) { return k.to_vec(); },
          [](const ecc608::Keypair&) -> Botan::secure_vector<std::uint8_t> {
            // The private key never leaves the chip; no caller asks for these bytes.
            detail::fatal("not supported");
          },
          [](const tpm2::Keypair&) -> Botan::secure_vector<std::uint8_t> {
            // Nor does it leave the TPM.
            detail::fatal("not supported");
          },
      },
      repr_);
}

}  // namespace keys
