#!/usr/bin/env bash
# Checks tarnwick's shell completion against the executable's own help: at the command's place it
# offers every subcommand, at an option's place every global option, after each subcommand that
# subcommand's options; a global option's value is skipped, and --error-format offers its formats.
# With zsh installed, the zsh script must load and define its function. Then complete_in_shell.py
# types command lines into a real interactive bash (and zsh) and checks what Tab does there.
#
#   check_completion.sh BASH_SCRIPT ZSH_SCRIPT TARNWICK [ARG...]
#
# TARNWICK [ARG...] runs the executable (for example: qemu-aarch64-static ./tarnwick-aarch64).
# Prints what differs and exits 1 on the first mismatch; exits 0 when all agree.
set -uo pipefail
bash_script=$1 zsh_script=$2
shift 2
tarnwick=("$@")

fail() {
  printf '%s\n' "$@"
  exit 1
}

# offered WORD...: what completing the last word of "tarnwick WORD..." offers, one per line, sorted.
offered() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    COMP_WORDS=(tarnwick "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _tarnwick tarnwick "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_script" "$@" | LC_ALL=C sort -u
}

# The names in the help's section TITLE: subcommand names, or every option name ("-h", "--help").
help_section() { # TITLE HELP
  awk -v title="$1:" '$0 == title {on = 1; next} on && /^$/ {on = 0} on && /^  [^ ]/ {print $1}' <<<"$2" |
    sed 's/[<=].*//' | tr ',' '\n' | grep -v '^$' | LC_ALL=C sort -u
}

same() { # WHAT EXPECTED ACTUAL
  [ "$2" == "$3" ] || fail "$1: completion and help differ" "--- help" "$2" "--- completion" "$3"
}

[ -r "$bash_script" ] || fail "no bash completion script at $bash_script"
help=$("${tarnwick[@]}" --help) || fail "tarnwick --help failed"
commands=$(help_section Subcommands "$help")
options=$(help_section Options "$help")
[ -n "$commands" ] && [ -n "$options" ] || fail "no subcommands or options in --help" "$help"

same "subcommands" "$commands" "$(offered "")"
same "global options" "$options" "$(offered -)"
same "global long options" "$(grep -- '^--' <<<"$options")" "$(offered --)"
same "subcommands after a global option and its value" "$commands" "$(offered --device /k "")"
same "--error-format values" $'json\ntext' "$(offered --error-format "")"
same "help topics" "$commands" "$(offered help "")"
for command in $commands; do
  [ "$command" = help ] && continue
  sub_help=$("${tarnwick[@]}" "$command" --help) || fail "tarnwick $command --help failed"
  same "options of $command" "$(help_section Options "$sub_help")" "$(offered "$command" -)"
done

if command -v zsh >/dev/null; then
  [ -r "$zsh_script" ] || fail "no zsh completion script at $zsh_script"
  zsh -n "$zsh_script" || fail "zsh: $zsh_script does not parse"
  # Loaded as compinit loads it: the file defines _tarnwick and calls it; outside completion
  # the call fails harmlessly, but the definition must stand.
  zsh -f -c 'autoload -Uz compinit && compinit -u -D && source "$1" >/dev/null 2>&1; (( $+functions[_tarnwick] ))' \
    zsh "$zsh_script" || fail "zsh: loading $zsh_script defines no _tarnwick"
fi
echo "completion offers every subcommand and option of --help"
python3 "$(dirname "$0")/complete_in_shell.py" "$bash_script" "$zsh_script" ||
  fail "completion in an interactive shell differs"
