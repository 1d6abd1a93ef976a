#!/usr/bin/env python3
"""Completes tarnwick command lines in a real interactive bash (and zsh, when installed) under a
pseudo-terminal, as a user at the keyboard does: each line is typed, then Tab, and the test reads
what the shell lists and what the line has become. Bash splits the line at the characters of
COMP_WORDBREAKS (":" and "=" among them) before the completion function sees it, so device URLs
and --option=value words reach the script in pieces; only a real shell shows whether the script
copes.

    complete_in_shell.py BASH_SCRIPT [ZSH_SCRIPT]

The bash lines run twice: in a bare bash, and with the bash-completion package loaded first when
it is installed. Prints every line that completes otherwise than expected; exit status 1 then.
"""
import os
import pty
import re
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import fcntl
import time

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
PROMPT = "tw-prompt> "
# Long enough to tell a shell that waits from one that hangs; a row normally takes milliseconds.
DEADLINE = 20.0

# (typed line, what Tab lists, what the line is afterwards). The listing is a set of candidates
# as the shell shows them (a file name without its directory); None: nothing is listed, the line
# is completed in place or left as it was.
COMMANDS_WITH_S = {"sign", "status"}
BASH_ROWS = [
    # A device URL before the command.
    ("tarnwick --device ecc://i2c-1 s", COMMANDS_WITH_S, "tarnwick --device ecc://i2c-1 s"),
    ("tarnwick --device ecc://i2c-1 sig", None, "tarnwick --device ecc://i2c-1 sign "),
    ("tarnwick --device ecc://i2c-0:54?slot=2 sig", None,
     "tarnwick --device ecc://i2c-0:54?slot=2 sign "),
    ("tarnwick --device=ecc://ttyS1 sig", None, "tarnwick --device=ecc://ttyS1 sign "),
    ("tarnwick --device ecc://i2c-1 help s", COMMANDS_WITH_S, "tarnwick --device ecc://i2c-1 help s"),
    ("tarnwick --device ecc://i2c-1 key --g", None, "tarnwick --device ecc://i2c-1 key --generate "),
    # --option=value, and the value of an option with choices.
    ("tarnwick --error-format=json s", COMMANDS_WITH_S, "tarnwick --error-format=json s"),
    ("tarnwick --error-format=j", None, "tarnwick --error-format=json "),
    ("tarnwick --error-format=", {"json", "text"}, "tarnwick --error-format="),
    ("tarnwick --error-format t", None, "tarnwick --error-format text "),
    ("tarnwick --verbose=", None, "tarnwick --verbose="),
    # Values that are no file name: nothing, although the directory holds files.
    *((line, None, line) for line in [
        "tarnwick sign --message ", "tarnwick sign --message=", "tarnwick verify --key ",
        "tarnwick verify --signature ", "tarnwick verify --signature=", "tarnwick test --count ",
        "tarnwick bench -i ", "tarnwick bench --iterations=", "tarnwick detect --address ",
        "tarnwick csr --subject ", "tarnwick --device ecc://i2c-1 sign --message "]),
    # Values that are file names.
    ("tarnwick --device u", {"unit.key", "units/"}, "tarnwick --device unit"),
    ("tarnwick --device units/", {"a.key", "b.key"}, "tarnwick --device units/"),
    ("tarnwick sign --file d", None, "tarnwick sign --file data.bin "),
    ("tarnwick sign --file=d", None, "tarnwick sign --file=data.bin "),
    ("tarnwick sign --file x:", None, "tarnwick sign --file x:1.key "),
    ("tarnwick --device ecc://i2c-1 verify --file d", None,
     "tarnwick --device ecc://i2c-1 verify --file data.bin "),
    ("tarnwick detect --serial u", {"unit.key", "units/"}, "tarnwick detect --serial unit"),
]

# zsh lists candidates with their descriptions; its rows check the line only.
ZSH_ROWS = [
    ("tarnwick --device ecc://i2c-1 sig", "tarnwick --device ecc://i2c-1 sign "),
    ("tarnwick --error-format=j", "tarnwick --error-format=json "),
    ("tarnwick --error-format=json sig", "tarnwick --error-format=json sign "),
    ("tarnwick sign --file d", "tarnwick sign --file data.bin "),
    ("tarnwick sign --file=d", "tarnwick sign --file=data.bin "),
    ("tarnwick sign --message d", "tarnwick sign --message d"),
]


def fixture(directory):
    """The files a path completion may offer, and a value completion must not."""
    for name in ("unit.key", "data.bin", "x:1.key", "units/a.key", "units/b.key"):
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()


class Shell:
    """An interactive shell on a pseudo-terminal 250 columns wide."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        self.seen = ""

    def send(self, text):
        os.write(self.fd, text.encode())

    def read_until(self, pattern):
        """Output up to and including the first match of `pattern`, which is consumed."""
        end = time.monotonic() + DEADLINE
        while True:
            match = re.search(pattern, self.seen)
            if match:
                out, self.seen = self.seen[:match.end()], self.seen[match.end():]
                return out, match
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {pattern!r} from the shell; it printed {self.seen!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise EOFError(f"the shell ended; it printed {self.seen!r}")
                self.seen += chunk.decode(errors="replace")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def plain(text):
    """The text without the terminal's carriage returns, bells and backspaces."""
    return text.replace("\r", "").replace("\a", "").replace("\b", "")


