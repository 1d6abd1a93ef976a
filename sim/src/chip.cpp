#include "ecc608_sim/chip.hpp"

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <botan/rng.h>

#include <algorithm>


namespace ecc608_sim {

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  constexpr std::uint16_t polynomial = 0x8005;
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool data_bit = (byte >> bit) & 1U;
      const bool top_bit = (crc >> 15) & 1U;
      crc = static_cast<std::uint16_t>(crc << 1);
      if (data_bit != top_bit) crc ^= polynomial;
    }
  }
  return crc;
}

using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;

ExecTimes ExecTimes::fast() {
  return {.info = microseconds(100),
          .read = microseconds(150),
          .write = microseconds(2000),
          .lock = microseconds(5000),
          .random = microseconds(3000),
          .nonce = microseconds(2000),
          .genkey = microseconds(15000),
          .sign = microseconds(15000),
          .ecdh = microseconds(7000),
          .other = microseconds(100)};
}

ExecTimes ExecTimes::slow() {
  return {.info = microseconds(5000),
          .read = microseconds(5000),
          .write = microseconds(45000),
          .lock = microseconds(35000),
          .random = microseconds(23000),
          .nonce = microseconds(20000),
          .genkey = microseconds(115000),
          .sign = microseconds(115000),
          .ecdh = microseconds(75000),
          .other = microseconds(5000)};
}

Micros ExecTimes::of(std::uint8_t op) const {
  switch (op) {
    case opcode::info: return info;
    case opcode::read: return read;
    case opcode::write: return write;
    case opcode::lock: return lock;
    case opcode::random: return random;
    case opcode::nonce: return nonce;
    case opcode::genkey: return genkey;
    case opcode::sign: return sign;
    case opcode::ecdh: return ecdh;
    default: return other;
  }
}

namespace {

void append_crc(Bytes& packet) {
  const std::uint16_t c = crc16(packet);
  packet.push_back(static_cast<std::uint8_t>(c & 0xFF));
  packet.push_back(static_cast<std::uint8_t>(c >> 8));
}

const Botan::EC_Group& p256() {
  static const Botan::EC_Group group("secp256r1");
  return group;
}

Botan::BigInt scalar(const std::array<std::uint8_t, scalar_size>& bytes) {
  return Botan::BigInt(bytes.data(), bytes.size());
}

// A key slot in the chip's sense: private, P-256.
bool is_p256_private(std::uint16_t key_config) {
  return (key_config & 1U) != 0 && ((key_config >> 2) & 7U) == 4;
}

}  // namespace

Bytes status_packet(std::uint8_t status) {
  Bytes p{4, status};
  append_crc(p);
  return p;
}

Bytes data_packet(std::span<const std::uint8_t> data) {
  Bytes p;
  p.push_back(static_cast<std::uint8_t>(data.size() + 3));
  p.insert(p.end(), data.begin(), data.end());
  append_crc(p);
  return p;
}

Bytes command_packet(std::uint8_t op, std::uint8_t param1, std::uint16_t param2,
                     std::span<const std::uint8_t> data) {
  Bytes p{static_cast<std::uint8_t>(7 + data.size()), op, param1,
          static_cast<std::uint8_t>(param2 & 0xFF), static_cast<std::uint8_t>(param2 >> 8)};
  p.insert(p.end(), data.begin(), data.end());
  append_crc(p);
  return p;
}

Chip::Chip(Eeprom eeprom, Settings settings, Faults faults, Botan::RandomNumberGenerator& rng,
           std::function<Time()> clock)
    : eeprom_(std::move(eeprom)),
      settings_(settings),
      faults_(std::move(faults)),
      rng_(rng),
      clock_(std::move(clock)) {}

bool Chip::dead() const {
  return faults_.silent || died_;
}

void Chip::clear_volatile() {
  temp_key_.reset();
  msg_dig_buf_.reset();
  alt_key_buf_.reset();
  output_.reset();
}

void Chip::tick() {
  // The watchdog puts an awake chip to sleep; it loses everything volatile.
  if (awake_ && clock_() >= woke_at_ + settings_.watchdog) {
    awake_ = false;
    clear_volatile();
  }
}

