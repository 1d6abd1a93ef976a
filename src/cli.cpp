#include "tarnwick/cli.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <secure_element/traced_system.hpp>
#include <trace/trace.hpp>
#include <variant>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/device/device.hpp"
#include "tarnwick/device/uri.hpp"

namespace tarnwick {

namespace {

constexpr const char* version_line = "tarnwick 0.2.0";
constexpr const char* default_device = "ecc://i2c-1";

// Shows a subcommand's long description in its own help, the short one in lists.
class Formatter : public CLI::Formatter {
 public:
  std::map<const CLI::App*, std::string> long_descriptions;

  std::string make_description(const CLI::App* app) const override {
    const auto it = long_descriptions.find(app);
    if (it != long_descriptions.end()) return it->second + "\n";
    return CLI::Formatter::make_description(app);
  }
};

// The program's own help, also after a subcommand was chosen (App::help would show that one's).
std::string top_level_help(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// Sends the trace to the error stream for one run; the trace is off again afterwards.
class TraceTo {
 public:
  TraceTo(bool on, std::ostream& err) {
    if (on) trace::set_sink([&err](std::string_view line) { err << line << std::flush; });
  }
  TraceTo(const TraceTo&) = delete;
  TraceTo& operator=(const TraceTo&) = delete;
  ~TraceTo() { trace::set_sink({}); }
};

// The chip stays open until the process ends: its descriptor is left to the exit, after the
// trace has ended, so that a closing never shows in it and the node is never reopened.
void keep_until_exit(Device device) {
  static std::optional<Device> kept;
  kept = std::move(device);
}

using Command = std::variant<cmd::info::Cmd, cmd::key::Cmd, cmd::provision::Cmd, cmd::config::Cmd,
                             cmd::test::Cmd, cmd::bench::Cmd>;

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            std::shared_ptr<secure_element::System> system) {
  CLI::App app{"Tarnwick ", "tarnwick"};
  auto formatter = std::make_shared<Formatter>();
  app.formatter(formatter);
  app.set_help_flag("-h,--help", "Prints help information");
  app.set_version_flag("-V,--version", version_line, "Prints version information");
  app.require_subcommand(0, 1);

  std::string device_text = default_device;
  app.add_option("--device", device_text, "The security device to use")
      ->type_name("<device>")
      ->default_str(default_device)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  bool verbose = false;
  app.add_flag("--verbose", verbose,
               "Writes a trace of every device operation to standard error (see the man page)");

  const auto add = [&](const std::string& name, const std::string& description) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->set_help_flag("-h,--help", "Prints help information");
    sub->set_version_flag("-V,--version", version_line, "Prints version information");
    return sub;
  };
  CLI::App* info = add("info", "Get ecc chip information");
  CLI::App* key = add("key", "Prints public key information for a given slot");
  bool generate = false;
  key->add_flag("--generate", generate,
                "Generate a new private key in the slot. WARNING: This will overwrite the existing "
                "key in the slot")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  formatter->long_descriptions[key] =
      "Prints public key information for a given slot.\n\nWARNING: Using the generate option will "
      "generate a new keypair in the given slot.";
  CLI::App* provision = add(
      "provision",
      "Configures the ECC for gateway/miner use. This includes configuring slot and key configs "
      "for \xE2\x80\xA0he given slot, locking the data and config zone and generating an ecc "
      "compact key in the configured slot");
  CLI::App* config = add("config", "Gets the zone, slot or key config for a given ecc slot");
  CLI::App* test = add("test", "Read the slot configuration for a given slot");
  CLI::App* bench = add("bench", "Run a benchmark test");
  std::string iterations_text = "100";
  bench->add_option("-i,--iterations", iterations_text, "Number of iterations to use for test")
      ->type_name("<iterations>")
      ->default_str("100")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  formatter->long_descriptions[bench] =
      "Run a benchmark test.\n\nThis reports number of signing operations per second a security "
      "part can handle";
  CLI::App* help =
      app.add_subcommand("help", "Prints this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("subcommand", help_topics, "The subcommand whose help message to display");

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, out, err);
    if (status == 0) {
      out.flush();
      return out ? 0 : 1;
    }
    return 1;
  }

  if (help->parsed()) {
    const CLI::App* topic = &app;
    for (const auto& name : help_topics) {
      const CLI::App* next = nullptr;
      try {
        next = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr || next == help) {
        err << "error: The subcommand '" << name << "' wasn't recognized\n";
        return 1;
      }
      topic = next;
    }
    out << (topic == &app ? top_level_help(app) : topic->help(app.get_name()));
    out.flush();
    return out ? 0 : 1;
  }

  const auto chosen = app.get_subcommands();
  if (chosen.empty()) {
    err << top_level_help(app);
    return 1;
  }
  const CLI::App* sub = chosen.front();

  // The parser lets a flag take a value ("--generate=yes", "--generate=true"); --generate takes
  // none, so that no script comes to depend on a value that means nothing.
  if (sub == key) {
    for (const auto& arg : args) {
      if (arg.starts_with("--generate=")) {
        app.exit(CLI::ArgumentMismatch::FlagOverride("--generate"), out, err);
        return 1;
      }
    }
  }

  std::uint32_t iterations = 100;
  if (sub == bench) {
    const auto parsed = parse_unsigned(iterations_text, 0xFFFFFFFFu);
    if (!parsed) {
      // A number's error has no causes: the line is its whole report, with --verbose as well.
      err << "error: Invalid value for '--iterations <iterations>': " << describe(parsed.error())
          << "\n";
      return 1;
    }
    iterations = static_cast<std::uint32_t>(*parsed);
  }

  const TraceTo trace_to(verbose, err);
  if (trace::on()) {
    trace::line("tarnwick", "{}: device {}, command {}", version_line, device_text,
                sub->get_name());
  }
  // For a chip this opens it, once per run.
  auto device = Device::from_str(device_text, verbose ? secure_element::traced(system) : system);
  if (!device) {
    err << "error: Invalid value for '--device <device>': "
        << (verbose ? device.error().report() : device.error().message()) << "\n";
    return 1;
  }

  Command command;
  if (sub == info)
    command = cmd::info::Cmd{};
  else if (sub == key)
    command = cmd::key::Cmd{generate};
  else if (sub == provision)
    command = cmd::provision::Cmd{};
  else if (sub == config)
    command = cmd::config::Cmd{};
  else if (sub == test)
    command = cmd::test::Cmd{};
  else if (sub == bench)
    command = cmd::bench::Cmd{iterations};
  else
    std::abort();

  const auto result = std::visit([&](const auto& c) { return c.run(*device); }, command);
  keep_until_exit(std::move(*device));
  if (!result) {
    err << "Error: " << result.error().report() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace tarnwick
