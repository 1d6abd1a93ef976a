// tarnwick-sim: a simulated ECC608 for people and scripts. It serves the chip over a single-wire
// pseudo-terminal, or runs a command that sees the chip on an I2C adapter, keeping the chip's
// EEPROM in a state file between runs.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "options.hpp"
#include "run.hpp"

namespace {

using namespace tarnwick_sim;

// Parses the command line into one Options object that the three subcommands share, then passes it
// to serve, run_swi or run_i2c, whose return value becomes the exit status. A Fail thrown on the
// way unwinds to main, which prints its message and returns 125 instead. A refusal by the parser
// returns earlier, with the status CLI11 gives it. A command may itself exit with 125, so only the
// message on standard error tells the two cases apart.
constexpr int sim_failure = 125;  // the simulator itself failed (not the command it ran)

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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "A simulated ECC608 secure element for tarnwick. It keeps the chip's EEPROM in a state file "
      "(--state) so that consecutive runs see the same chip, and reaches it over the single-wire "
      "link (a pseudo-terminal) or an emulated Linux i2c-dev adapter.",
      "tarnwick-sim"};
  // Exactly one subcommand: none or two are refused while parsing, so past the serve branch below
  // it can only be run or shell.
  app.require_subcommand(1);
  // Set before the subcommands are added, because each takes over the footer its parent has at
  // that moment; set later, it would show only in the top-level help.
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

  // The parser writes through references into this object, so it has to outlive the parse.
  Options o;
  auto* serve_cmd = app.add_subcommand(
      "serve",
      "Serve a chip on the single-wire link until SIGINT/SIGTERM: creates the pseudo-terminal and "
      "its /dev/ttySIM<pid> link, prints the --device URL for tarnwick on standard output, and "
      "removes the link on exit (and, at start, any ttySIM<pid> link whose simulator was killed). A pseudo-terminal always keeps 8 data bits; tarnwick accepts that, "
      "while a host that insists on 7 data bits must run under 'run --link swi' or 'shell --link "
      "swi', which hold the setting for it");
  // Without --link here, o.link still holds its default "i2c" after parsing.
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
  // The "--" keeps the command's own flags from being read as the simulator's: "run --silent --
  // tarnwick info" gives {"tarnwick", "info"}.
  run_cmd->add_option("command", o.command, "The command, after --")->required();

  auto* shell_cmd = app.add_subcommand(
      "shell", "Start $SHELL (or /bin/sh) whose processes all see the chip, as with run; "
               "TARNWICK_DEVICE holds the device URL");
  add_chip_options(*shell_cmd, o, true);

  // On a parse error, and also for --help, this macro returns from main, so nothing below runs.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*serve_cmd) {
      // Session gives a fresh chip an I2C or single-wire EEPROM according to this field, so it
      // must be set before serve is called.
      o.link = "swi";
      return serve(o);
    }
    std::vector<std::string> command = o.command;
    if (*shell_cmd) {
      const char* shell = std::getenv("SHELL");
      // An empty SHELL counts as unset. The shell is started without arguments.
      command = {shell != nullptr && *shell != '\0' ? shell : "/bin/sh"};
    }
    // The command gets the terminal's interrupt; we outlive it to clean up. A handler (not
    // SIG_IGN) so that the command starts with the default action again.
    struct sigaction quiet {};
    // exec resets a caught signal to its default but leaves an ignored one ignored. The zeroed
    // flags omit SA_RESTART, so an interrupt can end a blocking system call here with EINTR.
    quiet.sa_handler = [](int) {};
    ::sigaction(SIGINT, &quiet, nullptr);
    return o.link == "swi" ? run_swi(o, command) : run_i2c(o, command);
  } catch (const Fail& f) {
    // By now unwinding has destroyed the run's objects, so its device root directory is removed
    // and its state lock released before the message appears.
    std::cerr << "tarnwick-sim: error: " << f.message << "\n";
    return sim_failure;
  }
}
