#include "tarnwick/cli.hpp"

#include <CLI/CLI.hpp>
#include <optional>
#include <secure_element/traced_system.hpp>
#include <sstream>
#include <trace/trace.hpp>
#include <utility>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/completion.hpp"
#include "tarnwick/device/device.hpp"
#include "tarnwick/error_json.hpp"
#include "tarnwick/standard_streams.hpp"

namespace tarnwick {

namespace {

// TARNWICK_VERSION is the project version in the top-level CMakeLists.txt.
constexpr const char* version_line = "tarnwick " TARNWICK_VERSION;
constexpr const char* default_device = "ecc://i2c-1";

// The program's own help, also after a subcommand was chosen (App::help would show that one's).
std::string top_level_help(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// Sends the trace to the error stream for one run, stamped with the time of the system the run
// reaches the device through; the trace is off again afterwards.
class TraceTo {
 public:
  TraceTo(bool on, std::ostream& err, std::shared_ptr<secure_element::System> system) {
    if (!on) return;
    trace::set_sink([&err](std::string_view line) { err << line << std::flush; },
                    [system = std::move(system)] { return system->now(); });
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

// How a failure reaches standard error: the text report for people, or one JSON line with the
// error's kind for station scripts (--error-format json).
enum class ErrorFormat { Text, Json };

// The form asked for, read from what the parser took in even when parsing failed further on.
ErrorFormat error_format_of(const CLI::Option& option) {
  const auto& given = option.results();
  return !given.empty() && given.back() == "json" ? ErrorFormat::Json : ErrorFormat::Text;
}

// Writes a failure that the text form shows as `text` (complete, with its line breaks): in the
// JSON form `error` takes its place. The JSON line is the last thing written, after any trace.
int refuse(ErrorFormat format, std::ostream& err, std::string_view text, const Error& error) {
  if (format == ErrorFormat::Json) {
    err << error_json(error) << "\n";
  } else {
    err << text;
  }
  err.flush();
  return 1;
}

// A parser refusal as the text form writes it ("error: <message>" and perhaps a usage hint) is
// a usage error with that first line's message.
Error usage_error(std::string_view refusal) {
  std::string_view line = refusal.substr(0, refusal.find('\n'));
  if (line.starts_with("error: ")) line.remove_prefix(7);
  return Error(Error::Kind::Usage, std::string(line));
}

// The exit status of a command's result; an error's report goes to `err`.
int exit_status(const Result<void>& result, ErrorFormat format, std::ostream& err) {
  if (!result) {
    return refuse(format, err, "Error: " + result.error().report() + "\n", result.error());
  }
  return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::shared_ptr<secure_element::System>& system) {
  CLI::App app{"Tarnwick ", "tarnwick"};
  app.set_help_flag("-h,--help", "Prints help information");
  app.set_version_flag("-V,--version", version_line, "Prints version information");
  app.require_subcommand(0, 1);

  std::string device_text = default_device;
  app.add_option("--device", device_text, "The security device to use")
      ->type_name("<device>")
      ->default_str(default_device)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  std::string error_format = "text";
  const CLI::Option* error_format_option =
      app.add_option("--error-format", error_format,
                     "How a failure is reported on standard error: text, or json for scripts")
          ->type_name("<format>")
          ->check(CLI::IsMember({"text", "json"}))
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  bool verbose = false;
  app.add_flag("--verbose", verbose,
               "Writes a trace of every device operation to standard error (see the man page)");

  cmd::Parser parser(app, version_line);
  std::vector<cmd::Subcommand> subcommands;
  for (const auto add : cmd::commands()) subcommands.push_back(add(parser));
  CLI::App* help =
      app.add_subcommand("help", "Prints this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("subcommand", help_topics, "The subcommand whose help message to display");
  // Set after the subcommands are made: a subcommand takes the footer its parent has by then.
  app.footer(
      "Shell completion: tarnwick --completion bash (or zsh) prints the script that the package "
      "installs; source it, or put it where the shell looks for completions.");

  // Not one of the options (the help's footer names it): the build asks for the completion
  // scripts that the packages install, made from the parser as defined above.
  if (args.size() == 2 && args[0] == "--completion") {
    const auto script = completion_script(app, args[1]);
    if (!script) {
      err << "error: no completion for shell '" << args[1] << "' (bash, zsh)\n";
      return 1;
    }
    out << *script;
    out.flush();
    return out ? 0 : 1;
  }

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const ErrorFormat format = error_format_of(*error_format_option);
    if (e.get_exit_code() == 0 || format == ErrorFormat::Text) {
      const int status = app.exit(e, out, err);
      if (status == 0) {
        out.flush();
        return out ? 0 : 1;
      }
      return 1;
    }
    return refuse(format, err, "", Error(Error::Kind::Usage, e.what()));
  }
  const ErrorFormat format = error_format_of(*error_format_option);

  if (help->parsed()) {
    const CLI::App* topic = &app;
    for (const auto& name : help_topics) {
      const CLI::App* next = nullptr;
      try {
        next = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr || next == help) {
        const std::string message = "The subcommand '" + name + "' wasn't recognized";
        return refuse(format, err, "error: " + message + "\n", Error(Error::Kind::Usage, message));
      }
      topic = next;
    }
    out << (topic == &app ? top_level_help(app) : topic->help(app.get_name()));
    out.flush();
    return out ? 0 : 1;
  }

  const auto chosen = app.get_subcommands();
  if (chosen.empty()) {
    return refuse(format, err, top_level_help(app),
                  Error(Error::Kind::Usage, "A subcommand is required"));
  }
  const CLI::App* sub = chosen.front();
  const cmd::Subcommand* command = nullptr;
  for (const auto& s : subcommands) {
    if (s.app == sub) command = &s;
  }
  if (command == nullptr) std::abort();
  std::ostringstream refusal;
  const auto run = command->finish(cmd::Parsed{app, args, out, refusal});
  if (!run) return refuse(format, err, refusal.str(), usage_error(refusal.str()));

  const TraceTo trace_to(verbose, err, system);
  if (trace::on()) {
    trace::line("tarnwick", "{}: device {}, command {}", version_line, device_text,
                sub->get_name());
  }
  const auto chosen_system = verbose ? secure_element::traced(system) : system;
  if (const auto* alone = std::get_if<cmd::RunWithoutDevice>(&*run))
    return exit_status((*alone)(chosen_system), format, err);
  // For a chip this opens it, once per run.
  auto device = Device::from_str(device_text, chosen_system);
  if (!device) {
    return refuse(format, err,
                  "error: Invalid value for '--device <device>': " +
                      (verbose ? device.error().report() : device.error().message()) + "\n",
                  device.error());
  }

  // A command that changes the device prints what it made (a new key) on standard output: with
  // nowhere to print it, it changes nothing.
  device->set_before_change(check_standard_output);
  const auto result = std::get<cmd::Run>(*run)(*device);
  keep_until_exit(std::move(*device));
  return exit_status(result, format, err);
}

}  // namespace tarnwick
