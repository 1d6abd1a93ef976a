// The chip's key commands: Nonce, GenKey, Sign, Verify and ECDH.
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <botan/rng.h>

#include <algorithm>

#include "chip_rules.hpp"
#include "ecc608_sim/chip.hpp"

namespace ecc608_sim {

using Bytes = std::vector<std::uint8_t>;
using namespace rules;

Bytes Chip::nonce(const Command& c) {
  const std::uint8_t mode = c.param1 & 0x03;
  const std::uint8_t target = c.param1 >> 6;
  if ((c.param1 & 0x1C) != 0 || mode == 0x02) return status_packet(status::parse_error);
  if (mode == 0x03) {
    const std::size_t len = (c.param1 & 0x20) ? 64 : 32;
    if (c.data.size() != len || target == 3) return status_packet(status::parse_error);
    Bytes value(c.data.begin(), c.data.end());
    if (target == 0) {
      temp_key_ = std::move(value);
      temp_key_source_ = TempKeySource::Input;
    } else if (target == 1) msg_dig_buf_ = std::move(value);
    else alt_key_buf_ = std::move(value);
    return status_packet(status::success);
  }
  // Random nonce: TempKey becomes SHA-256(RandOut || NumIn || opcode || mode || 0x00).
  if (c.data.size() != 20 || (c.param1 & 0xE0) != 0) return status_packet(status::parse_error);
  Bytes rand_out = random_bytes(32);
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  sha->update(rand_out);
  sha->update(c.data.data(), c.data.size());
  const std::uint8_t tail[3] = {opcode::nonce, mode, 0x00};
  sha->update(tail, sizeof tail);
  const auto digest = sha->final();
  temp_key_ = Bytes(digest.begin(), digest.end());
  temp_key_source_ = TempKeySource::Random;
  return data_packet(rand_out);
}

Bytes Chip::public_key(std::size_t slot) const {
  return coordinates(p256().get_base_point() * scalar(eeprom_.keys[slot]));
}

std::array<std::uint8_t, scalar_size> Chip::new_private_key() {
  const auto& group = p256();
  const Botan::BigInt& p = group.get_p();
  while (true) {
    const Botan::BigInt d = Botan::BigInt::random_integer(rng_, 1, group.get_order());
    if (faults_.noncompact_genkeys > 0) {
      // Keep drawing until the point is the one of the pair that does not compact.
      const Botan::PointGFp q = group.get_base_point() * d;
      const Botan::BigInt y = q.get_affine_y();
      if (y <= p - y) continue;
      --faults_.noncompact_genkeys;
    }
    std::array<std::uint8_t, scalar_size> key{};
    d.binary_encode(key.data(), scalar_size);
    return key;
  }
}

Bytes Chip::genkey(const Command& c) {
  const bool into_temp_key = c.param1 == 0x04 && c.param2 == temp_key_id;
  if (!(c.data.empty() || c.data.size() == 3) || (c.param1 != 0x04 && c.param1 != 0x00) ||
      (c.param2 >= slot_count && !into_temp_key)) {
    return status_packet(status::parse_error);
  }
  if (into_temp_key) {
    // An ephemeral key: it lives in TempKey until the next sleep and never reaches the EEPROM.
    // Like every GenKey it needs the configuration lock [inferred for this key id].
    if (!eeprom_.config_locked()) return status_packet(status::exec_error);
    const auto key = new_private_key();
    temp_key_ = Bytes(key.begin(), key.end());
    temp_key_source_ = TempKeySource::GenKey;
    return data_packet(coordinates(p256().get_base_point() * scalar(key)));
  }
  const std::size_t slot = c.param2;
  const std::uint16_t kc = eeprom_.key_config(slot);
  if (!is_p256_private(kc)) return status_packet(status::exec_error);
  if (c.param1 == 0x00) {
    if (eeprom_.data_locked() && settings_.inferred.genkey_public_needs_pub_info &&
        !has_pub_info(kc)) {
      return status_packet(status::exec_error);
    }
    if (!eeprom_.has_key[slot]) return status_packet(status::exec_error);
    return data_packet(public_key(slot));
  }
  if (!eeprom_.config_locked()) return status_packet(status::exec_error);
  if (eeprom_.data_locked() &&
      (!genkey_allowed(eeprom_.slot_config(slot)) || eeprom_.slot_locked(slot))) {
    return status_packet(status::exec_error);
  }
  eeprom_.keys[slot] = new_private_key();
  eeprom_.has_key[slot] = true;
  touched_eeprom();
  return data_packet(public_key(slot));
}

Bytes Chip::sign(const Command& c) {
  if (!c.data.empty() || (c.param1 != 0xA0 && c.param1 != 0x80) || c.param2 >= slot_count) {
    return status_packet(status::parse_error);
  }
  const std::size_t slot = c.param2;
  if (settings_.inferred.sign_needs_data_lock && !eeprom_.data_locked()) {
    return status_packet(status::exec_error);
  }
  const bool external_signatures = (read_key(eeprom_.slot_config(slot)) & 0x1U) != 0;
  if (!is_p256_private(eeprom_.key_config(slot)) || !external_signatures ||
      !eeprom_.has_key[slot]) {
    return status_packet(status::exec_error);
  }
  auto& source = c.param1 == 0xA0 ? msg_dig_buf_ : temp_key_;
  if (!source || source->size() < 32) return status_packet(settings_.inferred.sign_without_digest);
  const Botan::ECDSA_PrivateKey key(rng_, p256(), scalar(eeprom_.keys[slot]));
  Botan::PK_Signer signer(key, rng_, "Raw", Botan::IEEE_1363);
  const Bytes signature = signer.sign_message(source->data(), 32, rng_);
  source.reset();  // the digest is used up by the signature
  return data_packet(signature);
}

Bytes Chip::ecdh(const Command& c) {
  if (c.data.size() != 64 || (c.param1 != 0x00 && c.param1 != 0x0C)) {
    return status_packet(status::parse_error);
  }
  // param2 is the key id, read low byte first like every param2: slot 3 arrives as 03 00.
  const std::size_t slot = c.param2;
  if (slot >= slot_count) return status_packet(status::parse_error);
  const unsigned permissions = read_key(eeprom_.slot_config(slot));
  if (!is_p256_private(eeprom_.key_config(slot)) || (permissions & 0x4U) == 0 ||
      !eeprom_.has_key[slot]) {
    return status_packet(status::exec_error);
  }
  const bool to_slot = (permissions & 0x8U) != 0;
  const unsigned ecdh_protection = ((eeprom_.config[90] | eeprom_.config[91] << 8) >> 8) & 3U;
  if (!to_slot && ecdh_protection != 0) return status_packet(status::exec_error);

  Bytes peer{0x04};
  peer.insert(peer.end(), c.data.begin(), c.data.end());
  Botan::secure_vector<std::uint8_t> secret;
  try {
    const Botan::PointGFp point = p256().OS2ECP(peer);
    if (point.is_zero() || !point.on_the_curve()) {
      return status_packet(settings_.inferred.ecdh_bad_point);
    }
    const Botan::ECDH_PrivateKey key(rng_, p256(), scalar(eeprom_.keys[slot]));
    Botan::PK_Key_Agreement agreement(key, rng_, "Raw");
    secret = agreement.derive_key(0, peer).bits_of();
  } catch (const std::exception&) {
    return status_packet(settings_.inferred.ecdh_bad_point);
  }
  if (to_slot) {
    const std::size_t target = slot | 1U;
    std::copy(secret.begin(), secret.end(),
              eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(target)));
    touched_eeprom();
    return status_packet(status::success);
  }
  return data_packet(secret);
}

