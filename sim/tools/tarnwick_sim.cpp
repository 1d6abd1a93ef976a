// tarnwick-sim: a simulated ECC608 for people and scripts. It serves the chip over a single-wire
// pseudo-terminal, or runs a command that sees the chip on an I2C adapter, keeping the chip's
// EEPROM in a state file between runs.
#include <botan/chacha_rng.h>
#include <botan/system_rng.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/eeprom.hpp"
#include "ecc608_sim/hardware_priority.hpp"
#include "ecc608_sim/supervisor.hpp"
#include "ecc608_sim/swi_link.hpp"

namespace {

using namespace ecc608_sim;

constexpr int sim_failure = 125;  // the simulator itself failed (not the command it ran)

const std::map<std::string, std::uint8_t> opcode_names = {
    {"info", opcode::info},     {"read", opcode::read},     {"write", opcode::write},
    {"lock", opcode::lock},     {"random", opcode::random}, {"nonce", opcode::nonce},
    {"genkey", opcode::genkey}, {"sign", opcode::sign},     {"ecdh", opcode::ecdh},
    {"update_extra", opcode::update_extra},                 {"verify", opcode::verify}};

// What the simulated chip answers, for --help.
constexpr const char* implemented_commands =
    "Commands the simulated chip carries out (opcode: modes):\n"
    "  Info 0x30: 0 Revision, 1 KeyValid, 2 State, 3 GPIO, 4 VolKeyPermit\n"
    "  Read 0x02: configuration 0x00/0x80, OTP 0x01/0x81, data 0x02/0x82 (4 or 32 bytes)\n"
    "  Write 0x12: the same zones in the clear (encrypted writes are refused)\n"
    "  Lock 0x17: 0x80 configuration, 0x81 data and OTP, 0x02 | slot << 2 one slot; bit 7\n"
    "    clear: with the CRC of the zone in param2\n"
    "  Random 0x1B: 0, 1\n"
    "  Nonce 0x16: 0x00, 0x01 random; 0x03 pass-through of 32 bytes (| 0x20: 64) into TempKey,\n"
    "    | 0x40 into the message digest buffer, | 0x80 into the alternate key buffer\n"
    "  GenKey 0x40: 0x04 new private key in a slot, or in TempKey (key id 0xFFFF); 0x00 public\n"
    "    key of a slot\n"
    "  Sign 0x41: 0x80 external message in TempKey, 0xA0 in the message digest buffer\n"
    "  ECDH 0x43: 0x00 and 0x0C, a slot's key with the peer's point\n"
    "  UpdateExtra 0x20: 0 configuration byte 84, 1 byte 85\n"
    "  Verify 0x45: 0x00 stored public key, 0x02 external public key (message in TempKey)\n"
    "Any other opcode or mode is answered 03 (parse error) at once.\n";

std::optional<std::uint8_t> parse_byte(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size() || v > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint8_t> parse_opcode(const std::string& text) {
  if (auto it = opcode_names.find(text); it != opcode_names.end()) return it->second;
  return parse_byte(text);
}

// "1500", "1500us", "653ms" or "2s": a duration, in microseconds when no unit is given.
std::optional<Micros> parse_micros(const std::string& text) {
  const std::pair<const char*, long> units[] = {{"us", 1}, {"ms", 1000}, {"s", 1000000}};
  std::string digits = text;
  long scale = 1;
  for (const auto& [suffix, factor] : units) {
    const std::string s = suffix;
    if (digits.size() > s.size() && digits.compare(digits.size() - s.size(), s.size(), s) == 0) {
      digits.resize(digits.size() - s.size());
      scale = factor;
      break;
    }
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 12) {
    return std::nullopt;
  }
  return Micros(std::stol(digits) * scale);
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == ':'; });
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto b = parse_byte("0x" + text.substr(i, 2));
    if (!b) return std::nullopt;
    out.push_back(*b);
  }
  return out;
}

struct Options {
  std::string link = "i2c";
  std::string state;
  int bus = 1;
  std::string tty_link;
  bool slow = false;
  std::vector<std::string> times;
  long wake_holdoff_us = 1500;
  long watchdog_ms = 1300;
  std::string revision = "00006002";
  std::string info_revision;  // empty: --revision's
  std::string serial = "0123456789abcdefee";
  std::optional<std::uint64_t> seed;
  bool no_tenbit = false;
  bool not_adapter = false;
  bool bus_error = false;
  std::optional<unsigned> address;
  std::vector<std::string> more_chips;
  std::vector<std::string> plain_devices;
  std::vector<int> empty_buses;
  std::vector<int> refused_buses;
  bool check_wake_baud = false;
  std::string log;

