"""The README and the man page against the program."""

import json
import os
import re
import shlex

from cli_support import BIN, ROOT, RUNNER, expect, expect_key, project_version, run, run_process


def help_commands():
    """The subcommands the help lists."""
    section = run("--help")[0].decode().split("\nSubcommands:\n", 1)[1].split("\n\n", 1)[0]
    return sorted(line.split()[0] for line in section.splitlines())


def case_docs_list_every_command(tmp):
    """The README's command table and the man page's COMMANDS have a line for every command."""
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    table = readme.split("| Command | What it does |", 1)[1].split("\n\n", 1)[0]
    expect("README command table", sorted(set(re.findall(r"^\| `([a-z]+)", table, re.M))),
           help_commands())
    with open(os.path.join(ROOT, "docs", "tarnwick.1")) as f:
        man = f.read()
    section = man.split("\n.SH COMMANDS\n", 1)[1].split("\n.SH ", 1)[0]
    entries = re.findall(r"^\.TP\n(?:\.BR? |\\fB)([a-z]+)", section, re.M)
    expect("man page COMMANDS", sorted(set(entries)), help_commands())


def case_docs_name_the_project_version(tmp):
    """The man page (its title, --version, the trace example) and the Debian changelog's newest
    entry name the version that --version prints."""
    version = project_version()
    with open(os.path.join(ROOT, "docs", "tarnwick.1")) as f:
        man = f.read()
    expect("man page title", re.search(r'^\.TH TARNWICK 1 "[^"]*" "tarnwick ([^"]*)"', man,
                                       re.M).group(1), version)
    expect("versions in the man page", sorted(set(re.findall(r"tarnwick (\d+\.\d+\.\d+)", man))),
           [version])
    with open(os.path.join(ROOT, "packaging", "changelog.Debian")) as f:
        newest = f.readline()
    expect("changelog's newest entry", re.match(r"tarnwick \(([^)]*)\)", newest).group(1), version)


def case_readme_key_file_verdict(tmp):
    """The README's verdict for a key file, run on a key file provision made, gives what its
    comment says: the sign test passes although the report as a whole fails."""
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = [l for l in f if re.match(r"tarnwick --device /var/lib/unit\.key test \|", l)]
    expect("README lines with a key file's test verdict", len(lines), 1)
    command, comment = lines[0].rsplit("#", 1)
    unit = os.path.join(tmp, "unit.key")
    expect_key(["--device", unit, "provision"])
    command = command.replace("/var/lib/unit.key", shlex.quote(unit)).replace(
        "tarnwick", " ".join(shlex.quote(a) for a in RUNNER + [BIN]), 1)
    result = run_process(["sh", "-c", command], timeout=120)
    expect("verdict", (result.out.decode().strip(), result.status), (comment.strip(), 0))
    expect("the whole report", json.loads(run("--device", unit, "test")[0])["result"], "fail")


CASES = [
    case_docs_list_every_command,
    case_docs_name_the_project_version,
    case_readme_key_file_verdict,
]