void Chip::wake() {
  tick();
  if (awake_ || dead()) return;
  awake_ = true;
  woke_at_ = clock_();
  busy_until_ = woke_at_;
  output_ = status_packet(status::after_wake);
}

void Chip::sleep() {
  tick();
  if (dead()) return;
  awake_ = false;
  clear_volatile();
}

void Chip::idle() {
  tick();
  if (dead() || !awake_) return;
  awake_ = false;  // idle stops the watchdog; the next wake restarts it
  output_.reset();
}

bool Chip::awake() {
  tick();
  return awake_;
}

bool Chip::busy() {
  tick();
  return awake_ && clock_() < busy_until_;
}

bool Chip::responsive() {
  tick();
  return !dead() && awake_ && clock_() >= busy_until_;
}

bool Chip::receive(std::span<const std::uint8_t> packet) {
  if (!responsive()) return false;
  if (faults_.die_after && commands_received_ >= *faults_.die_after) {
    died_ = true;  // it answered its last command and is gone for good
    return false;
  }
  const Time now = clock_();
  if (now < woke_at_ + settings_.wake_holdoff) return false;
  ++commands_received_;
  output_.reset();
  if (faults_.drop_next > 0) {
    --faults_.drop_next;
    return true;
  }
  if (!faults_.answer_next.empty()) {
    output_ = std::move(faults_.answer_next.front());
    faults_.answer_next.pop_front();
    return true;
  }
  const std::uint8_t op = packet.size() >= 2 ? packet[1] : 0;
  const unsigned occurrence = ++opcode_counts_[op];
  const bool config_write = op == opcode::write && packet.size() >= 3 && (packet[2] & 0x03) == 0;
  const bool unstored = config_write && faults_.unstored_config_write &&
                        ++config_writes_ == *faults_.unstored_config_write;
  const Eeprom before = unstored ? eeprom_ : Eeprom{};
  Result result = execute(packet);
  if (unstored) eeprom_ = before;  // acknowledged, but the cells kept their old bytes
  apply_reply_faults(result.packet);
  const auto& rf = faults_.reply_fault;
  if (rf && rf->opcode == op && rf->occurrence == occurrence) {
    if (!rf->corrupt) {
      // Executed, but the reply never reaches the host.
      if (result.executed && packet.size() >= 2) busy_until_ = now + settings_.times.of(packet[1]);
      return true;
    }
    result.packet.back() ^= 0x5A;
  }
  output_ = std::move(result.packet);
  if (result.executed && packet.size() >= 2) busy_until_ = now + settings_.times.of(packet[1]);
  return true;
}

std::optional<Bytes> Chip::reply() {
  if (!responsive()) return std::nullopt;
  return output_;
}

void Chip::apply_reply_faults(Bytes& packet) {
  if (faults_.corrupt_crc_next > 0) {
    --faults_.corrupt_crc_next;
    packet.back() ^= 0xA5;
  }
  if (faults_.truncate_next > 0) {
    --faults_.truncate_next;
    packet.resize(std::max<std::size_t>(1, packet.size() / 2));
  }
  if (faults_.bad_count_next > 0) {
    --faults_.bad_count_next;
    packet[0] = faults_.bad_count_value;
  }
}

Chip::Result Chip::execute(std::span<const std::uint8_t> packet) {
  // A damaged packet is reported before anything else is looked at.
  if (packet.size() < 3 || packet[0] != packet.size()) {
    return {status_packet(status::comms_error), false};
  }
  const auto body = packet.first(packet.size() - 2);
  const std::uint16_t expected = crc16(body);
  if (packet[packet.size() - 2] != (expected & 0xFF) || packet[packet.size() - 1] != (expected >> 8)) {
    return {status_packet(status::comms_error), false};
  }
  if (packet.size() < 7) return {status_packet(status::parse_error), false};
  const Command c{packet[1], packet[2], static_cast<std::uint16_t>(packet[3] | packet[4] << 8),
                  packet.subspan(5, packet.size() - 7)};
  if (auto it = faults_.status_for_opcode.find(c.opcode); it != faults_.status_for_opcode.end()) {
    return {status_packet(it->second), true};
  }
  return {run(c), true};
}

