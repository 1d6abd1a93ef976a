// The chip model's core: packets, timing, power states, faults, command dispatch and Info.
#include "ecc608_sim/chip.hpp"

#include <botan/rng.h>

#include <algorithm>

#include "chip_rules.hpp"

namespace ecc608_sim {

// Takes each byte least significant bit first into a register that starts at 0 and shifts left.
// The single byte 0x01 gives 0x8303, and empty input gives 0.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  constexpr std::uint16_t polynomial = 0x8005;
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool data_bit = (byte >> bit) & 1U;
      // The top bit has to be read before the shift, because the 16-bit cast then drops it.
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
          .update_extra = microseconds(1000),
          .verify = microseconds(15000),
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
          .update_extra = microseconds(10000),
          .verify = microseconds(105000),
          .other = microseconds(5000)};
}

// An opcode outside the list costs `other`. That can happen when a forced status answers for an
// opcode that run() does not know, since execute() marks such an answer as timed.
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
    case opcode::update_extra: return update_extra;
    case opcode::verify: return verify;
    default: return other;
  }
}

namespace {

// The count byte must already be in place, because the CRC covers it. The low CRC byte goes first,
// the order execute() checks.
void append_crc(Bytes& packet) {
  const std::uint16_t c = crc16(packet);
  packet.push_back(static_cast<std::uint8_t>(c & 0xFF));
  packet.push_back(static_cast<std::uint8_t>(c >> 8));
}

}  // namespace