  bool silent = false;
  unsigned drop = 0;
  unsigned corrupt_crc = 0;
  std::vector<std::string> statuses;
  unsigned truncate = 0;
  unsigned bad_count = 0;
  unsigned bad_count_value = 0;
  unsigned noncompact = 0;
  std::optional<unsigned> die_after;
  std::string lose_reply;
  std::string corrupt_reply;
  std::optional<unsigned> unstored_write;
  std::optional<unsigned> change_word_before_lock;

  std::string write_locked_status = "0x0F";
  std::string write_protected_status = "0x0F";
  std::string lock_again_status = "0x0F";
  std::string lock_data_first_status = "0x0F";
  std::string sign_no_digest_status = "0x0F";
  std::string info_bad_mode_status = "0x03";
  std::string ecdh_bad_point_status = "0x0F";
  bool sign_without_data_lock = false;
  bool genkey_public_without_pub_info = false;
  bool update_extra_needs_config_lock = false;
  bool parse_error_after_exec_time = false;
  std::string verify_no_message_status = "0x0F";
  std::string verify_bad_point_status = "0x0F";

  std::vector<std::string> command;
};

void add_chip_options(CLI::App& app, Options& o, bool with_link) {
  if (with_link) {
    app.add_option("--link", o.link, "How the chip is reached: i2c (the command sees /dev/i2c-<bus>) or swi (a pseudo-terminal under /dev/ttySIM<pid>)")
        ->check(CLI::IsMember({"i2c", "swi"}))
        ->capture_default_str();
  }
  app.add_option("--state", o.state, "Chip state file (zones, locks, slot keys; mode 0600). Loaded when it exists, otherwise a blank chip is made; saved after every change. One simulator at a time: it is locked through <state>.lock while in use. Without it the chip is fresh and forgotten at exit");
  app.add_option("--bus", o.bus, "I2C: the adapter number the command opens as /dev/i2c-<bus>")->capture_default_str();
  app.add_option("--tty-link", o.tty_link, "SWI: path of the symbolic link to the pseudo-terminal; must begin with /dev/tty for tarnwick (default /dev/ttySIM<pid>)");
  app.add_option("--log", o.log, "Append one line per bus event (I2C transfer, SWI flag and packet) to this file");
  app.add_option("--seed", o.seed, "Seed the chip's random generator (keys, Random, ECDSA) for repeatable runs; default: the system generator");

  auto* t = "Timing";
  app.add_flag("--slow", o.slow, "Slow chip: the chip maker's maximum execution times at the default clock (ChipMode clock divider 0): Info/Read 5 ms, Write 45, Lock 35, Random 23, Nonce 20, GenKey 115, Sign 115, ECDH 75, UpdateExtra 10, Verify 105 ms, instead of the defaults (Info 0.1 ms, Read 0.15, Write 2, Lock 5, Random 3, Nonce 2, GenKey 15, Sign 15, ECDH 7, UpdateExtra 1, Verify 15 ms). The slower clock settings take longer still (GenKey 215/653, Sign 220/665, ECDH 172/531 ms): give those with --time. While it executes a command the chip does not acknowledge I2C reads and leaves transmit flags unanswered")->group(t);
  app.add_option("--time", o.times, "Execution time of one command, NAME=TIME, TIME in microseconds or with a unit, e.g. genkey=653ms (names: info read write lock random nonce genkey sign ecdh update_extra verify); any length, also past the chip maker's maximum; repeatable, applied after --slow")->allow_extra_args(false)->group(t);
  app.add_option("--wake-holdoff", o.wake_holdoff_us, "Microseconds after a wake before the chip takes a command (enforced on I2C only: the pty cannot time the wake byte exactly)")->capture_default_str()->group(t);
  app.add_option("--watchdog", o.watchdog_ms, "Milliseconds after a wake until the chip falls asleep on its own, losing its volatile buffers")->capture_default_str()->group(t);

  auto* c = "Chip";
  app.add_option("--revision", o.revision, "Info answer and config bytes 4-7 of a fresh chip (hex; 00006003 is a 608B)")->capture_default_str()->group(c);
  app.add_option("--info-revision", o.info_revision, "The Info (mode 0) answer alone, overriding --revision's, so that it can differ from config bytes 4-7 (hex; 00005000 is another part of the family)")->group(c);
  app.add_option("--serial", o.serial, "Serial number of a fresh chip, 9 bytes hex (config bytes 0-3 and 8-12)")->capture_default_str()->group(c);
  app.add_flag("--no-tenbit", o.no_tenbit, "I2C: the adapter does not report ten-bit addressing in I2C_FUNCS (default: it does, so hosts switch it off)")->group(c);
  app.add_flag("--not-adapter", o.not_adapter, "I2C: /dev/i2c-<bus> opens as an empty plain file, not an adapter; the kernel refuses its i2c-dev ioctls (ENOTTY)")->group(c);
  app.add_flag("--bus-error", o.bus_error, "I2C: the adapter fails every transfer with EIO, as one whose bus is held low")->group(c);
  app.add_option("--address", o.address, "I2C: the 7-bit bus address (decimal) a fresh chip answers at, stored in its configuration byte 16 (default 96)")->check(CLI::Range(1, 127))->group(c);
  app.add_option("--chip", o.more_chips, "I2C: BUS:ADDRESS, one more chip, fresh and forgotten at exit, on adapter BUS at the 7-bit ADDRESS (decimal); repeatable")->allow_extra_args(false)->group(c);
  app.add_option("--plain-device", o.plain_devices, "I2C: BUS:ADDRESS, a device that is not the chip (256 registers that store what is written; register n holds n) on adapter BUS at ADDRESS; repeatable")->allow_extra_args(false)->group(c);
  app.add_option("--empty-bus", o.empty_buses, "I2C: one more adapter, with nothing on it; repeatable")->allow_extra_args(false)->group(c);
  app.add_option("--refused-bus", o.refused_buses, "I2C: an adapter whose node exists but refuses to open (EACCES), as for a user outside the node's group; repeatable")->allow_extra_args(false)->group(c);
  app.add_flag("--check-wake-baud", o.check_wake_baud, "SWI: ignore a wake byte unless the line is at 115200 baud when the simulator reads it (timing-sensitive on a loaded machine)")->group(c);

  auto* f = "Faults (for this run)";
  app.add_flag("--silent", o.silent, "The chip never answers at all: no acknowledge on I2C, no reply on SWI (the line still echoes)")->group(f);
  app.add_option("--drop", o.drop, "The next N commands are taken but never answered")->group(f);
  app.add_option("--corrupt-crc", o.corrupt_crc, "The next N replies carry a wrong CRC")->group(f);
  app.add_option("--status", o.statuses, "NAME=STATUS: answer every command NAME (or opcode) with this status byte and do nothing, e.g. lock=0x0F; repeatable")->allow_extra_args(false)->group(f);
  app.add_option("--truncate", o.truncate, "The next N replies lose their second half (the count byte still claims the full length)")->group(f);
  app.add_option("--bad-count", o.bad_count, "The next N replies carry the count byte of --bad-count-value")->group(f);
  app.add_option("--bad-count-value", o.bad_count_value, "Count byte for --bad-count: 0 or 1")->check(CLI::Range(0, 1))->capture_default_str()->group(f);
  app.add_option("--noncompact", o.noncompact, "The first K keys made by GenKey are the non-compactable one of their pair (y > p - y)")->group(f);
  app.add_option("--die-after", o.die_after, "The chip answers M commands, then falls silent for good")->group(f);
  app.add_option("--lose-reply", o.lose_reply, "NAME[:K]: the K-th command NAME (default the first) runs as usual, but its reply is lost, e.g. lock:2")->group(f);
  app.add_option("--corrupt-reply", o.corrupt_reply, "NAME[:K]: the K-th command NAME (default the first) runs as usual, but its reply carries a wrong CRC")->group(f);
  app.add_option("--unstored-write", o.unstored_write, "The K-th Write to the configuration zone (1 = the first) is acknowledged but not stored")->check(CLI::PositiveNumber)->group(f);
  app.add_option("--change-word-before-lock", o.change_word_before_lock, "The next Lock of the configuration zone finds this configuration word (0-31: block * 8 + word) changed, its first byte inverted, as if the cell lost its value after the host read the zone back; a Lock with the zone's CRC is then refused (0x0F)")->check(CLI::Range(0, 31))->group(f);

  auto* i = "Inferred behaviour (no public description of the chip states it; defaults shown)";
  app.add_option("--write-locked-status", o.write_locked_status, "Status of a configuration write after the configuration lock")->capture_default_str()->group(i);
  app.add_option("--write-protected-status", o.write_protected_status, "Status of a Write touching configuration bytes 0-15 or 84-87 while unlocked")->capture_default_str()->group(i);
  app.add_option("--lock-again-status", o.lock_again_status, "Status of locking a zone that is already locked")->capture_default_str()->group(i);
  app.add_option("--lock-data-first-status", o.lock_data_first_status, "Status of locking the data zone before the configuration zone")->capture_default_str()->group(i);
  app.add_option("--sign-no-digest-status", o.sign_no_digest_status, "Status of Sign when no Nonce loaded its message since the last wake-from-sleep or Sign")->capture_default_str()->group(i);
  app.add_option("--info-bad-mode-status", o.info_bad_mode_status, "Status of Info with an unknown mode or parameter")->capture_default_str()->group(i);
  app.add_option("--ecdh-bad-point-status", o.ecdh_bad_point_status, "Status of ECDH with a peer point that is not on P-256")->capture_default_str()->group(i);
  app.add_flag("--sign-without-data-lock", o.sign_without_data_lock, "Allow Sign before the data zone is locked (default: refused)")->group(i);
  app.add_flag("--genkey-public-without-pubinfo", o.genkey_public_without_pub_info, "Allow GenKey public on a slot without PubInfo after the data lock (default: refused)")->group(i);
  app.add_flag("--update-extra-needs-config-lock", o.update_extra_needs_config_lock, "Refuse UpdateExtra (0x0F) before the configuration lock (default: accepted, as the chip maker's host library sends it there)")->group(i);
  app.add_flag("--parse-error-after-exec-time", o.parse_error_after_exec_time, "A command refused for its parameters (0x03) keeps the chip busy for its execution time (default: answered at once; an unknown opcode always is)")->group(i);
  app.add_option("--verify-no-message-status", o.verify_no_message_status, "Status of Verify when TempKey holds no message (none loaded since the last sleep, or a GenKey key)")->capture_default_str()->group(i);
  app.add_option("--verify-bad-point-status", o.verify_bad_point_status, "Status of Verify with a public key that is not on P-256")->capture_default_str()->group(i);
}