def complete_in_bash(script, directory, with_bash_completion):
    inputrc = os.path.join(directory, "inputrc")
    with open(inputrc, "w") as f:
        # One candidate a line, listed at the first Tab, never paged or asked about.
        f.write("set show-all-if-ambiguous on\nset completion-display-width 0\n"
                "set completion-query-items 10000\nset page-completions off\n"
                "set bell-style none\nset enable-bracketed-paste off\n"
                "set colored-stats off\nset colored-completion-prefix off\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": directory, "TERM": "dumb",
           "INPUTRC": inputrc, "PS1": PROMPT, "LC_ALL": "C"}
    shell = Shell(["bash", "--norc", "--noprofile", "-i"], env, directory)
    failures = []
    try:
        setup = []
        if with_bash_completion:
            setup.append(f"source {BASH_COMPLETION}")
        # Ctrl-X Ctrl-L prints the line as readline holds it, numbered.
        setup += [f"source {script}", "_n=0",
                  "_show() { _n=$((_n+1)); printf '\\n<line %d>%s</line>\\n' $_n \"$READLINE_LINE\"; }",
                  "bind -x '\"\\C-x\\C-l\": _show'", "echo setup-done-$((6*7))"]
        shell.send("; ".join(setup) + "\n")
        shell.read_until(r"setup-done-42")
        shell.read_until(re.escape(PROMPT))
        for number, (line, listed, after) in enumerate(BASH_ROWS, start=1):
            shell.send(line + "\t\x18\x0c")
            out, match = shell.read_until(rf"<line {number}>(.*?)</line>")
            got = match.group(1)
            # Before the marker: the typed line, then the listing (one candidate a line), then
            # the prompt and line again.
            screen = plain(out[:match.start()]).split("\n")
            candidates = {s for s in screen[1:] if s and not s.startswith(PROMPT)}
            if (candidates or None) != listed or got != after:
                failures.append(f"{line!r}<Tab>: listed {sorted(candidates) or 'nothing'}, line "
                                f"{got!r}; expected {sorted(listed) if listed else 'nothing'}, "
                                f"line {after!r}")
            shell.send("\x15")  # clear the line for the next row
    finally:
        shell.close()
    return failures


def complete_in_zsh(script, directory):
    functions = os.path.join(directory, "zfunc")
    os.makedirs(functions, exist_ok=True)
    shutil.copy(script, os.path.join(functions, "_tarnwick"))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": directory, "TERM": "dumb",
           "LC_ALL": "C"}
    shell = Shell(["zsh", "-f", "-i"], env, directory)
    failures = []
    try:
        setup = [f"PS1='{PROMPT}'", f"fpath=({functions} $fpath)",
                 "autoload -Uz compinit", "compinit -u -D", "unsetopt beep",
                 "_n=0",
                 "_show() { _n=$((_n+1)); print -r -- $'\\n'\"<line $_n>$BUFFER</line>\" }",
                 "zle -N _show", "bindkey '^X^L' _show", "echo setup-done-$((6*7))"]
        shell.send("; ".join(setup) + "\n")
        shell.read_until(r"setup-done-42")
        shell.read_until(re.escape(PROMPT))
        for number, (line, after) in enumerate(ZSH_ROWS, start=1):
            shell.send(line + "\t\x18\x0c")
            _, match = shell.read_until(rf"<line {number}>(.*?)</line>")
            if match.group(1) != after:
                failures.append(f"zsh: {line!r}<Tab>: line {match.group(1)!r}; expected {after!r}")
            shell.send("\x15")
    finally:
        shell.close()
    return failures


def main(argv):
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    bash_script = os.path.abspath(argv[0])
    failures = []
    runs = [False] + ([True] if os.path.exists(BASH_COMPLETION) else [])
    for with_bash_completion in runs:
        with tempfile.TemporaryDirectory(prefix="tarnwick-complete-") as directory:
            fixture(directory)
            where = "bash with bash-completion" if with_bash_completion else "bare bash"
            failures += [f"{where}: {f}" for f in
                         complete_in_bash(bash_script, directory, with_bash_completion)]
    if len(argv) == 2 and shutil.which("zsh"):
        with tempfile.TemporaryDirectory(prefix="tarnwick-complete-") as directory:
            fixture(directory)
            failures += complete_in_zsh(os.path.abspath(argv[1]), directory)
    for f in failures:
        print(f)
    if failures:
        return 1
    shells = "bash" + (" and bash-completion" if len(runs) == 2 else "")
    shells += " and zsh" if len(argv) == 2 and shutil.which("zsh") else ""
    print(f"every line completes as expected in an interactive {shells}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
