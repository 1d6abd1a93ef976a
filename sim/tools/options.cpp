/*
 * Turns the simulator's command line into the settings and faults a chip is built with.
 * add_chip_options ties each option to a field of one Options object, which CLI11 fills when the
 * caller parses. After that, build_settings and build_faults read the object and produce the
 * chip's timing and behaviour and its planned failures. Many values stay text until then, so a
 * malformed status, time or revision is reported by a builder, which throws Fail naming the
 * option, and not by the parser.
 */
#include "options.hpp"

#include <exception>
#include <map>
#include <string>
#include <utility>

namespace tarnwick_sim {

using namespace ecc608_sim;

namespace {

// Names accepted by --status, --lose-reply and --corrupt-reply. --time has a table of its own in
// build_settings with the same eleven names, so a new command has to be added to both.
const std::map<std::string, std::uint8_t> opcode_names = {
    {"info", opcode::info},     {"read", opcode::read},     {"write", opcode::write},
    {"lock", opcode::lock},     {"random", opcode::random}, {"nonce", opcode::nonce},
    {"genkey", opcode::genkey}, {"sign", opcode::sign},     {"ecdh", opcode::ecdh},
    {"update_extra", opcode::update_extra},                 {"verify", opcode::verify}};

// Base 0 lets the prefix choose the base: "15", "0x0F" and "017" all give 15. Empty text makes
// stoul throw and yields nullopt.
std::optional<std::uint8_t> parse_byte(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    // stoul stops quietly at the first character it cannot use, so "12x" is caught only by
    // comparing lengths. "-1" wraps to a huge number and fails the range check.
    if (used != text.size() || v > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Names go first and any byte is accepted after them, so opcodes without a name can still be given
// as numbers.
std::optional<std::uint8_t> parse_opcode(const std::string& text) {
  if (auto it = opcode_names.find(text); it != opcode_names.end()) return it->second;
  return parse_byte(text);
}

// "1500", "1500us", "653ms" or "2s": a duration, in microseconds when no unit is given.
std::optional<Micros> parse_micros(const std::string& text) {
  // "s" must stay last, as "us" and "ms" also end in it. Tried first, it would turn "653ms" into
  // "653m", which is refused; in this order it becomes 653 * 1000 = 653000 microseconds.
  const std::pair<const char*, long> units[] = {{"us", 1}, {"ms", 1000}, {"s", 1000000}};
  std::string digits = text;
  long scale = 1;
  for (const auto& [suffix, factor] : units) {
    const std::string s = suffix;
    // The strict comparison leaves at least one character in front of the unit, so a lone "s" is
    // not stripped to nothing but refused below as a non-digit.
    if (digits.size() > s.size() && digits.compare(digits.size() - s.size(), s.size(), s) == 0) {
      digits.resize(digits.size() - s.size());
      scale = factor;
      break;
    }
  }
  // Digits only, which rules out signs, spaces and fractions. Twelve of them at most keep the
  // product in a 64-bit long: 999999999999 * 1000000 is just under 10^18, and the limit is about
  // 9.2 * 10^18.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 12) {
    return std::nullopt;
  }
  return Micros(std::stol(digits) * scale);
}

// Turns the optional result into an error that names the option, since the parser accepted the
// text without looking at it.
std::uint8_t status_option(const std::string& name, const std::string& text) {
  auto b = parse_byte(text);
  if (!b) throw Fail{"invalid status byte for " + name + ": " + text};
  return *b;
}

// Parses NAME[:K]. For "lock:2" the colon is at 4, so the name is "lock" and the count "2"; plain
// "lock" means the first occurrence. `corrupt` tells a reply with a wrong CRC from a lost one.
ReplyFault reply_fault(const std::string& option, const std::string& text, bool corrupt) {
  const auto colon = text.find(':');
  // Without a colon, find returns npos and substr takes the whole text as the name.
  const auto op = parse_opcode(text.substr(0, colon));
  unsigned occurrence = 1;
  if (colon != std::string::npos) {
    try {
      std::size_t used = 0;
      const auto n = std::stoul(text.substr(colon + 1), &used);
      // Thrown to reach the handler just below, so that trailing characters, a zero and stoul's
      // own failures all end in the same message. "lock:" fails this way too, because stoul
      // refuses empty text.
      if (used != text.size() - colon - 1 || n == 0) throw std::invalid_argument(text);
      occurrence = static_cast<unsigned>(n);
    } catch (const std::exception&) {
      throw Fail{option + " wants NAME[:K] with K >= 1, e.g. lock:2: " + text};
    }
  }
  if (!op) throw Fail{option + " wants NAME[:K] with K >= 1, e.g. lock:2: " + text};
  return ReplyFault{*op, occurrence, corrupt};
}

}  // namespace

// Spaces and colons may stand anywhere: "00:00 60 03" gives the bytes 00 00 60 03. Empty text
// gives an empty vector, not nullopt, so callers must check the size.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == ':'; });
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The prefix forces base 16. A pair such as "1G" is refused because parse_byte insists that
    // all its characters are used.
    auto b = parse_byte("0x" + text.substr(i, 2));
    if (!b) return std::nullopt;
    out.push_back(*b);
  }
  return out;
}