struct Fail {
  std::string message;
};

std::string text_of(const Error& e) {
  const auto causes = e.causes();
  return e.message() + (causes.empty() ? "" : ": " + causes.front());
}

std::uint8_t status_option(const std::string& name, const std::string& text) {
  auto b = parse_byte(text);
  if (!b) throw Fail{"invalid status byte for " + name + ": " + text};
  return *b;
}

Settings build_settings(const Options& o) {
  Settings s;
  if (o.slow) s.times = ExecTimes::slow();
  for (const auto& t : o.times) {
    const auto eq = t.find('=');
    if (eq == std::string::npos) throw Fail{"--time wants NAME=TIME: " + t};
    const auto name = t.substr(0, eq);
    const auto us = parse_micros(t.substr(eq + 1));
    if (!us) throw Fail{"--time wants NAME=TIME, TIME in microseconds or ending in us, ms or s: " + t};
    const std::map<std::string, Micros*> fields = {
        {"info", &s.times.info},     {"read", &s.times.read},   {"write", &s.times.write},
        {"lock", &s.times.lock},     {"random", &s.times.random}, {"nonce", &s.times.nonce},
        {"genkey", &s.times.genkey}, {"sign", &s.times.sign},   {"ecdh", &s.times.ecdh},
        {"update_extra", &s.times.update_extra},                {"verify", &s.times.verify}};
    auto it = fields.find(name);
    if (it == fields.end()) throw Fail{"--time: unknown command: " + t};
    *it->second = *us;
  }
  s.wake_holdoff = o.link == "swi" ? Micros(0) : Micros(o.wake_holdoff_us);
  s.watchdog = std::chrono::milliseconds(o.watchdog_ms);
  const bool own_info = !o.info_revision.empty();
  auto rev = parse_hex(own_info ? o.info_revision : o.revision);
  if (!rev || rev->size() != 4)
    throw Fail{own_info ? "--info-revision wants 4 bytes of hex" : "--revision wants 4 bytes of hex"};
  std::copy(rev->begin(), rev->end(), s.revision.begin());
  auto& in = s.inferred;
  in.write_after_config_lock = status_option("--write-locked-status", o.write_locked_status);
  in.write_protected_bytes = status_option("--write-protected-status", o.write_protected_status);
  in.lock_already_locked = status_option("--lock-again-status", o.lock_again_status);
  in.lock_data_before_config = status_option("--lock-data-first-status", o.lock_data_first_status);
  in.sign_without_digest = status_option("--sign-no-digest-status", o.sign_no_digest_status);
  in.info_bad_mode = status_option("--info-bad-mode-status", o.info_bad_mode_status);
  in.ecdh_bad_point = status_option("--ecdh-bad-point-status", o.ecdh_bad_point_status);
  in.sign_needs_data_lock = !o.sign_without_data_lock;
  in.genkey_public_needs_pub_info = !o.genkey_public_without_pub_info;
  in.update_extra_needs_config_lock = o.update_extra_needs_config_lock;
  in.parse_error_at_once = !o.parse_error_after_exec_time;
  in.verify_without_message = status_option("--verify-no-message-status", o.verify_no_message_status);
  in.verify_bad_point = status_option("--verify-bad-point-status", o.verify_bad_point_status);
  return s;
}

