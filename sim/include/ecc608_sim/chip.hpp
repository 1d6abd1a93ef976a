#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ecc608_sim/eeprom.hpp"

namespace Botan {
class RandomNumberGenerator;
}

namespace ecc608_sim {

// The chip's packet checksum: CRC-16 with polynomial 0x8005, starting at 0, each byte's bits taken
// lowest first, no final XOR; packets carry it low byte first. The simulator keeps its own, so
// that the driver's reading of the rule is checked against it rather than shared with it.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Micros = std::chrono::microseconds;

namespace opcode {
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t write = 0x12;
inline constexpr std::uint8_t nonce = 0x16;
inline constexpr std::uint8_t lock = 0x17;
inline constexpr std::uint8_t random = 0x1B;
inline constexpr std::uint8_t update_extra = 0x20;
inline constexpr std::uint8_t info = 0x30;
inline constexpr std::uint8_t genkey = 0x40;
inline constexpr std::uint8_t sign = 0x41;
inline constexpr std::uint8_t ecdh = 0x43;
inline constexpr std::uint8_t verify = 0x45;
}  // namespace opcode

namespace status {
inline constexpr std::uint8_t success = 0x00;
inline constexpr std::uint8_t miscompare = 0x01;  // Verify: the signature does not hold
inline constexpr std::uint8_t parse_error = 0x03;
inline constexpr std::uint8_t ecc_fault = 0x05;
inline constexpr std::uint8_t exec_error = 0x0F;
inline constexpr std::uint8_t after_wake = 0x11;
inline constexpr std::uint8_t comms_error = 0xFF;
}  // namespace status

// How long the chip stays busy after taking a command: from the moment the whole packet is in,
// it neither acknowledges its address on I2C nor answers a transmit flag on SWI. A command it
// refuses for its parameters (status 0x03) is answered at once, unless Inferred says otherwise.
// `other` times an opcode the chip lacks when a fault makes it answer one (Faults).
struct ExecTimes {
  Micros info, read, write, lock, random, nonce, genkey, sign, ecdh, update_extra, verify, other;

  // Well inside the waits of a host that sleeps the nominal execution time once.
  static ExecTimes fast();
  // The chip maker's maximum times at the default clock (ChipMode clock divider 0). The slower
  // dividers stretch GenKey, Sign and ECDH further (up to 653, 665 and 531 ms).
  static ExecTimes slow();
  Micros of(std::uint8_t opcode) const;
};

// Statuses and rules that no public description of the chip states; each is a guess with a
// default, selectable so that a host can be checked against the alternatives.
struct Inferred {
  std::uint8_t write_after_config_lock = status::exec_error;
  std::uint8_t write_protected_bytes = status::exec_error;  // bytes 0-15 and 84-87
  std::uint8_t lock_already_locked = status::exec_error;
  std::uint8_t lock_data_before_config = status::exec_error;
  std::uint8_t sign_without_digest = status::exec_error;
  std::uint8_t info_bad_mode = status::parse_error;
  std::uint8_t ecdh_bad_point = status::exec_error;
  bool sign_needs_data_lock = true;
  bool genkey_public_needs_pub_info = true;  // after the data lock
  // Whether the chip takes UpdateExtra before the configuration lock is not public; the chip
  // maker's host library sends it there, so by default it does.
  bool update_extra_needs_config_lock = false;
  // The chip checks parameters before it starts executing, so a 0x03 refusal is there at once.
  // An unknown opcode is always refused at once.
  bool parse_error_at_once = true;
  // Verify with no message in TempKey (none loaded since the last sleep, or TempKey holds a key
  // that GenKey made).
  std::uint8_t verify_without_message = status::exec_error;
  // Verify with a public key that is not a point on P-256.
  std::uint8_t verify_bad_point = status::exec_error;
};

struct Settings {
  ExecTimes times = ExecTimes::fast();
  // The chip accepts no command until this long after its wake.
  Micros wake_holdoff{1500};
  // An awake chip falls asleep (losing its volatile buffers) this long after its wake.
  Micros watchdog{1'300'000};
  std::array<std::uint8_t, 4> revision = default_revision;
  Inferred inferred;
};

// One reply of one command, picked by opcode and by how many such commands came before it.
struct ReplyFault {
  std::uint8_t opcode = 0;
  unsigned occurrence = 1;  // 1 = the first command with this opcode
  bool corrupt = false;     // false: the reply is lost; true: it carries a wrong CRC
};

// Faults injected into one run. Counters count down as they fire.
struct Faults {
  bool silent = false;                        // the chip never answers at all
  unsigned drop_next = 0;                     // next N commands are taken but never answered
  unsigned corrupt_crc_next = 0;              // next N replies carry a wrong CRC
  std::map<std::uint8_t, std::uint8_t> status_for_opcode;  // answer this status, do nothing
  unsigned truncate_next = 0;                 // next N replies lose their second half
  unsigned bad_count_next = 0;                // next N replies carry bad_count_value as count
  std::uint8_t bad_count_value = 0;           // 0 or 1
  unsigned noncompact_genkeys = 0;            // first K new keys have y > p - y
  std::optional<unsigned> die_after;          // the chip falls silent after M commands
  // The chosen command runs as usual (it may lock or write), but its one reply is lost or damaged.
  std::optional<ReplyFault> reply_fault;
  // The K-th Write to the configuration zone (1 = the first) is acknowledged but not stored.
  std::optional<unsigned> unstored_config_write;
  // The next commands are taken but not run; each is answered with the next of these packets as
  // it stands (a status, a packet too short for the command, one with a wrong count or CRC).
  std::deque<std::vector<std::uint8_t>> answer_next;
  // The next Lock of the configuration zone finds this 4-byte configuration word (its address,
  // 0-31: block * 8 + word) changed, as if a cell lost its value after the host read the zone
  // back: the word's first byte is inverted before the Lock runs. A CRC lock is then refused.
  std::optional<unsigned> changed_word_before_config_lock;
};

// One simulated ECC608. No I/O: the links feed it wake/sleep/idle events and command packets and
// fetch its reply. Time comes from the injected clock; randomness from the injected generator,
// which must outlive the chip.
class Chip {
 public:
  Chip(Eeprom eeprom, Settings settings, Faults faults, Botan::RandomNumberGenerator& rng,
       std::function<Time()> clock = Clock::now);