Bytes Chip::run(const Command& c) {
  switch (c.opcode) {
    case opcode::info: return info(c);
    case opcode::read: return read(c);
    case opcode::write: return write(c);
    case opcode::lock: return lock(c);
    case opcode::random: return random(c);
    case opcode::nonce: return nonce(c);
    case opcode::genkey: return genkey(c);
    case opcode::sign: return sign(c);
    case opcode::ecdh: return ecdh(c);
    default: return status_packet(status::parse_error);
  }
}

Bytes Chip::random_bytes(std::size_t n) {
  Bytes out(n);
  if (!eeprom_.config_locked()) {
    // Until the configuration is locked the generator gives its fixed test pattern.
    for (std::size_t i = 0; i < n; ++i) out[i] = (i % 4) < 2 ? 0xFF : 0x00;
  } else {
    rng_.randomize(out.data(), out.size());
  }
  return out;
}

Bytes Chip::info(const Command& c) {
  if (!c.data.empty()) return status_packet(status::parse_error);
  switch (c.param1) {
    case 0x00:
      if (c.param2 != 0) return status_packet(settings_.inferred.info_bad_mode);
      return data_packet(settings_.revision);
    case 0x01: {  // KeyValid: does the slot hold a usable key?
      if (c.param2 >= slot_count) return status_packet(settings_.inferred.info_bad_mode);
      const bool valid = eeprom_.has_key[c.param2] && is_p256_private(eeprom_.key_config(c.param2));
      const std::array<std::uint8_t, 4> out{0, 0, 0, static_cast<std::uint8_t>(valid ? 1 : 0)};
      return data_packet(out);
    }
    default: return status_packet(settings_.inferred.info_bad_mode);
  }
}

Bytes Chip::read(const Command& c) {
  if (!c.data.empty() || (c.param1 & ~0x83) != 0) return status_packet(status::parse_error);
  const bool is_32 = (c.param1 & 0x80) != 0;
  const std::size_t len = is_32 ? 32 : 4;
  switch (c.param1 & 0x03) {
    case 0x00: {  // configuration zone: block << 3 | word; always readable
      if (c.param2 > 0x1F) return status_packet(status::parse_error);
      const std::size_t offset = is_32 ? (c.param2 >> 3) * 32 : c.param2 * 4;
      return data_packet(std::span(eeprom_.config).subspan(offset, len));
    }
    case 0x01: {  // OTP zone
      if (c.param2 > 0x0F) return status_packet(status::parse_error);
      if (!eeprom_.data_locked()) return status_packet(status::exec_error);
      const std::size_t offset = is_32 ? (c.param2 >> 3) * 32 : c.param2 * 4;
      return data_packet(std::span(eeprom_.otp).subspan(offset, len));
    }
    case 0x02: {  // data zone: block << 8 | slot << 3 | word
      const std::size_t slot = (c.param2 >> 3) & 0x0F;
      const std::size_t offset = (c.param2 >> 8) * 32 + (is_32 ? 0 : (c.param2 & 7) * 4);
      if ((c.param2 & 0xF000) != 0 || offset >= slot_size(slot)) {
        return status_packet(status::parse_error);
      }
      if (!eeprom_.data_locked()) return status_packet(status::exec_error);
      const std::uint16_t sc = eeprom_.slot_config(slot);
      const bool secret = (sc >> 7) & 1U;
      const bool encrypt_read = (sc >> 6) & 1U;
      if (secret || encrypt_read || is_p256_private(eeprom_.key_config(slot))) {
        return status_packet(status::exec_error);
      }
      Bytes out(len, 0x00);  // a short last block reads as zeros past the slot's end
      const std::size_t valid = std::min(len, slot_size(slot) - offset);
      std::copy_n(eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot) + offset),
                  valid, out.begin());
      return data_packet(out);
    }
    default: return status_packet(status::parse_error);
  }
}