ReplyFault reply_fault(const std::string& option, const std::string& text, bool corrupt) {
  const auto colon = text.find(':');
  const auto op = parse_opcode(text.substr(0, colon));
  unsigned occurrence = 1;
  if (colon != std::string::npos) {
    try {
      std::size_t used = 0;
      const auto n = std::stoul(text.substr(colon + 1), &used);
      if (used != text.size() - colon - 1 || n == 0) throw std::invalid_argument(text);
      occurrence = static_cast<unsigned>(n);
    } catch (const std::exception&) {
      throw Fail{option + " wants NAME[:K] with K >= 1, e.g. lock:2: " + text};
    }
  }
  if (!op) throw Fail{option + " wants NAME[:K] with K >= 1, e.g. lock:2: " + text};
  return ReplyFault{*op, occurrence, corrupt};
}

Faults build_faults(const Options& o) {
  Faults f;
  f.silent = o.silent;
  f.drop_next = o.drop;
  f.corrupt_crc_next = o.corrupt_crc;
  for (const auto& s : o.statuses) {
    const auto eq = s.find('=');
    const auto op = eq == std::string::npos ? std::nullopt : parse_opcode(s.substr(0, eq));
    const auto st = eq == std::string::npos ? std::nullopt : parse_byte(s.substr(eq + 1));
    if (!op || !st) throw Fail{"--status wants NAME=STATUS, e.g. lock=0x0F: " + s};
    f.status_for_opcode[*op] = *st;
  }
  f.truncate_next = o.truncate;
  f.bad_count_next = o.bad_count;
  f.bad_count_value = static_cast<std::uint8_t>(o.bad_count_value);
  f.noncompact_genkeys = o.noncompact;
  f.die_after = o.die_after;
  if (!o.lose_reply.empty() && !o.corrupt_reply.empty()) {
    throw Fail{"--lose-reply and --corrupt-reply pick one reply each; give only one of them"};
  }
  if (!o.lose_reply.empty()) f.reply_fault = reply_fault("--lose-reply", o.lose_reply, false);
  if (!o.corrupt_reply.empty()) f.reply_fault = reply_fault("--corrupt-reply", o.corrupt_reply, true);
  f.unstored_config_write = o.unstored_write;
  f.changed_word_before_config_lock = o.change_word_before_lock;
  return f;
}

