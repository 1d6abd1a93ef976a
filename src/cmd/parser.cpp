/*
 * Adds subcommands with the same help and version flags, and keeps their long descriptions in a
 * formatter that falls back to CLI11's own text where none was given.
 */
#include <CLI/CLI.hpp>
#include <map>
#include <string>

#include "tarnwick/cmd/command.hpp"

namespace tarnwick::cmd {

// Shows a subcommand's long description in its own help, the short one in lists.
class Parser::Formatter : public CLI::Formatter {
 public:
  // Keyed by address; the parent app owns its subcommands, so the pointers stay valid while it
  // lives.
  std::map<const CLI::App*, std::string> long_descriptions;

  std::string make_description(const CLI::App* app) const override {
    const auto it = long_descriptions.find(app);
    if (it != long_descriptions.end()) return it->second + "\n";
    return CLI::Formatter::make_description(app);
  }
};

Parser::Parser(CLI::App& app, std::string version_line)
    : app_(app), version_line_(std::move(version_line)), formatter_(std::make_shared<Formatter>()) {
  // Set before any subcommand is added here, because a CLI11 subcommand takes over its parent's
  // formatter when it is created.
  app_.formatter(formatter_);
}

CLI::App* Parser::add_subcommand(const std::string& name, const std::string& description,
                                 const std::string& long_description) {
  CLI::App* sub = app_.add_subcommand(name, description);
  sub->set_help_flag("-h,--help", "Prints help information");
  sub->set_version_flag("-V,--version", version_line_, "Prints version information");
  if (!long_description.empty()) formatter_->long_descriptions[sub] = long_description;
  return sub;
}

}  // namespace tarnwick::cmd