Bytes Chip::write(const Command& c) {
  if ((c.param1 & ~0xC3) != 0 || (c.param1 & 0x03) == 0x03) {
    return status_packet(status::parse_error);
  }
  const bool is_32 = (c.param1 & 0x80) != 0;
  const bool encrypted = (c.param1 & 0x40) != 0;
  if (encrypted) {
    // An encrypted write needs a TempKey from GenDig, which this chip never has.
    return c.data.size() == 64 ? status_packet(status::exec_error)
                               : status_packet(status::parse_error);
  }
  if (c.data.size() != (is_32 ? 32U : 4U)) return status_packet(status::parse_error);
  switch (c.param1 & 0x03) {
    case 0x00: {
      if (c.param2 > 0x1F) return status_packet(status::parse_error);
      if (eeprom_.config_locked()) return status_packet(settings_.inferred.write_after_config_lock);
      const std::size_t offset = is_32 ? (c.param2 >> 3) * 32 : c.param2 * 4;
      const std::size_t end = offset + c.data.size();
      const bool touches_fixed = offset < 16;
      const bool touches_extra = offset < 88 && end > 84;
      if (touches_fixed || touches_extra) {
        return status_packet(settings_.inferred.write_protected_bytes);
      }
      std::copy(c.data.begin(), c.data.end(), eeprom_.config.begin() + static_cast<std::ptrdiff_t>(offset));
      touched_eeprom();
      return status_packet(status::success);
    }
    case 0x01: {
      if (c.param2 > 0x0F) return status_packet(status::parse_error);
      if (!eeprom_.config_locked() || eeprom_.data_locked() || !is_32) {
        return status_packet(status::exec_error);
      }
      std::copy(c.data.begin(), c.data.end(), eeprom_.otp.begin() + (c.param2 >> 3) * 32);
      touched_eeprom();
      return status_packet(status::success);
    }
    default: {
      const std::size_t slot = (c.param2 >> 3) & 0x0F;
      const std::size_t offset = (c.param2 >> 8) * 32;
      if ((c.param2 & 0xF000) != 0 || offset >= slot_size(slot)) {
        return status_packet(status::parse_error);
      }
      // Before the data lock only whole blocks of non-key slots; after it, writes need the
      // slot's write key, which is not modelled.
      if (!eeprom_.config_locked() || eeprom_.data_locked() || !is_32 ||
          is_p256_private(eeprom_.key_config(slot))) {
        return status_packet(status::exec_error);
      }
      const std::size_t valid = std::min<std::size_t>(32, slot_size(slot) - offset);
      std::copy_n(c.data.begin(), valid,
                  eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot) + offset));
      touched_eeprom();
      return status_packet(status::success);
    }
  }
}

Bytes Chip::lock(const Command& c) {
  if (!c.data.empty() || (c.param1 & 0x40) != 0 || (c.param1 & 0x03) == 0x03) {
    return status_packet(status::parse_error);
  }
  const bool check_crc = (c.param1 & 0x80) == 0;
  switch (c.param1 & 0x03) {
    case 0x00:
      if (eeprom_.config_locked()) return status_packet(settings_.inferred.lock_already_locked);
      if (check_crc && crc16(eeprom_.config) != c.param2) {
        return status_packet(status::exec_error);
      }
      eeprom_.config[87] = 0x00;
      break;
    case 0x01: {
      if (eeprom_.data_locked()) return status_packet(settings_.inferred.lock_already_locked);
      if (!eeprom_.config_locked()) return status_packet(settings_.inferred.lock_data_before_config);
      if (check_crc) {
        // The summary covers every slot except private keys, then the OTP zone.
        Bytes summary;
        for (std::size_t s = 0; s < slot_count; ++s) {
          if (is_p256_private(eeprom_.key_config(s))) continue;
          const auto first = eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(s));
          summary.insert(summary.end(), first, first + static_cast<std::ptrdiff_t>(slot_size(s)));
        }
        summary.insert(summary.end(), eeprom_.otp.begin(), eeprom_.otp.end());
        if (crc16(summary) != c.param2) return status_packet(status::exec_error);
      }
      eeprom_.config[86] = 0x00;
      break;
    }
    default: {  // one slot
      const std::size_t slot = (c.param1 >> 2) & 0x0F;
      if (!eeprom_.data_locked() || eeprom_.slot_locked(slot) ||
          ((eeprom_.key_config(slot) >> 5) & 1U) == 0) {
        return status_packet(status::exec_error);
      }
      if (check_crc) {
        const auto first = eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot));
        const std::span<const std::uint8_t> content(&*first, slot_size(slot));
        if (crc16(content) != c.param2) return status_packet(status::exec_error);
      }
      const unsigned bits = (eeprom_.config[88] | eeprom_.config[89] << 8) & ~(1U << slot);
      eeprom_.config[88] = static_cast<std::uint8_t>(bits & 0xFF);
      eeprom_.config[89] = static_cast<std::uint8_t>(bits >> 8);
      break;
    }
  }
  touched_eeprom();
  return status_packet(status::success);
}