// The chip with everything a run needs around it: generator, state file, log.
class Session {
 public:
  explicit Session(const Options& o) : options_(o) {
    if (o.seed) {
      Botan::secure_vector<std::uint8_t> seed(32, 0);
      for (int i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(*o.seed >> (8 * i));
      rng_ = std::make_unique<Botan::ChaCha_RNG>(seed);
    } else {
      rng_ = std::make_unique<Botan::System_RNG>();
    }
    if (!o.state.empty()) {
      auto lock = StateLock::acquire(o.state);
      if (!lock) throw Fail{text_of(lock.error())};
      state_lock_.emplace(std::move(*lock));
    }
    Eeprom eeprom;
    if (!o.state.empty() && std::filesystem::exists(o.state)) {
      auto loaded = load_eeprom(o.state);
      if (!loaded) throw Fail{loaded.error().message()};
      eeprom = *loaded;
    } else {
      auto serial = parse_hex(o.serial);
      if (!serial || serial->size() != 9) throw Fail{"--serial wants 9 bytes of hex"};
      auto rev = parse_hex(o.revision);
      if (!rev || rev->size() != 4) throw Fail{"--revision wants 4 bytes of hex"};
      eeprom = blank_eeprom(std::span<const std::uint8_t, 9>(serial->data(), 9),
                            std::span<const std::uint8_t, 4>(rev->data(), 4), o.link == "i2c");
      if (o.address) eeprom.config[16] = static_cast<std::uint8_t>(*o.address << 1);
    }
    if (!o.log.empty()) {
      log_.open(o.log, std::ios::app);
      if (!log_) throw Fail{"cannot open log file " + o.log};
    }
    chip_ = std::make_unique<Chip>(std::move(eeprom), build_settings(o), build_faults(o), *rng_);
    saved_generation_ = chip_->eeprom_generation();
    if (!o.state.empty()) save();  // a fresh chip gets its file at once
  }

  Chip& chip() { return *chip_; }
  Botan::RandomNumberGenerator& rng() { return *rng_; }

  void log(const std::string& line) {
    if (!log_) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    log_ << us / 1000 << "." << std::setw(3) << std::setfill('0') << us % 1000 << " ms " << line << "\n";
    log_.flush();
  }

  std::function<void(const std::string&)> logger() {
    if (options_.log.empty()) return {};
    return [this](const std::string& line) { log(line); };
  }

  void save_if_changed() {
    if (options_.state.empty() || chip_->eeprom_generation() == saved_generation_) return;
    save();
  }

 private:
  void save() {
    auto r = save_eeprom(chip_->eeprom(), options_.state);
    if (!r) std::cerr << "tarnwick-sim: " << r.error().message() << ": " << r.error().causes().front() << "\n";
    saved_generation_ = chip_->eeprom_generation();
  }

  const Options& options_;
  std::optional<StateLock> state_lock_;  // held from before the load until after the last save
  std::unique_ptr<Botan::RandomNumberGenerator> rng_;
  std::unique_ptr<Chip> chip_;
  std::ofstream log_;
  std::uint64_t saved_generation_ = 0;
  Time start_ = Clock::now();
};

constexpr std::string_view link_prefix = "ttySIM";

std::string default_tty_link() { return "/dev/" + std::string(link_prefix) + std::to_string(::getpid()); }

// A simulator that was killed left its ttySIM<pid> link behind, pointing at a pseudo-terminal that
// is gone or, by now, someone else's. Removes such links beside `link_path` whose process no
// longer runs (and one named after this process, which has not made its own yet), saying so.
void remove_stale_links(const std::filesystem::path& link_path) {
  std::error_code ec;
  const auto dir = link_path.has_parent_path() ? link_path.parent_path() : std::filesystem::path(".");
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(link_prefix) || name.size() == link_prefix.size() || name.size() > 16 ||
        name.find_first_not_of("0123456789", link_prefix.size()) != std::string::npos ||
        !entry.is_symlink(ec)) {
      continue;
    }
    const long long number = std::stoll(name.substr(link_prefix.size()));
    if (number <= 0 || number > INT_MAX) continue;
    const auto pid = static_cast<pid_t>(number);
    const bool gone = pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
    if ((gone || pid == ::getpid()) && std::filesystem::remove(entry.path(), ec)) {
      std::cerr << "tarnwick-sim: removed " << entry.path().string()
                << ", left by a simulator that is no longer running\n";
    }
  }
}

