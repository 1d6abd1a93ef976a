#include "keys/ecc_compact.hpp"

#include <algorithm>
#include <exception>

#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>

#include "fatal.hpp"
#include "p256.hpp"

namespace keys::ecc_compact {

namespace {

// One DER INTEGER at `pos`: tag 0x02, a short-form length, a minimal non-negative value. Moves pos
// past it and returns the value's magnitude bytes (no leading zero), or nothing.
std::optional<std::span<const std::uint8_t>> der_integer(std::span<const std::uint8_t> der,
                                                         std::size_t& pos) {
  if (der.size() - pos < 2 || der[pos] != 0x02) return std::nullopt;
  const std::size_t len = der[pos + 1];
  // Long-form lengths are never needed below 128 bytes, so DER forbids them.
  if (len == 0 || len >= 0x80 || der.size() - pos - 2 < len) return std::nullopt;
  auto value = der.subspan(pos + 2, len);
  if (value[0] & 0x80) return std::nullopt;  // negative
  if (len > 1 && value[0] == 0x00 && !(value[1] & 0x80)) return std::nullopt;  // padded
  pos += 2 + len;
  if (value[0] == 0x00 && len > 1) value = value.subspan(1);
  return value;
}

std::optional<std::array<std::uint8_t, 32>> scalar_bytes(std::span<const std::uint8_t> magnitude) {
  if (magnitude.size() > 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(magnitude.begin(), magnitude.end(), out.end() - magnitude.size());
  if (!p256::is_scalar(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Signature> Signature::from_rs(std::span<const std::uint8_t> r_s) {
  if (r_s.size() != 64) return std::nullopt;
  const auto r = scalar_bytes(r_s.first(32));
  const auto s = scalar_bytes(r_s.last(32));
  if (!r || !s) return std::nullopt;
  return Signature(*r, *s);
}

std::optional<Signature> Signature::from_der(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return std::nullopt;
  const std::size_t len = der[1];
  // The whole value must be exactly this SEQUENCE: no trailing bytes, no long-form length.
  if (len >= 0x80 || len != der.size() - 2) return std::nullopt;
  std::size_t pos = 2;
  const auto r = der_integer(der, pos);
  if (!r) return std::nullopt;
  const auto s = der_integer(der, pos);
  if (!s || pos != der.size()) return std::nullopt;
  const auto r32 = scalar_bytes(*r);
  const auto s32 = scalar_bytes(*s);
  if (!r32 || !s32) return std::nullopt;
  return Signature(*r32, *s32);
}

std::array<std::uint8_t, 64> Signature::to_rs() const {
  std::array<std::uint8_t, 64> out{};
  std::copy(r_.begin(), r_.end(), out.begin());
  std::copy(s_.begin(), s_.end(), out.begin() + 32);
  return out;
}

namespace {

// A DER INTEGER of a non-negative 32-byte scalar: leading zero bytes dropped, one 0x00 put back
// where the top bit would read as a sign.
void append_der_integer(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 32>& v) {
  const auto* first = std::find_if(v.begin(), v.end() - 1, [](std::uint8_t b) { return b != 0; });
  const bool pad = (*first & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>((v.end() - first) + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), first, v.end());
}

}  // namespace

std::vector<std::uint8_t> Signature::to_vec() const {
  // At most 2 + 2 * 35 = 72 bytes, so every length fits the short form.
  std::vector<std::uint8_t> body;
  body.reserve(70);
  append_der_integer(body, r_);
  append_der_integer(body, s_);
  std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Botan derives k by RFC 6979 (HMAC-SHA-256) from d and the message alone, so a signer that is
// reused gives the same bytes as a new one; the random source only blinds the arithmetic. Building
// it costs a modular inversion and hash set-up, which signing once per key pair saves.
Keypair::Keypair(keys::PublicKey public_key, SecretBytes<32> secret,
                 std::unique_ptr<Botan::ECDSA_PrivateKey> key)
    : public_key_(std::move(public_key)),
      secret_(std::move(secret)),
      key_(std::move(key)),
      signer_(std::make_unique<Botan::PK_Signer>(*key_, p256::system_rng(), "EMSA1(SHA-256)",
                                                 Botan::IEEE_1363)) {}

Keypair::Keypair(Keypair&&) noexcept = default;
Keypair& Keypair::operator=(Keypair&& other) noexcept {
  // The old signer refers to the old key, so it goes before the key is replaced.
  signer_ = std::move(other.signer_);
  key_ = std::move(other.key_);
  secret_ = std::move(other.secret_);
  public_key_ = std::move(other.public_key_);
  return *this;
}
Keypair::~Keypair() = default;

namespace {

// Botan's key for d; its BigInt storage is wiped by Botan when released.
std::unique_ptr<Botan::ECDSA_PrivateKey> botan_key(const SecretBytes<32>& secret,
                                                   Botan::RandomNumberGenerator& rng) {
  const auto bytes = secret.view();
  const Botan::BigInt d(bytes.data(), bytes.size());
  return std::make_unique<Botan::ECDSA_PrivateKey>(rng, p256::group(), d);
}

}  // namespace

Keypair Keypair::generate(Network network, Botan::RandomNumberGenerator& rng) {
  try {
    for (;;) {
      SecretBytes<32> candidate;
      const auto bytes = candidate.data();
      // Uniform in [1, n-1]: redraw whole candidates until one is below n and not zero.
      do {
        rng.randomize(bytes.data(), bytes.size());
      } while (!p256::is_scalar(candidate.view()));
      // Only the candidates come from `rng`; Botan's blinding draws from the system source, so a
      // given random stream always yields the same key.
      auto key = botan_key(candidate, p256::system_rng());
      // A point that is not compactable is thrown away with its scalar; negating d would make
      // the key depend on more than the first usable draw.
      if (!is_compactable(key->public_point())) continue;
      auto public_key = PublicKey::from_point(key->public_point());
      return Keypair(keys::PublicKey(network, std::move(public_key)), std::move(candidate),
                     std::move(key));
    }
  } catch (const std::exception& e) {
    detail::fatal(std::string("the random source failed while generating a P-256 key: ") +
                  e.what());
  }
}

Result<Keypair> Keypair::from_secret(Network network, std::span<const std::uint8_t> secret) {
  if (secret.size() != 32) return std::unexpected(Error::ecc_compact());
  SecretBytes<32> d(secret.first<32>());
  if (!p256::is_scalar(d.view())) {
    return std::unexpected(Error::ecc_compact());
  }
  try {
    auto key = botan_key(d, p256::system_rng());
    // The point is not tested for compactability here: the key bytes hold only d, and its public
    // key bytes are its x coordinate either way.
    auto public_key = PublicKey::from_point(key->public_point());
    return Keypair(keys::PublicKey(network, std::move(public_key)), std::move(d), std::move(key));
  } catch (const std::exception&) {
    return std::unexpected(Error::ecc_compact());
  }
}

Result<Signature> Keypair::try_sign(std::span<const std::uint8_t> message) const {
  try {
    const auto r_s = signer_->sign_message(message.data(), message.size(), p256::system_rng());
    if (auto sig = Signature::from_rs(r_s)) return *sig;
  } catch (const std::exception&) {
  }
  return std::unexpected(Error::signature());
}

Result<std::vector<std::uint8_t>> Keypair::sign(std::span<const std::uint8_t> message) const {
  auto sig = try_sign(message);
  if (!sig) return std::unexpected(sig.error());
  return sig->to_vec();
}

Result<SharedSecret> Keypair::ecdh(const keys::PublicKey& peer) const {
  const auto* peer_key = peer.ecc_compact();
  if (peer_key == nullptr) return std::unexpected(Error::invalid_curve());
  try {
    const auto d = secret_.view();
    const Botan::ECDH_PrivateKey ecdh_key(p256::system_rng(), p256::group(),
                                          Botan::BigInt(d.data(), d.size()));
    // "Raw": the x coordinate of d * Q_peer as it is, 32 bytes, nothing derived from it.
    const Botan::PK_Key_Agreement agreement(ecdh_key, p256::system_rng(), "Raw");
    const auto peer_point = peer_key->to_uncompressed();
    SharedSecret secret =
        agreement.derive_key(0, peer_point.data(), peer_point.size()).bits_of();
    if (secret.size() == 32) return secret;
  } catch (const std::exception&) {
  }
  return std::unexpected(Error::ecc_compact());
}

Botan::secure_vector<std::uint8_t> Keypair::to_vec() const {
  Botan::secure_vector<std::uint8_t> out;
  out.reserve(33);
  out.push_back(tag_byte(key_tag()));
  out.insert(out.end(), secret_.view().begin(), secret_.view().end());
  return out;
}

}  // namespace keys::ecc_compact
