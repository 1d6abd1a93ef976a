#pragma once

// tarnwick-sim's command line: the options its subcommands share, and the chip they describe.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ecc608_sim/chip.hpp"

namespace tarnwick_sim {

// The simulator itself cannot go on (a bad option value, a file it cannot use): the message is
// reported and the run ends with the simulator's own exit status.
struct Fail {
  std::string message;
};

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

// Adds the chip's options to a subcommand; --link only `with_link`.
void add_chip_options(CLI::App& app, Options& o, bool with_link);

// The chip's timing, revision and inferred behaviour as the options give them; Fail for a value
// that the parser could not check.
ecc608_sim::Settings build_settings(const Options& o);
// The faults of this run; Fail for a value that the parser could not check.
ecc608_sim::Faults build_faults(const Options& o);

// Bytes written as hex digits, blanks and colons between them allowed; nothing for any other text.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string text);

}  // namespace tarnwick_sim