Bytes Chip::random(const Command& c) {
  if (!c.data.empty() || c.param1 > 1) return status_packet(status::parse_error);
  return data_packet(random_bytes(32));
}

Bytes Chip::nonce(const Command& c) {
  const std::uint8_t mode = c.param1 & 0x03;
  const std::uint8_t target = c.param1 >> 6;
  if ((c.param1 & 0x1C) != 0 || mode == 0x02) return status_packet(status::parse_error);
  if (mode == 0x03) {
    const std::size_t len = (c.param1 & 0x20) ? 64 : 32;
    if (c.data.size() != len || target == 3) return status_packet(status::parse_error);
    Bytes value(c.data.begin(), c.data.end());
    if (target == 0) temp_key_ = std::move(value);
    else if (target == 1) msg_dig_buf_ = std::move(value);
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
  return data_packet(rand_out);
}

Bytes Chip::public_key(std::size_t slot) const {
  const Botan::PointGFp q = p256().get_base_point() * scalar(eeprom_.keys[slot]);
  Bytes out = Botan::unlock(Botan::BigInt::encode_1363(q.get_affine_x(), 32));
  const Bytes y = Botan::unlock(Botan::BigInt::encode_1363(q.get_affine_y(), 32));
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

Bytes Chip::genkey(const Command& c) {
  if (!(c.data.empty() || c.data.size() == 3) || (c.param1 != 0x04 && c.param1 != 0x00) ||
      c.param2 >= slot_count) {
    return status_packet(status::parse_error);
  }
  const std::size_t slot = c.param2;
  const std::uint16_t kc = eeprom_.key_config(slot);
  if (!is_p256_private(kc)) return status_packet(status::exec_error);
  if (c.param1 == 0x00) {
    if (eeprom_.data_locked() && settings_.inferred.genkey_public_needs_pub_info &&
        ((kc >> 1) & 1U) == 0) {
      return status_packet(status::exec_error);
    }
    if (!eeprom_.has_key[slot]) return status_packet(status::exec_error);
    return data_packet(public_key(slot));
  }
  if (!eeprom_.config_locked()) return status_packet(status::exec_error);
  if (eeprom_.data_locked()) {
    const bool genkey_allowed = ((eeprom_.slot_config(slot) >> 13) & 1U) != 0;
    if (!genkey_allowed || eeprom_.slot_locked(slot)) return status_packet(status::exec_error);
  }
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
    d.binary_encode(eeprom_.keys[slot].data(), scalar_size);
    break;
  }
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
  const bool external_signatures = (eeprom_.slot_config(slot) & 0x1U) != 0;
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
  const std::uint16_t read_key = eeprom_.slot_config(slot) & 0x0F;
  if (!is_p256_private(eeprom_.key_config(slot)) || (read_key & 0x4U) == 0 ||
      !eeprom_.has_key[slot]) {
    return status_packet(status::exec_error);
  }
  const bool to_slot = (read_key & 0x8U) != 0;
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

}  // namespace ecc608_sim