namespace rules {

const Botan::EC_Group& p256() {
  static const Botan::EC_Group group("secp256r1");
  return group;
}

// Each coordinate is padded to 32 bytes, so the result is 64 bytes even when X or Y has leading
// zeros. The point at infinity has no affine coordinates and must not be passed.
Bytes coordinates(const Botan::PointGFp& point) {
  Bytes out = Botan::unlock(Botan::BigInt::encode_1363(point.get_affine_x(), 32));
  const Bytes y = Botan::unlock(Botan::BigInt::encode_1363(point.get_affine_y(), 32));
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

}  // namespace rules

Bytes status_packet(std::uint8_t status) {
  Bytes p{4, status};
  append_crc(p);
  return p;
}

// The count includes itself and the two CRC bytes, so 32 data bytes give a count of 35. It is a
// single byte, so data must stay within 252 bytes.
Bytes data_packet(std::span<const std::uint8_t> data) {
  Bytes p;
  p.push_back(static_cast<std::uint8_t>(data.size() + 3));
  p.insert(p.end(), data.begin(), data.end());
  append_crc(p);
  return p;
}

Bytes command_packet(std::uint8_t op, std::uint8_t param1, std::uint16_t param2,
                     std::span<const std::uint8_t> data) {
  // The 7 is count, opcode, param1, two bytes of param2 and two of CRC; 64 data bytes make a count
  // of 71.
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

// Drops what sleep loses, while idle() keeps all of it but the reply. temp_key_source_ is left
// stale, so it means something only while temp_key_ is set.
void Chip::clear_volatile() {
  temp_key_.reset();
  msg_dig_buf_.reset();
  alt_key_buf_.reset();
  output_.reset();
  gpio_ = false;
  volatile_key_permit_ = false;
}

// No timer runs: the public calls that depend on the power state come here first, so an expiry
// takes effect at the next call. The time counts from the wake, and commands do not extend it.
void Chip::tick() {
  // The watchdog puts an awake chip to sleep; it loses everything volatile.
  if (awake_ && clock_() >= woke_at_ + settings_.watchdog) {
    awake_ = false;
    clear_volatile();
  }
}

// A wake token on an awake chip changes nothing, so it neither restarts the watchdog nor replaces
// a waiting reply. After idle, TempKey and the other buffers are still there.
void Chip::wake() {
  tick();
  if (awake_ || dead()) return;
  awake_ = true;
  woke_at_ = clock_();
  busy_until_ = woke_at_;
  output_ = status_packet(status::after_wake);
}

// Also works on an idle chip, which then loses the TempKey that idle had kept.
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

// Not the opposite of busy(): a sleeping chip is neither busy nor responsive.
bool Chip::responsive() {
  tick();
  return !dead() && awake_ && clock_() >= busy_until_;
}

// Returns whether the chip took the packet, not whether the command succeeded; a damaged packet is
// taken and answered with an error status. The fault checks run in a fixed order, and dropped or
// canned commands never reach execute() or the opcode counts.
bool Chip::receive(std::span<const std::uint8_t> packet) {
  if (!responsive()) return false;
  // With die_after at 3, three commands are taken and the fourth finds the count at 3 and kills
  // the chip.
  if (faults_.die_after && commands_received_ >= *faults_.die_after) {
    died_ = true;  // it answered its last command and is gone for good
    return false;
  }
  const Time now = clock_();
  // A packet inside the hold-off is not counted, and the wake status stays readable because
  // output_ is cleared only below.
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
  // The opcode is read before the packet is checked, so a damaged packet also advances its
  // occurrence count. A packet too short to have one counts as opcode 0.
  const std::uint8_t op = packet.size() >= 2 ? packet[1] : 0;
  const unsigned occurrence = ++opcode_counts_[op];
  const bool config_lock = op == opcode::lock && packet.size() >= 3 && (packet[2] & 0x03) == 0;
  if (config_lock && faults_.changed_word_before_config_lock) {
    // Word 33 wraps to word 1, whose first byte is byte 4. Only that byte is inverted, and the
    // reset below makes it happen once.
    const std::size_t first_byte = (*faults_.changed_word_before_config_lock % 32) * 4;
    eeprom_.config[first_byte] = static_cast<std::uint8_t>(~eeprom_.config[first_byte]);
    faults_.changed_word_before_config_lock.reset();
    touched_eeprom();
  }
  const bool config_write = op == opcode::write && packet.size() >= 3 && (packet[2] & 0x03) == 0;
  // The counter moves only while this fault is set, and it counts attempts, including writes that
  // are then refused.
  const bool unstored = config_write && faults_.unstored_config_write &&
                        ++config_writes_ == *faults_.unstored_config_write;
  const Eeprom before = unstored ? eeprom_ : Eeprom{};
  Result result = execute(packet);
  if (unstored) eeprom_ = before;  // acknowledged, but the cells kept their old bytes
  // Runs before the per-opcode fault, so both can hit one reply. Their masks differ, so two flips
  // of the last byte give 0xFF and do not cancel out.
  apply_reply_faults(result.packet);
  const auto& rf = faults_.reply_fault;
  if (rf && rf->opcode == op && rf->occurrence == occurrence) {
    if (!rf->corrupt) {
      // Executed, but the reply never reaches the host.
      if (result.timed) busy_until_ = now + settings_.times.of(op);
      return true;
    }
    result.packet.back() ^= 0x5A;
  }
  // The reply is stored at once, but reply() withholds it until busy_until_ has passed.
  output_ = std::move(result.packet);
  if (result.timed) busy_until_ = now + settings_.times.of(op);
  return true;
}

// Reading does not use up the reply: it can be read again until the next accepted command, idle or
// sleep. Busy, asleep and nothing to say all look the same to the caller.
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
    // A 35-byte reply is cut to 17 bytes and a 4-byte status to 2. At least one byte is left,
    // which the count fault below needs.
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
  // The framing is sound here, but a command needs all 7 bytes of overhead, and the data length
  // below is the size minus 7.
  if (packet.size() < 7) return {status_packet(status::parse_error), false};
  const Command c{packet[1], packet[2], static_cast<std::uint16_t>(packet[3] | packet[4] << 8),
                  packet.subspan(5, packet.size() - 7)};
  // A forced status applies only to packets that pass the framing checks. It replaces the command,
  // which has no effect, yet the chip is still busy for the usual time.
  if (auto it = faults_.status_for_opcode.find(c.opcode); it != faults_.status_for_opcode.end()) {
    return {status_packet(it->second), true};
  }
  auto answer = run(c);
  if (!answer) return {status_packet(status::parse_error), false};  // no such command
  // 0x03 is the answer of the parameter checks, which come before any execution.
  const bool refused = *answer == status_packet(status::parse_error);
  return {std::move(*answer), !(refused && settings_.inferred.parse_error_at_once)};
}

// An empty result means that the opcode is unknown, which execute() answers untimed. A refusal by
// a known command comes back as a status packet instead.
std::optional<Bytes> Chip::run(const Command& c) {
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
    case opcode::update_extra: return update_extra(c);
    case opcode::verify: return verify(c);
    default: return std::nullopt;
  }
}

