#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <secure_element/system.hpp>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/device/device.hpp"
#include "tarnwick/error.hpp"

namespace CLI {
class App;
}

// What a subcommand and the command line agree on. A subcommand is one file: its options record
// `Cmd` with `run(const Device&)`, and `add`, which registers the subcommand and its options on the
// parser; the list in commands() (commands.hpp) names every subcommand once.
namespace tarnwick::cmd {

// A chosen subcommand with its options read, ready to run on the device.
using Run = std::function<Result<void>(const Device&)>;
// A chosen subcommand that needs no device (verify, detect): the command line neither checks nor
// opens --device for it, as for --help. It is given the operating system the program runs on
// (tracing with --verbose), for what it opens itself.
using RunWithoutDevice =
    std::function<Result<void>(const std::shared_ptr<secure_element::System>& system)>;

template <class Cmd>
Run run_of(Cmd cmd) {
  return [cmd = std::move(cmd)](const Device& device) { return cmd.run(device); };
}

// The command line once parsed, for the checks of a subcommand's options that the parser cannot
// make. Nothing of the device has been looked at yet.
struct Parsed {
  const CLI::App& app;                   // the program's parser; app.exit prints its own errors
  const std::vector<std::string>& args;  // as given, without the program name
  std::ostream& out;
  std::ostream& err;
};

// Called after parsing when its subcommand was chosen: the command to run, or nothing when the
// options were refused (the refusal is already on parsed.err; the program ends with status 1).
using Finish = std::function<std::optional<std::variant<Run, RunWithoutDevice>>(const Parsed&)>;

// The program's parser as subcommands register on it.
class Parser {
 public:
  // Installs the formatter that shows long descriptions on `app`.
  Parser(CLI::App& app, std::string version_line);

  // Adds a subcommand with the help and version flags every subcommand has. A long description,
  // when given, takes the short one's place in the subcommand's own help.
  CLI::App* add_subcommand(const std::string& name, const std::string& description,
                           const std::string& long_description = {});

 private:
  class Formatter;
  CLI::App& app_;
  std::string version_line_;
  std::shared_ptr<Formatter> formatter_;
};

// A subcommand as registered: where the parser keeps it, and what follows when it is chosen.
struct Subcommand {
  CLI::App* app;
  Finish finish;
};

// A subcommand's `add`; commands() (commands.hpp) lists every one.
using Register = Subcommand (*)(Parser& parser);

}  // namespace tarnwick::cmd
