#include "tarnwick/completion.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <vector>

namespace tarnwick {

namespace {

// What an option's value is completed with.
enum class Value {
  None,     // a flag: the option takes no value
  Choices,  // one of a fixed set
  Path,     // a file name
  Text,     // anything else (hex, a number, a key string): nothing is offered
};

// What completion needs of one option.
struct OptionWords {
  std::vector<std::string> names;  // "-i", "--iterations"
  std::string help;
  Value value = Value::None;
  std::vector<std::string> choices;  // for Value::Choices
};

// Values that name a file or a node, by the type name the help shows for them.
bool names_a_path(const std::string& type_name) {
  return type_name == "<path>" || type_name == "<device>" || type_name == "<port>";
}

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
    if (option->get_items_expected_min() > 0) {  // a flag expects none
      words.choices = choices_of(*option);
      if (!words.choices.empty()) {
        words.value = Value::Choices;
      } else {
        words.value = names_a_path(option->get_type_name()) ? Value::Path : Value::Text;
      }
    }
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

// The case arms that complete an option's value: its choices, a file name, or nothing.
std::string bash_value_arms(const std::vector<OptionWords>& options, std::string_view indent) {
  std::string out;
  for (const auto& o : options) {
    if (o.value == Value::None) continue;
    out += fmt::format("{}{})\n", indent, joined(o.names, "|"));
    switch (o.value) {
      case Value::Choices:
        out += fmt::format("{}  COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n", indent,
                           joined(o.choices));
        break;
      case Value::Path:
        out += fmt::format("{}  _tarnwick_files\n", indent);
        break;
      case Value::None:
      case Value::Text:
        out += fmt::format("{}  COMPREPLY=()\n", indent);
        break;
    }
    out += fmt::format("{}  return ;;\n", indent);
  }
  return out;
}

// Bash hands a completion function the line split at every character of COMP_WORDBREAKS, which
// holds ':' and '=': "ecc://i2c-1" arrives as "ecc" ":" "//i2c-1", and "--error-format=json" as
// three words too. The script joins them again as the line has them (pieces with no blank
// between them are one word), so that it works with or without the bash-completion package, and
// hands readline only the part of each candidate after the last such character, the part
// readline replaces.
constexpr const char* bash_helpers = R"(# bash completion for tarnwick; made by the build from the program's own command table.

# Sets words and cword: COMP_WORDS joined again where the line has no blank between them.
_tarnwick_words() {
  local i pos=0 start w
  words=() cword=0
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    w=${COMP_WORDS[i]}
    start=$pos
    while [[ ${COMP_LINE:pos:1} == [[:space:]] ]]; do pos=$((pos + 1)); done
    if ((i > 0 && pos == start)); then
      words[${#words[@]} - 1]+=$w
    else
      words+=("$w")
    fi
    pos=$((pos + ${#w}))
    if ((i == COMP_CWORD)); then cword=$((${#words[@]} - 1)); fi
  done
}

# File names completing $cur, as file names (a directory gets its slash).
_tarnwick_files() {
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
}

# Each candidate completes the whole word $1; readline replaces only what follows the word's last
# COMP_WORDBREAKS character, so that much is taken off the front.
_tarnwick_trim() {
  local i prefix=''
  for ((i = ${#1}; i > 0; i--)); do
    if [[ $COMP_WORDBREAKS == *"${1:i-1:1}"* ]]; then
      prefix=${1:0:i}
      break
    fi
  done
  [[ -n $prefix ]] || return 0
  for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}; done
}

_tarnwick() {
  local -a words
  local cword
  _tarnwick_words
  local cur=${words[cword]} prev=${words[cword - 1]} inline=''
  # --option=value: the value is completed as after "--option".
  if [[ $cur == --*=* ]]; then
    inline=${cur%%=*}
    prev=$inline
    cur=${cur#*=}
  fi
  COMPREPLY=()
  _tarnwick_offer
  if [[ -n $inline ]]; then
    local i
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$inline=${COMPREPLY[i]}; done
  fi
  _tarnwick_trim "${words[cword]}"
}

)";

std::string bash_script(const std::vector<OptionWords>& globals,
                        const std::vector<CommandWords>& commands) {
  std::vector<std::string> command_names;
  command_names.reserve(commands.size());
  for (const auto& c : commands) command_names.push_back(c.name);
  std::vector<std::string> global_value_names;
  for (const auto& o : globals) {
    if (o.value != Value::None) {
      global_value_names.insert(global_value_names.end(), o.names.begin(), o.names.end());
    }
  }

  std::string out = bash_helpers;
  out +=
      "# Sets COMPREPLY for the word cur after prev (inline: cur followed \"prev=\" in one word).\n"
      "_tarnwick_offer() {\n"
      "  local command='' i\n"
      "  # The command is the first word that is neither an option nor a global option's value.\n"
      "  for ((i = 1; i < cword; i++)); do\n"
      "    case ${words[i]} in\n";
  if (!global_value_names.empty()) {
    out += fmt::format("      {}) ((i++)) ;;\n", joined(global_value_names, "|"));
  }
  out +=
      "      -*) ;;\n"
      "      *) command=${words[i]}; break ;;\n"
      "    esac\n"
      "  done\n"
      "  if [[ -z $command ]]; then\n"
      "    case $prev in\n";
  out += bash_value_arms(globals, "      ");
  out += "    esac\n";
  out += fmt::format(
      "    [[ -n $inline ]] && return  # \"--flag=\": no value to complete\n"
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
    out += "      [[ -n $inline ]] && return\n";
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

// One _arguments spec per option: "(-i --iterations)"{-i,--iterations=}"[help]:value:action".
// A long option that takes a value is named "--name=": its value may follow in the next word or
// after "=" in the same one. A value that is no file name and no choice gets an empty action: the
// value is asked for and nothing is offered.
std::string zsh_option_specs(const std::vector<OptionWords>& options, std::string_view indent) {
  std::string out;
  for (const auto& o : options) {
    std::string value;
    switch (o.value) {
      case Value::None:
        break;
      case Value::Choices:
        value = fmt::format(":value:({})", joined(o.choices));
        break;
      case Value::Path:
        value = ":value:_files";
        break;
      case Value::Text:
        value = ":value: ";
        break;
    }
    std::vector<std::string> spec_names;
    spec_names.reserve(o.names.size());
    for (const auto& name : o.names) {
      spec_names.push_back(o.value != Value::None && name.starts_with("--") ? name + "=" : name);
    }
    const std::string help = zsh_quoted(o.help, false);
    if (o.names.size() == 1) {
      out += fmt::format("{}'{}[{}]{}' \\\n", indent, spec_names.front(), help, value);
    } else {
      out += fmt::format("{}'({})'{{{}}}'[{}]{}' \\\n", indent, joined(o.names),
                         joined(spec_names, ","), help, value);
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