// `serve` clears away every stale link; `run` only one in its own way, quietly, since its
// standard error is the command's.
SwiPty open_pty(const Options& o, bool sweep_stale_links) {
  const std::string link = o.tty_link.empty() ? default_tty_link() : o.tty_link;
  if (sweep_stale_links) {
    remove_stale_links(link);
  } else if (std::error_code ec;
             o.tty_link.empty() && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) {
    std::filesystem::remove(link, ec);  // named after this process: a killed one's, pid reused
  }
  auto pty = SwiPty::open(link);
  if (!pty) throw Fail{text_of(pty.error())};
  return std::move(*pty);
}

// Every "{device}" in the command becomes the device URL, every "{tty}" the device's path.
void substitute(std::vector<std::string>& command, const std::string& device, const std::string& tty) {
  for (auto& arg : command) {
    for (auto pos = arg.find("{device}"); pos != std::string::npos; pos = arg.find("{device}", pos)) {
      arg.replace(pos, 8, device);
      pos += device.size();
    }
    for (auto pos = arg.find("{tty}"); pos != std::string::npos; pos = arg.find("{tty}", pos)) {
      arg.replace(pos, 5, tty);
      pos += tty.size();
    }
  }
}

// The chip's side of the single-wire line, optionally refusing wakes sent at the wrong speed.
SwiWire make_wire(const Options& o, Session& session, const SwiPty& pty) {
  return SwiWire(session.chip(),
                 o.check_wake_baud ? std::function<bool()>([&pty] { return pty.at_wake_baud(); })
                                   : std::function<bool()>{},
                 session.logger());
}

// Serves the chip on the pty from a thread of its own, saving the chip after every exchange,
// until the returned thread is stopped. It has its scheduling policy before this returns, so the
// chip answers at that priority from the first byte on.
std::jthread start_swi_server(Session& session, SwiPty& pty, SwiWire& wire) {
  std::latch prioritised(1);
  std::jthread server([&session, &pty, &wire, &prioritised](std::stop_token st) {
    (void)answer_like_hardware();
    prioritised.count_down();
    auto r = pty.serve(wire, st, [&session] { session.save_if_changed(); });
    if (!r) std::cerr << "tarnwick-sim: " << r.error().message() << "\n";
  });
  prioritised.wait();
  return server;
}

// "BUS:ADDRESS" of --chip and --plain-device.
std::pair<int, std::uint16_t> bus_and_address(const std::string& option, const std::string& text) {
  const auto colon = text.find(':');
  try {
    if (colon == std::string::npos) throw std::invalid_argument(text);
    std::size_t used = 0;
    const int bus = std::stoi(text.substr(0, colon), &used);
    if (used != colon || bus < 0) throw std::invalid_argument(text);
    const auto address = std::stoul(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1 || address < 1 || address > 127) {
      throw std::invalid_argument(text);
    }
    return {bus, static_cast<std::uint16_t>(address)};
  } catch (const std::exception&) {
    throw Fail{option + " wants BUS:ADDRESS, a 7-bit address in decimal, e.g. 2:53: " + text};
  }
}

