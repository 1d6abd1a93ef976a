#include "keys/public_key.hpp"

#include <algorithm>
#include <exception>

#include <botan/base58.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/numthry.h>
#include <botan/pubkey.h>
#include <botan/sodium.h>

#include <fmt/format.h>

#include "keys/ecc_compact.hpp"
#include "p256.hpp"

namespace keys {

namespace ecc_compact {

namespace {

Result<PublicKey> not_compact() { return std::unexpected(Error::decode(DecodeError::not_compact())); }

}  // namespace

bool is_compactable(const Botan::PointGFp& point) {
  const Botan::BigInt y = point.get_affine_y();
  // y is the smaller of the two roots that share x; exactly one of (x, y), (x, p - y) passes.
  return y <= p256::p() - y;
}

PublicKey::PublicKey(Botan::PointGFp point)
    : point_(std::move(point)),
      x_(p256::to_bytes(point_.get_affine_x())),
      y_(p256::to_bytes(point_.get_affine_y())) {}

PublicKey PublicKey::from_point(const Botan::PointGFp& point) { return PublicKey(point); }

Result<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto& p = p256::p();
  const auto& group = p256::group();
  try {
    if (bytes.size() == 33) {
      // Compact form: only x counts; the leading byte is not examined.
      const Botan::BigInt x(bytes.data() + 1, 32);
      if (x >= p) return not_compact();
      // y^2 = x^3 - 3x + b, kept non-negative throughout.
      const Botan::BigInt rhs =
          ((x * x % p * x + group.get_b()) % p + p - (3 * x) % p) % p;
      Botan::BigInt y = Botan::ressol(rhs, p);
      if (y < 0) return not_compact();
      if (y > p - y) y = p - y;
      return PublicKey(group.point(x, y));
    }
    if (bytes.size() != 65 || bytes[0] != 0x04) {
      return std::unexpected(Error::ecc_compact());
    }
    const Botan::BigInt x(bytes.data() + 1, 32);
    const Botan::BigInt y(bytes.data() + 33, 32);
    if (x >= p || y >= p) return not_compact();
    Botan::PointGFp point = group.point(x, y);
    if (!point.on_the_curve() || !ecc_compact::is_compactable(point)) return not_compact();
    return PublicKey(std::move(point));
  } catch (const std::exception&) {
    // Botan refuses points it cannot represent; to the caller that is an undecodable key.
    return not_compact();
  }
}

bool PublicKey::is_compactable() const {
  const Botan::BigInt y(y_.data(), y_.size());
  return y <= p256::p() - y;
}

std::array<std::uint8_t, 32> PublicKey::to_bytes() const { return x_; }

std::array<std::uint8_t, 65> PublicKey::to_uncompressed() const {
  std::array<std::uint8_t, 65> out{};
  out[0] = 0x04;
  std::copy(x_.begin(), x_.end(), out.begin() + 1);
  std::copy(y_.begin(), y_.end(), out.begin() + 33);
  return out;
}

Result<void> PublicKey::verify(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature) const {
  const auto sig = Signature::from_der(signature);
  if (!sig) return std::unexpected(Error::signature());
  try {
    const Botan::ECDSA_PublicKey key(p256::group(), point_);
    Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)", Botan::IEEE_1363);
    const auto r_s = sig->to_rs();
    if (verifier.verify_message(message.data(), message.size(), r_s.data(), r_s.size())) {
      return {};
    }
  } catch (const std::exception&) {
  }
  return std::unexpected(Error::signature());
}

bool PublicKey::operator==(const PublicKey& other) const {
  return x_ == other.x_ && y_ == other.y_;
}

}  // namespace ecc_compact

namespace ed25519 {

namespace {

// Whether 32 bytes are the encoding of a point of edwards25519: y is the low 255 bits (little-endian,
// taken modulo p as the reference decoder does) and x^2 = (y^2 - 1) / (d y^2 + 1) must have a root.
// The sign bit only picks the root.
bool decodes_to_point(const std::array<std::uint8_t, 32>& encoding) {
  static const Botan::BigInt p = (Botan::BigInt::power_of_2(255)) - 19;
  static const Botan::BigInt d =
      (p - Botan::BigInt(121665)) * Botan::inverse_mod(Botan::BigInt(121666), p) % p;
  std::array<std::uint8_t, 32> big_endian{};
  std::reverse_copy(encoding.begin(), encoding.end(), big_endian.begin());
  big_endian[0] &= 0x7F;
  const Botan::BigInt y = Botan::BigInt(big_endian.data(), big_endian.size()) % p;
  const Botan::BigInt y2 = y * y % p;
  const Botan::BigInt u = (y2 + p - 1) % p;
  const Botan::BigInt v = (d * y2 + 1) % p;
  const Botan::BigInt x2 = u * Botan::inverse_mod(v, p) % p;
  return x2 == 0 || Botan::jacobi(x2, p) == 1;
}

// S, the second half of a signature (little-endian), must be below the group order L: the verifier
// below us only masks the top bits, which lets S + L pass as a second form of the same signature.
bool s_below_order(std::span<const std::uint8_t> s) {
  static const Botan::BigInt order =
      Botan::BigInt::power_of_2(252) + Botan::BigInt("27742317777372353535851937790883648493");
  std::array<std::uint8_t, 32> big_endian{};
  std::reverse_copy(s.begin(), s.end(), big_endian.begin());
  return Botan::BigInt(big_endian.data(), big_endian.size()) < order;
}

}  // namespace

Result<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) {
    return std::unexpected(Error::signature(
        SignatureError::with_reason(reason_public_key_length, error_kind::Kind::BadKeyFile)));
  }
  std::array<std::uint8_t, 32> encoding{};
  std::copy(bytes.begin(), bytes.end(), encoding.begin());
  if (!decodes_to_point(encoding)) {
    return std::unexpected(Error::signature(
        SignatureError::with_reason(reason_not_a_point, error_kind::Kind::BadKeyFile)));
  }
  return PublicKey(encoding);
}