// The options keep references to the fields of `o`, so it must outlive the parsing. The defaults
// in the help are captured during this call, so `o` has to hold them already. With `with_link`
// false, o.link keeps its initial value, which build_settings still reads.
void add_chip_options(CLI::App& app, Options& o, bool with_link) {
  if (with_link) {
    app.add_option("--link", o.link, "How the chip is reached: i2c (the command sees /dev/i2c-<bus>) or swi (a pseudo-terminal under /dev/ttySIM<pid>)")
        ->check(CLI::IsMember({"i2c", "swi"}))
        ->capture_default_str();
  }
  // State, bus, link path, log and seed describe the run, not how the chip behaves. Neither build
  // function reads them, so the caller must act on them itself.
  app.add_option("--state", o.state, "Chip state file (zones, locks, slot keys; mode 0600). Loaded when it exists, otherwise a blank chip is made; saved after every change. One simulator at a time: it is locked through <state>.lock while in use. Without it the chip is fresh and forgotten at exit");
  app.add_option("--bus", o.bus, "I2C: the adapter number the command opens as /dev/i2c-<bus>")->capture_default_str();
  app.add_option("--tty-link", o.tty_link, "SWI: path of the symbolic link to the pseudo-terminal; must begin with /dev/tty for tarnwick (default /dev/ttySIM<pid>)");
  app.add_option("--log", o.log, "Append one line per bus event (I2C transfer, SWI flag and packet) to this file");
  app.add_option("--seed", o.seed, "Seed the chip's random generator (keys, Random, ECDSA) for repeatable runs; default: the system generator");

  auto* t = "Timing";
  app.add_flag("--slow", o.slow, "Slow chip: the chip maker's maximum execution times at the default clock (ChipMode clock divider 0): Info/Read 5 ms, Write 45, Lock 35, Random 23, Nonce 20, GenKey 115, Sign 115, ECDH 75, UpdateExtra 10, Verify 105 ms, instead of the defaults (Info 0.1 ms, Read 0.15, Write 2, Lock 5, Random 3, Nonce 2, GenKey 15, Sign 15, ECDH 7, UpdateExtra 1, Verify 15 ms). The slower clock settings take longer still (GenKey 215/653, Sign 220/665, ECDH 172/531 ms): give those with --time. While it executes a command the chip does not acknowledge I2C reads and leaves transmit flags unanswered")->group(t);
  // A repeatable option would otherwise take every following word as a further value, including
  // the command to run. With extra arguments off, each --time takes exactly one.
  app.add_option("--time", o.times, "Execution time of one command, NAME=TIME, TIME in microseconds or with a unit, e.g. genkey=653ms (names: info read write lock random nonce genkey sign ecdh update_extra verify); any length, also past the chip maker's maximum; repeatable, applied after --slow")->allow_extra_args(false)->group(t);
  // Applies to I2C alone: build_settings replaces it with zero when the link is swi.
  app.add_option("--wake-holdoff", o.wake_holdoff_us, "Microseconds after a wake before the chip takes a command (enforced on I2C only: the pty cannot time the wake byte exactly)")->capture_default_str()->group(t);
  app.add_option("--watchdog", o.watchdog_ms, "Milliseconds after a wake until the chip falls asleep on its own, losing its volatile buffers")->capture_default_str()->group(t);

  auto* c = "Chip";
  app.add_option("--revision", o.revision, "Info answer and config bytes 4-7 of a fresh chip (hex; 00006003 is a 608B)")->capture_default_str()->group(c);
  app.add_option("--info-revision", o.info_revision, "The Info (mode 0) answer alone, overriding --revision's, so that it can differ from config bytes 4-7 (hex; 00005000 is another part of the family)")->group(c);
  app.add_option("--serial", o.serial, "Serial number of a fresh chip, 9 bytes hex (config bytes 0-3 and 8-12)")->capture_default_str()->group(c);
  app.add_flag("--no-tenbit", o.no_tenbit, "I2C: the adapter does not report ten-bit addressing in I2C_FUNCS (default: it does, so hosts switch it off)")->group(c);
  app.add_flag("--not-adapter", o.not_adapter, "I2C: /dev/i2c-<bus> opens as an empty plain file, not an adapter; the kernel refuses its i2c-dev ioctls (ENOTTY)")->group(c);
  app.add_flag("--bus-error", o.bus_error, "I2C: the adapter fails every transfer with EIO, as one whose bus is held low")->group(c);
  // The range keeps out the 8-bit form of an address: 96 (0x60) passes, while 192 (0xC0), the same
  // address shifted left, is refused during parsing.
  app.add_option("--address", o.address, "I2C: the 7-bit bus address (decimal) a fresh chip answers at, stored in its configuration byte 16 (default 96)")->check(CLI::Range(1, 127))->group(c);
  app.add_option("--chip", o.more_chips, "I2C: BUS:ADDRESS, one more chip, fresh and forgotten at exit, on adapter BUS at the 7-bit ADDRESS (decimal); repeatable")->allow_extra_args(false)->group(c);
  app.add_option("--plain-device", o.plain_devices, "I2C: BUS:ADDRESS, a device that is not the chip (256 registers that store what is written; register n holds n) on adapter BUS at ADDRESS; repeatable")->allow_extra_args(false)->group(c);
  app.add_option("--empty-bus", o.empty_buses, "I2C: one more adapter, with nothing on it; repeatable")->allow_extra_args(false)->group(c);
  app.add_option("--refused-bus", o.refused_buses, "I2C: an adapter whose node exists but refuses to open (EACCES), as for a user outside the node's group; repeatable")->allow_extra_args(false)->group(c);
  app.add_flag("--check-wake-baud", o.check_wake_baud, "SWI: ignore a wake byte unless the line is at 115200 baud when the simulator reads it (timing-sensitive on a loaded machine)")->group(c);

  // Everything in this group reaches the chip through build_faults.
  auto* f = "Faults (for this run)";
  app.add_flag("--silent", o.silent, "The chip never answers at all: no acknowledge on I2C, no reply on SWI (the line still echoes)")->group(f);
  app.add_option("--drop", o.drop, "The next N commands are taken but never answered")->group(f);
  app.add_option("--corrupt-crc", o.corrupt_crc, "The next N replies carry a wrong CRC")->group(f);
  app.add_option("--status", o.statuses, "NAME=STATUS: answer every command NAME (or opcode) with this status byte and do nothing, e.g. lock=0x0F; repeatable")->allow_extra_args(false)->group(f);
  app.add_option("--truncate", o.truncate, "The next N replies lose their second half (the count byte still claims the full length)")->group(f);
  app.add_option("--bad-count", o.bad_count, "The next N replies carry the count byte of --bad-count-value")->group(f);
  // Limited to 0 and 1 here, so the cast to one byte in build_faults loses nothing.
  app.add_option("--bad-count-value", o.bad_count_value, "Count byte for --bad-count: 0 or 1")->check(CLI::Range(0, 1))->capture_default_str()->group(f);
  // Of the two possible values y and p - y, the larger one marks the non-compactable key. With a
  // toy p of 23, y = 20 qualifies because 20 > 3, and its partner 3 does not.
  app.add_option("--noncompact", o.noncompact, "The first K keys made by GenKey are the non-compactable one of their pair (y > p - y)")->group(f);
  app.add_option("--die-after", o.die_after, "The chip answers M commands, then falls silent for good")->group(f);
  app.add_option("--lose-reply", o.lose_reply, "NAME[:K]: the K-th command NAME (default the first) runs as usual, but its reply is lost, e.g. lock:2")->group(f);
  app.add_option("--corrupt-reply", o.corrupt_reply, "NAME[:K]: the K-th command NAME (default the first) runs as usual, but its reply carries a wrong CRC")->group(f);
  // Occurrences count from 1, so zero is refused here, as reply_fault refuses it for NAME:0.
  app.add_option("--unstored-write", o.unstored_write, "The K-th Write to the configuration zone (1 = the first) is acknowledged but not stored")->check(CLI::PositiveNumber)->group(f);
  // Block 2, word 5 is word 2 * 8 + 5 = 21, which covers configuration bytes 84-87. The range 0-31
  // spans all 128 bytes of the zone.
  app.add_option("--change-word-before-lock", o.change_word_before_lock, "The next Lock of the configuration zone finds this configuration word (0-31: block * 8 + word) changed, its first byte inverted, as if the cell lost its value after the host read the zone back; a Lock with the zone's CRC is then refused (0x0F)")->check(CLI::Range(0, 31))->group(f);

  // The statuses in this group stay text so that they can be written in hex or decimal;
  // build_settings converts them and rejects what does not fit a byte.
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

// Starts from the default settings and applies the options over them. Throws Fail on the first bad
// value, so a caller never receives half-built settings.
Settings build_settings(const Options& o) {
  Settings s;
  // The preset has to come before the loop, because it replaces all the times and would wipe out
  // anything --time had set.
  if (o.slow) s.times = ExecTimes::slow();
  for (const auto& t : o.times) {
    const auto eq = t.find('=');
    if (eq == std::string::npos) throw Fail{"--time wants NAME=TIME: " + t};
    const auto name = t.substr(0, eq);
    // "genkey=653ms" is split into the name "genkey" and 653000 microseconds.
    const auto us = parse_micros(t.substr(eq + 1));
    if (!us) throw Fail{"--time wants NAME=TIME, TIME in microseconds or ending in us, ms or s: " + t};
    // Each name leads to its field inside the local `s`, so the assignment after the lookup
    // changes the settings directly. When a name is repeated, the last value stands.
    const std::map<std::string, Micros*> fields = {
        {"info", &s.times.info},     {"read", &s.times.read},   {"write", &s.times.write},
        {"lock", &s.times.lock},     {"random", &s.times.random}, {"nonce", &s.times.nonce},
        {"genkey", &s.times.genkey}, {"sign", &s.times.sign},   {"ecdh", &s.times.ecdh},
        {"update_extra", &s.times.update_extra},                {"verify", &s.times.verify}};
    auto it = fields.find(name);
    if (it == fields.end()) throw Fail{"--time: unknown command: " + t};
    *it->second = *us;
  }
  // The wake byte cannot be timed exactly through a pseudo-terminal, so an enforced hold-off could
  // refuse a host that waited long enough.
  s.wake_holdoff = o.link == "swi" ? Micros(0) : Micros(o.wake_holdoff_us);
  s.watchdog = std::chrono::milliseconds(o.watchdog_ms);
  // --info-revision takes precedence for the Info answer. Only the chosen text is parsed here, so
  // a malformed --revision goes unreported when both are given.
  const bool own_info = !o.info_revision.empty();
  auto rev = parse_hex(own_info ? o.info_revision : o.revision);
  // The size check also bounds the copy below to four bytes; parse_hex by itself would accept any
  // even number of digits.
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
  // This flag lifts a rule while the setting states it, hence the negation. The same goes for the
  // GenKey and parse-error lines; --update-extra-needs-config-lock adds a rule and is passed on as
  // it is.
  in.sign_needs_data_lock = !o.sign_without_data_lock;
  in.genkey_public_needs_pub_info = !o.genkey_public_without_pub_info;
  in.update_extra_needs_config_lock = o.update_extra_needs_config_lock;
  in.parse_error_at_once = !o.parse_error_after_exec_time;
  in.verify_without_message = status_option("--verify-no-message-status", o.verify_no_message_status);
  in.verify_bad_point = status_option("--verify-bad-point-status", o.verify_bad_point_status);
  return s;
}

// Mostly copies counters across; the parts that need care are the NAME=STATUS pairs and the single
// reply fault. Throws Fail on malformed text, as build_settings does.
Faults build_faults(const Options& o) {
  Faults f;
  f.silent = o.silent;
  f.drop_next = o.drop;
  f.corrupt_crc_next = o.corrupt_crc;
  for (const auto& s : o.statuses) {
    const auto eq = s.find('=');
    // Without a '=' both halves become nullopt, so one check covers a missing sign, an unknown
    // name and a bad status. Skipping the parse matters, since npos + 1 wraps to 0 and the whole
    // text would be read as the status.
    const auto op = eq == std::string::npos ? std::nullopt : parse_opcode(s.substr(0, eq));
    const auto st = eq == std::string::npos ? std::nullopt : parse_byte(s.substr(eq + 1));
    if (!op || !st) throw Fail{"--status wants NAME=STATUS, e.g. lock=0x0F: " + s};
    // "lock=0x0F" stores 15 under the Lock opcode; a later entry for the same opcode replaces the
    // earlier one.
    f.status_for_opcode[*op] = *st;
  }
  f.truncate_next = o.truncate;
  f.bad_count_next = o.bad_count;
  f.bad_count_value = static_cast<std::uint8_t>(o.bad_count_value);
  f.noncompact_genkeys = o.noncompact;
  f.die_after = o.die_after;
  // Faults holds just one reply fault, so with both options given the second would silently
  // overwrite the first.
  if (!o.lose_reply.empty() && !o.corrupt_reply.empty()) {
    throw Fail{"--lose-reply and --corrupt-reply pick one reply each; give only one of them"};
  }
  if (!o.lose_reply.empty()) f.reply_fault = reply_fault("--lose-reply", o.lose_reply, false);
  if (!o.corrupt_reply.empty()) f.reply_fault = reply_fault("--corrupt-reply", o.corrupt_reply, true);
  f.unstored_config_write = o.unstored_write;
  f.changed_word_before_config_lock = o.change_word_before_lock;
  return f;
}

}  // namespace tarnwick_sim