// A directory that stands in for "/" in the command's search for devices (the test-only
// TARNWICK_DEVICE_ROOT): its dev/ holds an empty file for each adapter of the run, and the
// supervisor opens those paths as the adapters. Removed when dropped.
class DeviceRoot {
 public:
  explicit DeviceRoot(const std::set<int>& buses) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-sim-root.XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw Fail{"cannot make a device root directory"};
    path_ = pattern;
    std::filesystem::create_directory(path_ / "dev");
    for (const int bus : buses) {
      const auto node = path_ / "dev" / ("i2c-" + std::to_string(bus));
      std::ofstream(node).close();
      std::filesystem::permissions(node, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_write);
    }
  }
  DeviceRoot(const DeviceRoot&) = delete;
  DeviceRoot& operator=(const DeviceRoot&) = delete;
  ~DeviceRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

int run_swi(const Options& o, std::vector<std::string> command) {
  Session session(o);
  // No adapters: a search for I2C buses finds none rather than the host's.
  const DeviceRoot root({});
  ::setenv("TARNWICK_DEVICE_ROOT", root.path().c_str(), 1);
  SwiPty pty = open_pty(o, false);
  substitute(command, pty.device_url(), pty.link_path());
  SwiWire wire = make_wire(o, session, pty);
  std::jthread server = start_swi_server(session, pty, wire);
  // The command runs supervised so that the pty can hold the 7 data bits a UART would.
  ::setenv("TARNWICK_DEVICE", pty.device_url().c_str(), 1);
  SupervisorOptions so;
  so.pty_slave_path = pty.slave_path();
  so.pty_slave_fd = pty.slave_fd();
  // Generous: the wait ends as soon as the chip has heard everything, and only a write that did
  // not go through whole (never seen) would make it last.
  so.until_chip_heard = [&] { pty.wait_until_heard(std::chrono::seconds(5)); };
  so.on_pty_write = [&pty](std::size_t n) { pty.note_written(n); };
  // The supervisor holds the host's queue clears and speed changes for the chip, so it answers
  // at the chip's priority too.
  so.before_serving = [] { (void)answer_like_hardware(); };
  auto supervised = run_supervised(command, nullptr, so);
  answer_like_a_program();
  server.request_stop();
  server.join();
  session.save_if_changed();
  if (!supervised) throw Fail{supervised.error().message()};
  return *supervised;
}

int run_i2c(const Options& o, std::vector<std::string> command) {
  Session session(o);
  const std::string device = "ecc://i2c-" + std::to_string(o.bus);
  substitute(command, device, "/dev/i2c-" + std::to_string(o.bus));
  // The chip's bus, and every other adapter the options name.
  std::map<int, std::unique_ptr<I2cBus>> buses;
  buses[o.bus] = std::make_unique<I2cBus>(session.chip(), session.logger());
  const auto bus_number = [&](int bus) -> I2cBus& {
    auto& slot = buses[bus];
    if (!slot) slot = std::make_unique<I2cBus>(session.logger());
    return *slot;
  };
  std::vector<std::unique_ptr<Chip>> more_chips;
  for (const auto& text : o.more_chips) {
    const auto [bus, address] = bus_and_address("--chip", text);
    if (buses.contains(bus)) throw Fail{"--chip: adapter " + std::to_string(bus) + " has a chip or device already"};
    Eeprom eeprom = blank_eeprom();
    eeprom.config[16] = static_cast<std::uint8_t>(address << 1);
    more_chips.push_back(std::make_unique<Chip>(std::move(eeprom), build_settings(o), Faults{}, session.rng()));
    buses[bus] = std::make_unique<I2cBus>(*more_chips.back(), session.logger());
  }
  for (const auto& text : o.plain_devices) {
    const auto [bus, address] = bus_and_address("--plain-device", text);
    bus_number(bus).add_plain_device(address);
  }
  for (const int bus : o.empty_buses) bus_number(bus);
  std::set<int> nodes(o.refused_buses.begin(), o.refused_buses.end());
  for (const auto& [number, bus] : buses) nodes.insert(number);
  const DeviceRoot root(nodes);

  SupervisorOptions so;
  so.bus = o.bus;
  for (const auto& [number, bus] : buses) {
    if (number != o.bus) so.more_buses[number] = bus.get();
  }
  so.refused_buses.insert(o.refused_buses.begin(), o.refused_buses.end());
  so.device_root = root.path();
  ::setenv("TARNWICK_DEVICE_ROOT", root.path().c_str(), 1);
  so.tenbit_capable = !o.no_tenbit;
  so.not_adapter = o.not_adapter;
  so.bus_error = o.bus_error;
  so.after_transfer = [&] { session.save_if_changed(); };
  so.before_serving = [] { (void)answer_like_hardware(); };  // on I2C the supervisor is the chip
  ::setenv("TARNWICK_DEVICE", device.c_str(), 1);
  auto status = run_with_i2c(command, *buses[o.bus], so);
  answer_like_a_program();
  session.save_if_changed();
  if (!status) throw Fail{status.error().message()};
  return *status;
}