  // Wake token. An asleep chip wakes and offers the wake reply 04 11 33 43; an awake chip
  // ignores it; a silent chip stays asleep.
  void wake();
  // Sleep flag: volatile buffers (TempKey, message digest buffer) and the output are lost.
  void sleep();
  // Idle flag: the output is dropped, the buffers are kept.
  void idle();

  // Whether the chip would acknowledge its bus address now (awake, not busy, not silent).
  bool responsive();
  bool awake();
  bool busy();

  // One complete command packet (count byte through CRC). The chip executes it when it is
  // responsive and past its wake hold-off; returns false when it ignored the packet.
  bool receive(std::span<const std::uint8_t> packet);

  // The packet the chip would transmit now, or nothing while asleep, busy, silent or without
  // output. Reading does not consume it.
  std::optional<std::vector<std::uint8_t>> reply();

  const Eeprom& eeprom() const { return eeprom_; }
  // Increases whenever the EEPROM changes, so a link knows when to save it.
  std::uint64_t eeprom_generation() const { return eeprom_generation_; }
  Faults& faults() { return faults_; }
  const Settings& settings() const { return settings_; }
  unsigned commands_received() const { return commands_received_; }

  // Volatile buffers, exposed for tests. After GenKey into TempKey, TempKey holds the private
  // key's big-endian scalar.
  const std::optional<std::vector<std::uint8_t>>& message_digest_buffer() const { return msg_dig_buf_; }
  const std::optional<std::vector<std::uint8_t>>& temp_key() const { return temp_key_; }

  // GenKey's key id for TempKey instead of a slot.
  static constexpr std::uint16_t temp_key_id = 0xFFFF;

 private:
  // Where TempKey's content came from (the chip's SourceFlag and GenKeyData).
  enum class TempKeySource { Random, Input, GenKey };

  struct Command {
    std::uint8_t opcode;
    std::uint8_t param1;
    std::uint16_t param2;
    std::span<const std::uint8_t> data;
  };
  struct Result {
    std::vector<std::uint8_t> packet;
    bool timed;  // keeps the chip busy for the command's execution time
  };

  void tick();
  bool dead() const;
  void clear_volatile();
  Result execute(std::span<const std::uint8_t> packet);
  // The command's answer; nothing for an opcode the chip does not have.
  std::optional<std::vector<std::uint8_t>> run(const Command& c);
  std::vector<std::uint8_t> info(const Command& c);
  std::vector<std::uint8_t> info_state() const;
  std::vector<std::uint8_t> info_latch(bool& latch, std::uint16_t param2);
  std::vector<std::uint8_t> read(const Command& c);
  std::vector<std::uint8_t> write(const Command& c);
  std::vector<std::uint8_t> lock(const Command& c);
  std::vector<std::uint8_t> random(const Command& c);
  std::vector<std::uint8_t> nonce(const Command& c);
  std::vector<std::uint8_t> genkey(const Command& c);
  std::vector<std::uint8_t> sign(const Command& c);
  std::vector<std::uint8_t> ecdh(const Command& c);
  std::vector<std::uint8_t> update_extra(const Command& c);
  std::vector<std::uint8_t> verify(const Command& c);
  std::vector<std::uint8_t> random_bytes(std::size_t n);
  std::array<std::uint8_t, scalar_size> new_private_key();
  std::vector<std::uint8_t> public_key(std::size_t slot) const;
  void apply_reply_faults(std::vector<std::uint8_t>& packet);
  void touched_eeprom() { ++eeprom_generation_; }

  Eeprom eeprom_;
  Settings settings_;
  Faults faults_;
  Botan::RandomNumberGenerator& rng_;
  std::function<Time()> clock_;

  bool awake_ = false;
  Time woke_at_{};
  Time busy_until_{};
  std::optional<std::vector<std::uint8_t>> output_;
  std::optional<std::vector<std::uint8_t>> temp_key_;
  TempKeySource temp_key_source_ = TempKeySource::Random;
  std::optional<std::vector<std::uint8_t>> msg_dig_buf_;
  std::optional<std::vector<std::uint8_t>> alt_key_buf_;
  bool gpio_ = false;             // the GPIO pin's level as Info mode 3 last set it
  bool volatile_key_permit_ = false;
  unsigned commands_received_ = 0;
  std::map<std::uint8_t, unsigned> opcode_counts_;
  unsigned config_writes_ = 0;
  bool died_ = false;
  std::uint64_t eeprom_generation_ = 0;
};

// Packet helpers shared by the links and tests.
std::vector<std::uint8_t> status_packet(std::uint8_t status);
std::vector<std::uint8_t> data_packet(std::span<const std::uint8_t> data);
// A command packet with its count and CRC, as a host builds it.
std::vector<std::uint8_t> command_packet(std::uint8_t opcode, std::uint8_t param1,
                                         std::uint16_t param2,
                                         std::span<const std::uint8_t> data = {});

}  // namespace ecc608_sim
