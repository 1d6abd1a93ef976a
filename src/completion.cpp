#include "tarnwick/completion.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <vector>

namespace tarnwick {

namespace {

// What completion needs of one option.
struct OptionWords {
  std::vector<std::string> names;  // "-i", "--iterations"
  std::string help;
  bool takes_value = false;
  std::vector<std::string> choices;  // empty: any value, completed as a file name
};

struct CommandWords {
  std::string name;
  std::string help;
  std::vector<OptionWords> options;
};

// The fixed set of an option checked by CLI::IsMember, which describes itself as "{a,b}".
std::vector<std::string> choices_of(CLI::Option& option) {
  std::vector<std::string> out;
  CLI::Validator* validator = nullptr;
  try {
    validator = option.get_validator();
  } catch (const CLI::OptionNotFound&) {
    return out;
  }
  if (validator == nullptr) return out;
  const std::string set = validator->get_description();
  if (set.size() < 2 || set.front() != '{' || set.back() != '}') return out;
  std::string word;
  for (const char c : set.substr(1, set.size() - 2)) {
    if (c == ',') {
      out.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  out.push_back(word);
  return out;
}

// The options the help shows: named ones in a visible group.
std::vector<OptionWords> options_of(CLI::App& app) {
  std::vector<OptionWords> out;
  for (CLI::Option* option : app.get_options([](CLI::Option*) { return true; })) {
    if (option->get_group().empty() || option->get_positional()) continue;
    OptionWords words;
    for (const auto& s : option->get_snames()) words.names.push_back("-" + s);
    for (const auto& l : option->get_lnames()) words.names.push_back("--" + l);
    words.help = option->get_description();
    words.takes_value = option->get_items_expected_min() > 0;  // a flag expects none
    if (words.takes_value) words.choices = choices_of(*option);
    out.push_back(std::move(words));
  }
  return out;
}

std::vector<CommandWords> commands_of(CLI::App& app) {
  std::vector<CommandWords> out;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    out.push_back({sub->get_name(), sub->get_description(), options_of(*sub)});
  }
  return out;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

std::vector<std::string> all_names(const std::vector<OptionWords>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.insert(out.end(), o.names.begin(), o.names.end());
  return out;
}

// The case arms that complete an option's value: its choices, else a file name.
std::string bash_value_arms(const std::vector<OptionWords>& options, std::string_view indent) {
  std::string out;
  for (const auto& o : options) {
    if (!o.takes_value) continue;
    out += fmt::format("{}{})\n", indent, joined(o.names, "|"));
    if (o.choices.empty()) {
      out += fmt::format("{}  COMPREPLY=($(compgen -f -- \"$cur\"))\n", indent);
    } else {
      out += fmt::format("{}  COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n", indent,
                         joined(o.choices));
    }
    out += fmt::format("{}  return ;;\n", indent);
  }
  return out;
}

std::string bash_script(const std::vector<OptionWords>& globals,
                        const std::vector<CommandWords>& commands) {
  std::vector<std::string> command_names;
  for (const auto& c : commands) command_names.push_back(c.name);
  std::vector<std::string> global_value_names;
  for (const auto& o : globals) {
    if (o.takes_value) global_value_names.insert(global_value_names.end(), o.names.begin(), o.names.end());
  }

  std::string out =
      "# bash completion for tarnwick; made by the build from the program's own command table.\n"
      "_tarnwick() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local command='' i\n"
      "  # The command is the first word that is neither an option nor a global option's value.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n";
  if (!global_value_names.empty()) {
    out += fmt::format("      {}) ((i++)) ;;\n", joined(global_value_names, "|"));
  }
  out +=
      "      -*) ;;\n"
      "      *) command=${COMP_WORDS[i]}; break ;;\n"
      "    esac\n"
      "  done\n"
      "  if [[ -z $command ]]; then\n"
      "    case $prev in\n";
  out += bash_value_arms(globals, "      ");
  out += "    esac\n";
  out += fmt::format(
      "    if [[ $cur == -* ]]; then\n"
      "      COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n"
      "    else\n"
      "      COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n"
      "    fi\n"
      "    return\n"
      "  fi\n"
      "  case $command in\n",
      joined(all_names(globals)), joined(command_names));
  for (const auto& c : commands) {
    out += fmt::format("    {})\n", c.name);
    std::string arms = bash_value_arms(c.options, "        ");
    if (!arms.empty()) out += "      case $prev in\n" + arms + "      esac\n";
    // The help command takes the names of the commands it explains.
    const std::string words =
        c.name == "help" ? joined(command_names) : joined(all_names(c.options));
    out += fmt::format("      COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", words);
  }
  out +=
      "  esac\n"
      "}\n"
      "complete -F _tarnwick tarnwick\n";
  return out;
}

// Text inside a single-quoted zsh word, as _arguments and _describe read it.
std::string zsh_quoted(std::string_view text, bool escape_colon) {
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || (escape_colon && c == ':')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// One _arguments spec per option: "(-i --iterations)"{-i,--iterations}"[help]:value:action".
std::string zsh_option_specs(const std::vector<OptionWords>& options, std::string_view indent) {
  std::string out;
  for (const auto& o : options) {
    std::string value;
    if (o.takes_value) {
      value = o.choices.empty() ? ":value:_files" : fmt::format(":value:({})", joined(o.choices));
    }
    const std::string help = zsh_quoted(o.help, false);
    if (o.names.size() == 1) {
      out += fmt::format("{}'{}[{}]{}' \\\n", indent, o.names.front(), help, value);
    } else {
      out += fmt::format("{}'({})'{{{}}}'[{}]{}' \\\n", indent, joined(o.names),
                         joined(o.names, ","), help, value);
    }
  }
  return out;
}

std::string zsh_script(const std::vector<OptionWords>& globals,
                       const std::vector<CommandWords>& commands) {
  std::string out =
      "#compdef tarnwick\n"
      "# zsh completion for tarnwick; made by the build from the program's own command table.\n"
      "_tarnwick() {\n"
      "  local curcontext=$curcontext state line\n"
      "  local -a commands=(\n";
  for (const auto& c : commands) {
    out += fmt::format("    '{}:{}'\n", c.name, zsh_quoted(c.help, true));
  }
  out += "  )\n  _arguments -C \\\n";
  out += zsh_option_specs(globals, "    ");
  out +=
      "    '1:command:->command' \\\n"
      "    '*::argument:->argument'\n"
      "  case $state in\n"
      "    command) _describe -t commands 'tarnwick command' commands ;;\n"
      "    argument)\n"
      "      case $line[1] in\n";
  for (const auto& c : commands) {
    out += fmt::format("        {})\n", c.name);
    if (c.name == "help") {
      out += "          _describe -t commands 'tarnwick command' commands ;;\n";
      continue;
    }
    if (c.options.empty()) {
      out += "          ;;\n";
      continue;
    }
    out += "          _arguments \\\n";
    std::string specs = zsh_option_specs(c.options, "            ");
    specs.resize(specs.size() - 3);  // the last spec ends the command
    out += specs + " ;;\n";
  }
  out +=
      "      esac ;;\n"
      "  esac\n"
      "}\n"
      "_tarnwick \"$@\"\n";
  return out;
}

}  // namespace

std::optional<std::string> completion_script(CLI::App& app, std::string_view shell) {
  const auto globals = options_of(app);
  const auto commands = commands_of(app);
  if (shell == "bash") return bash_script(globals, commands);
  if (shell == "zsh") return zsh_script(globals, commands);
  return std::nullopt;
}

}  // namespace tarnwick