// The unlocked pattern is FF FF 00 00 repeated and draws nothing from rng_. Random and Nonce both
// get their bytes here.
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
    case 0x01: {  // KeyValid: does the slot hold a key that GenKey made or a host wrote?
      if (c.param2 >= slot_count) return status_packet(settings_.inferred.info_bad_mode);
      const bool valid =
          eeprom_.has_key[c.param2] && rules::is_p256_private(eeprom_.key_config(c.param2));
      // The answer is 01 00 00 00 or 00 00 00 00: the flag is the first byte.
      const std::array<std::uint8_t, 4> out{static_cast<std::uint8_t>(valid ? 1 : 0), 0, 0, 0};
      return data_packet(out);
    }
    case 0x02:
      if (c.param2 != 0) return status_packet(settings_.inferred.info_bad_mode);
      return info_state();
    case 0x03: return info_latch(gpio_, c.param2);
    case 0x04: return info_latch(volatile_key_permit_, c.param2);
    default: return status_packet(settings_.inferred.info_bad_mode);
  }
}

// The volatile state as a 16-bit word, low byte first, then two zero bytes [inferred layout]:
// bit 4 TempKey.SourceFlag (1 = from the host), bit 6 TempKey.GenKeyData, bit 15 TempKey.Valid.
// The key id (bits 0-3) and the flags of commands not modelled here stay 0.
Bytes Chip::info_state() const {
  unsigned word = 0;
  // After a host-supplied Nonce the word is 0x8010, sent as 10 80 00 00; after GenKey into TempKey
  // it is 0x8040, and after a random Nonce 0x8000.
  if (temp_key_) {
    word |= 0x8000U;
    if (temp_key_source_ == TempKeySource::Input) word |= 0x0010U;
    if (temp_key_source_ == TempKeySource::GenKey) word |= 0x0040U;
  }
  const std::array<std::uint8_t, 4> out{static_cast<std::uint8_t>(word & 0xFF),
                                        static_cast<std::uint8_t>(word >> 8), 0, 0};
  return data_packet(out);
}

// GPIO and VolKeyPermit: param2 bit 1 sets the latch to bit 0; either way the answer is the
// latch's level in the first of four bytes [inferred byte]. Both are lost at sleep [inferred].
Bytes Chip::info_latch(bool& latch, std::uint16_t param2) {
  // A param2 of 3 sets the latch, 2 clears it, and 0 or 1 only reads it. Higher bits are refused
  // before the latch can change.
  if ((param2 & ~0x0003U) != 0) return status_packet(settings_.inferred.info_bad_mode);
  if ((param2 & 0x0002U) != 0) latch = (param2 & 0x0001U) != 0;
  const std::array<std::uint8_t, 4> out{static_cast<std::uint8_t>(latch ? 1 : 0), 0, 0, 0};
  return data_packet(out);
}

Bytes Chip::random(const Command& c) {
  // Modes 0 and 1 are treated alike, and param2 is not checked.
  if (!c.data.empty() || c.param1 > 1) return status_packet(status::parse_error);
  return data_packet(random_bytes(32));
}

}  // namespace ecc608_sim