Result<void> PublicKey::verify(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature) const {
  if (signature.size() != 64) {
    return std::unexpected(
        Error::signature(SignatureError::with_reason("Signature must be 64 bytes in length")));
  }
  const int rc = Botan::Sodium::crypto_sign_ed25519_verify_detached(
      signature.data(), message.data(), message.size(), bytes_.data());
  if (rc != 0 || !s_below_order(signature.last(32))) {
    return std::unexpected(Error::signature(SignatureError::with_reason(reason_verification)));
  }
  return {};
}

}  // namespace ed25519

KeyType PublicKey::key_type() const {
  return std::holds_alternative<ecc_compact::PublicKey>(key_) ? KeyType::EccCompact
                                                              : KeyType::Ed25519;
}

const ecc_compact::PublicKey* PublicKey::ecc_compact() const {
  return std::get_if<ecc_compact::PublicKey>(&key_);
}

const ed25519::PublicKey* PublicKey::ed25519() const {
  return std::get_if<ed25519::PublicKey>(&key_);
}

std::array<std::uint8_t, 32> PublicKey::key_bytes() const {
  if (const auto* k = ecc_compact()) return k->to_bytes();
  return std::get<ed25519::PublicKey>(key_).to_bytes();
}

std::string PublicKey::to_string() const {
  // Version byte 0x00, tag byte, key bytes; the checksum covers all 34 bytes.
  std::array<std::uint8_t, 34> payload{};
  payload[1] = tag_byte(key_tag());
  const auto key = key_bytes();
  std::copy(key.begin(), key.end(), payload.begin() + 2);
  return Botan::base58_check_encode(payload.data(), payload.size());
}

namespace {

constexpr std::string_view base58_digits =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::unexpected<Error> bad_base58(std::string why) {
  return std::unexpected(Error::decode(DecodeError::b58(Cause{std::move(why), {}})));
}

}  // namespace

Result<PublicKey> PublicKey::from_string(std::string_view text) {
  // Every character is checked first, so that the error can say which one is wrong.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (base58_digits.find(text[i]) == std::string_view::npos) {
      const auto c = static_cast<unsigned char>(text[i]);
      return bad_base58(c > 0x20 && c < 0x7F
                            ? fmt::format("character {} ('{}') is not a Base58 digit", i + 1,
                                          text[i])
                            : fmt::format("character {} (byte 0x{:02x}) is not a Base58 digit",
                                          i + 1, c));
    }
  }
  // A key string is 38 bytes, about 52 digits; a longer text cannot be one and is not decoded.
  if (text.empty() || text.size() > 64) {
    return bad_base58(fmt::format("{} digits, not a key string's 38 bytes", text.size()));
  }
  std::vector<std::uint8_t> raw;
  Botan::secure_vector<std::uint8_t> digest;
  try {
    raw = Botan::base58_decode(text.data(), text.size());
    if (raw.size() != 38) {
      return bad_base58(fmt::format("{} bytes, not a key string's 38", raw.size()));
    }
    const auto sha256 = Botan::HashFunction::create_or_throw("SHA-256");
    sha256->update(raw.data(), 34);
    digest = sha256->final();
    sha256->update(digest);
    digest = sha256->final();
  } catch (const std::exception& e) {
    return bad_base58(e.what());
  }
  const auto payload = std::span(raw).first(34);
  if (!std::equal(raw.begin() + 34, raw.end(), digest.begin())) {
    return bad_base58("checksum does not match");
  }
  if (payload[0] != 0x00) {
    return bad_base58(fmt::format("version byte 0x{:02x}, not 0x00", payload[0]));
  }
  const std::uint8_t tag = payload[1];
  if ((tag & 0x0F) > 1 || ((tag & 0xF0) != 0x00 && (tag & 0xF0) != 0x10)) {
    return std::unexpected(Error::decode(DecodeError::type(tag)));
  }
  const Network network = (tag & 0xF0) == 0x10 ? Network::Test : Network::Main;
  const auto key_bytes = payload.subspan(2);
  if ((tag & 0x0F) == 0) {
    // The compact form keeps x alone; its leading byte is not looked at.
    std::array<std::uint8_t, 33> compact{};
    std::copy(key_bytes.begin(), key_bytes.end(), compact.begin() + 1);
    auto key = ecc_compact::PublicKey::from_bytes(compact);
    if (!key) return std::unexpected(key.error());
    return PublicKey(network, std::move(*key));
  }
  auto key = ed25519::PublicKey::from_bytes(key_bytes);
  if (!key) return std::unexpected(key.error());
  return PublicKey(network, *key);
}

Result<void> PublicKey::verify(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature) const {
  return std::visit([&](const auto& key) { return key.verify(message, signature); }, key_);
}

}  // namespace keys