int serve(const Options& o) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server thread inherits the mask

  Session session(o);
  SwiPty pty = open_pty(o, true);
  SwiWire wire = make_wire(o, session, pty);
  std::jthread server = start_swi_server(session, pty, wire);
  std::cout << pty.device_url() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.request_stop();
  server.join();
  session.save_if_changed();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "A simulated ECC608 secure element for tarnwick. It keeps the chip's EEPROM in a state file "
      "(--state) so that consecutive runs see the same chip, and reaches it over the single-wire "
      "link (a pseudo-terminal) or an emulated Linux i2c-dev adapter.",
      "tarnwick-sim"};
  app.require_subcommand(1);
  app.footer(
      std::string(implemented_commands) +
      "\nExamples:\n"
      "  tarnwick-sim serve --state chip.bin          prints ecc://ttySIM<pid>, serves until stopped\n"
      "  tarnwick --device ecc://ttySIM1234 info       (in another shell)\n"
      "  tarnwick-sim run --link i2c --state chip.bin -- tarnwick provision\n"
      "  tarnwick-sim run --link swi --state chip.bin -- tarnwick --device {device} key\n"
      "  tarnwick-sim run --link i2c --silent -- tarnwick info\n"
      "Exit status of run and shell: the command's own (128 + signal if killed); 125 when the\n"
      "simulator itself fails.");

  Options o;
  auto* serve_cmd = app.add_subcommand(
      "serve",
      "Serve a chip on the single-wire link until SIGINT/SIGTERM: creates the pseudo-terminal and "
      "its /dev/ttySIM<pid> link, prints the --device URL for tarnwick on standard output, and "
      "removes the link on exit (and, at start, any ttySIM<pid> link whose simulator was killed). A pseudo-terminal always keeps 8 data bits; tarnwick accepts that, "
      "while a host that insists on 7 data bits must run under 'run --link swi' or 'shell --link "
      "swi', which hold the setting for it");
  add_chip_options(*serve_cmd, o, false);

  auto* run_cmd = app.add_subcommand(
      "run",
      "Run one command against the chip and exit with its status. I2C: the command (and every "
      "process it starts) sees /dev/i2c-<bus> with the chip at its address; tarnwick's default "
      "device ecc://i2c-1 reaches it. Every \"{device}\" in the command is replaced by the device "
      "URL (I2C: ecc://i2c-<bus>; SWI: ecc://ttySIM<pid>), which is also in the environment as "
      "TARNWICK_DEVICE, and every \"{tty}\" by the device's path (/dev/i2c-<bus>; /dev/ttySIM<pid>). "
      "Under I2C the simulator reads what the command asks of the kernel from its memory, which "
      "takes root once the command makes itself not dumpable (tarnwick does): run as another "
      "user, the command is stopped at that point with an error rather than let through to a real "
      "/dev/i2c-<bus>");
  add_chip_options(*run_cmd, o, true);
  run_cmd->add_option("command", o.command, "The command, after --")->required();

  auto* shell_cmd = app.add_subcommand(
      "shell", "Start $SHELL (or /bin/sh) whose processes all see the chip, as with run; "
               "TARNWICK_DEVICE holds the device URL");
  add_chip_options(*shell_cmd, o, true);

  CLI11_PARSE(app, argc, argv);
  try {
    if (*serve_cmd) {
      o.link = "swi";
      return serve(o);
    }
    std::vector<std::string> command = o.command;
    if (*shell_cmd) {
      const char* shell = std::getenv("SHELL");
      command = {shell != nullptr && *shell != '\0' ? shell : "/bin/sh"};
    }
    // The command gets the terminal's interrupt; we outlive it to clean up. A handler (not
    // SIG_IGN) so that the command starts with the default action again.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    ::sigaction(SIGINT, &quiet, nullptr);
    return o.link == "swi" ? run_swi(o, command) : run_i2c(o, command);
  } catch (const Fail& f) {
    std::cerr << "tarnwick-sim: error: " << f.message << "\n";
    return sim_failure;
  }
}
