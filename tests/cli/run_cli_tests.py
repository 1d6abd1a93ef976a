#!/usr/bin/env python3
"""End-to-end tests of the tarnwick executable: run it as a user would and compare standard
output, standard error and exit status to the byte.

Usage:
    run_cli_tests.py [GROUP ...]        run the named groups (default: all)
    run_cli_tests.py --list             list the groups

Environment:
    TARNWICK_BIN     the executable to test (default: the build's own, passed in by CTest)
    TARNWICK_RUNNER  optional wrapper command, e.g. "qemu-aarch64-static" (default: none)

Exit status 0 when every case passed. The last line is "N passed, N failed".

A group is a file tests/cli/cases/<group>.py that lists its cases in CASES, in the order they
run; this runner finds every such file, so a group is found by its name alone. A case is a
function case_...(tmp) of a fresh temporary directory; what several groups share is in
cli_support.py.
"""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "common"))

from harness import run_cases  # noqa: E402

CASE_FOLDER = os.path.join(HERE, "cases")


def load_groups():
    """{group: its CASES} for every tests/cli/cases/<group>.py, groups in name order."""
    groups = {}
    for file in sorted(os.listdir(CASE_FOLDER)):
        if not file.endswith(".py") or file.startswith("_"):
            continue
        # A name of its own, so that a group named like a standard module shadows nothing.
        spec = importlib.util.spec_from_file_location(f"cli_cases_{file[:-3]}",
                                                      os.path.join(CASE_FOLDER, file))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        # A case function left out of CASES would never run, and nothing would say so.
        unlisted = sorted(name for name, value in vars(module).items()
                          if name.startswith("case_") and callable(value)
                          and value not in module.CASES)
        if unlisted:
            raise SystemExit(f"run_cli_tests.py: {file} leaves out of CASES: {', '.join(unlisted)}")
        groups[file[:-3]] = module.CASES
    names = [case.__name__ for cases in groups.values() for case in cases]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise SystemExit(f"run_cli_tests.py: cases named twice in {CASE_FOLDER}: "
                         f"{', '.join(duplicates)}")
    return groups


GROUPS = load_groups()


def main(argv):
    # Listing needs no executable: CMake asks for the groups before anything is built.
    if argv[:1] == ["--list"]:
        print("\n".join(GROUPS))
        return 0
    names = argv or list(GROUPS)
    unknown = [n for n in names if n not in GROUPS]
    if unknown:
        print(f"unknown group(s): {' '.join(unknown)}", file=sys.stderr)
        return 2
    return run_cases([(f"{name}/{case.__name__}", case) for name in names for case in GROUPS[name]],
                     "tarnwick-cli-")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
