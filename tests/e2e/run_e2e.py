#!/usr/bin/env python3
"""End-to-end cases: the real tarnwick executable against the simulated chip (tarnwick-sim), over
the single-wire link (a pseudo-terminal) and over I2C (an emulated i2c-dev adapter), and against a
TPM 2.0 (a fresh swtpm per case, the "tpm" link).

Usage:
    run_e2e.py [LINK_CASE ...]   run the named cases, e.g. swi_info i2c_provision (default: all
                                 but the die-after matrix)
    run_e2e.py --list            the case names, one a line
    run_e2e.py --ctest           the case names with their CTest timeout, cost and labels

Environment:
    TARNWICK_BIN     the tarnwick executable under test (CTest passes the build's own)
    TARNWICK_RUNNER  optional wrapper, e.g. "qemu-aarch64-static" (empty by default)
    TARNWICK_SIM     the tarnwick-sim executable (CTest passes the build's own)
    E2E_PROBE        the driver probe (e2e_ecc_probe); its cases are skipped when unset
    E2E_LINKS        links to run, default "swi i2c tpm"; with a runner "swi tpm", since an
                     emulator does not pass i2c-dev ioctls through
    E2E_DIE_MATRIX   1: a run without LINK_CASE includes the die-after matrix (minutes per link)
    E2E_SERVE_ROUNDS rounds of the serve_bench_info case (default 6)
Exit status 0 when no case failed (skipped cases do not fail); the last line is
"N passed, N failed". A single requested case that is skipped exits with 77.

The cases live in tests/e2e/cases/<area>.py, one file an area. Each file lists its cases in
CASES (rows made with e2e_support.case); this runner finds every such file, so a case is found
by its name alone. A case is a function of the Link fixture (simulator.py), or on the "tpm" link
of the swtpm fixture (swtpm.py).
"""

import functools
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "common"))

from harness import RUNNER, Failure, Skip, run_cases  # noqa: E402
from simulator import Link, Programs  # noqa: E402
import swtpm  # noqa: E402

CASE_FOLDER = os.path.join(HERE, "cases")


def load_cases():
    """The CASES of every tests/e2e/cases/<area>.py, files in name order."""
    found = []
    for file in sorted(os.listdir(CASE_FOLDER)):
        if not file.endswith(".py") or file.startswith("_"):
            continue
        # A name of its own, so that an area named like a standard module (io) shadows nothing.
        spec = importlib.util.spec_from_file_location(f"e2e_cases_{file[:-3]}",
                                                      os.path.join(CASE_FOLDER, file))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        found.extend(module.CASES)
    names = [c.name for c in found]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise SystemExit(f"run_e2e.py: cases named twice in {CASE_FOLDER}: {', '.join(duplicates)}")
    return found


CASES = load_cases()


def names(include_matrix=True):
    """(link_case name, case) for every case on each of its links."""
    return [(f"{link}_{c.name}", c) for c in CASES for link in c.links
            if include_matrix or "matrix" not in c.labels]


def main(argv):
    # Listing needs no executable: CMake asks for the case names before anything is built.
    if argv[:1] == ["--list"]:
        print("\n".join(name for name, _ in names()))
        return 0
    if argv[:1] == ["--ctest"]:
        for name, c in names():
            print(f"{name} {c.timeout} {c.cost} {','.join(c.labels)}")
        return 0

    programs = Programs.from_environment()
    if not programs.tarnwick or not programs.sim:
        print("run_e2e.py: set TARNWICK_BIN and TARNWICK_SIM (nothing found under build/)",
              file=sys.stderr)
        return 2
    links = os.environ.get("E2E_LINKS", "swi tpm" if RUNNER else "swi i2c tpm").split()

    table = dict(names())
    requested = argv or [name for name, _ in names(os.environ.get("E2E_DIE_MATRIX") == "1")]
    runs = []
    for name in requested:
        link_name = name.split("_", 1)[0]
        runs.append((name, functools.partial(run_one, table.get(name), link_name, links, programs)))
    return run_cases(runs, "tarnwick-e2e-")


def run_one(c, link_name, links, programs, work):
    if c is None:
        raise Failure("no such case")
    if link_name not in links:
        raise Skip(f"link {link_name} not in E2E_LINKS")
    if link_name == swtpm.Fixture.name:
        with swtpm.Fixture(work, programs) as fixture:
            c.function(fixture)
        return
    c.function(Link(link_name, work, programs))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