// Verify, external mode (0x02): R||S then the public key X||Y in the packet, param2 the key type
// (4, P-256). Stored mode (0x00): R||S in the packet, param2 the slot of a public key. The
// message is TempKey's 32 bytes either way. The validate and invalidate modes, the message
// digest buffer as source and MAC output are not modelled.
Bytes Chip::verify(const Command& c) {
  Bytes key;
  switch (c.param1) {
    case 0x02:
      if (c.param2 != 0x0004 || c.data.size() != 128) return status_packet(status::parse_error);
      key.assign(c.data.begin() + 64, c.data.end());
      break;
    case 0x00: {
      if (c.param2 >= slot_count || c.data.size() != 64) return status_packet(status::parse_error);
      const std::size_t slot = c.param2;
      const std::uint16_t kc = eeprom_.key_config(slot);
      // A public key is kept as X and Y, each behind four pad bytes: 72 bytes, so only slots
      // 8-15 can hold one [inferred: the layout the chip maker's host library writes]. Whether
      // the key was validated (PubInfo) is not modelled.
      if (!is_p256(kc) || is_p256_private(kc) || slot_size(slot) < 72) {
        return status_packet(status::exec_error);
      }
      const auto stored = eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot));
      key.assign(stored + 4, stored + 36);
      key.insert(key.end(), stored + 40, stored + 72);
      break;
    }
    default: return status_packet(status::parse_error);
  }
  if (!temp_key_ || temp_key_source_ == TempKeySource::GenKey) {
    return status_packet(settings_.inferred.verify_without_message);
  }
  Bytes sec1{0x04};
  sec1.insert(sec1.end(), key.begin(), key.end());
  bool holds = false;
  try {
    const Botan::PointGFp point = p256().OS2ECP(sec1);
    if (point.is_zero() || !point.on_the_curve()) {
      return status_packet(settings_.inferred.verify_bad_point);
    }
    const Botan::ECDSA_PublicKey public_key(p256(), point);
    Botan::PK_Verifier verifier(public_key, "Raw", Botan::IEEE_1363);
    holds = verifier.verify_message(temp_key_->data(), 32, c.data.data(), 64);
  } catch (const std::exception&) {
    return status_packet(settings_.inferred.verify_bad_point);
  }
  return status_packet(holds ? status::success : status::miscompare);
}

}  // namespace ecc608_sim
