"""Several processes on one chip: reads while a bench signs, two key generations at once, and
the chip served to processes that take turns on it as an operator runs tarnwick-sim serve."""

import json
import os
import subprocess
import sys

from e2e_support import (INFO_DOC, PROCESSES, RUNNER, Failure, Rows, case, expect,
                         expect_result, provisioned)


def key_of(out):
    """The "key" of a key document, or None when the output is not one."""
    try:
        return json.loads(out)["key"]
    except (ValueError, KeyError, TypeError):
        return None


def concurrent_key_info(link):
    """Key and info, 30 rounds, while bench signs on the same chip."""
    unit = provisioned(link, seed=51)
    runs = link.path("runs")
    os.mkdir(runs)
    # Bench runs again and again until the rounds are over, so every round meets a signing bench.
    result = unit.chip.run_command([sys.executable, PROCESSES, "beside-bench", runs, "30", "--",
                                    *RUNNER, link.programs.tarnwick])
    expect_result("the rounds", result, 0)

    def read(name):
        with open(os.path.join(runs, name), "rb") as f:
            return f.read()

    if os.path.exists(os.path.join(runs, "failures")):
        raise Failure(read("failures").decode())
    rows = Rows()
    for name in sorted(n for n in os.listdir(runs) if n.startswith("bench.")):
        # Every bench must succeed: a Sign refused because another process's commands came in
        # between would show here, and so would a late answer that the driver failed to wait for.
        with rows.row(name):
            expect("bench output", read(name)[:1], b"{")
    for i in range(1, 31):
        with rows.row(f"round {i}"):
            expect("key", read(f"key.{i}"), unit.out)
            expect("info", read(f"info.{i}"), INFO_DOC)
    rows.check()
    expect("a bench ran", int(read("benches")) >= 1, True)


def concurrent_generate(link):
    """Two key --generate at once: the chip keeps the key last printed."""
    chip = provisioned(link, seed=61).chip
    result = chip.run_command([sys.executable, PROCESSES, "two-generates", link.work, "--",
                               *RUNNER, link.programs.tarnwick], seed=67)
    expect_result("two key --generate, then key", result, 0)
    printed = []
    for name in ("a", "b"):
        with open(link.path(name), "rb") as f:
            printed.append(f.read())
    a, b, now = key_of(printed[0]), key_of(printed[1]), key_of(result.out)
    # Seed 67 makes the chip's first two keys compactable, whichever run draws which: without a
    # seed, one run in 64 exhausts its six attempts on keys that cannot be printed compactly.
    # Each run generated and read back its own key without the other in between, so the two
    # printed keys differ and the chip holds the one whose run came second.
    if not a or a == b:
        raise Failure(f"the runs printed {printed[0]!r} {printed[1]!r}")
    if now not in (a, b):
        raise Failure(f"the chip holds [{now}], printed [{a}] [{b}]")


def serve_bench_info(link):
    """The chip served by "tarnwick-sim serve", as an operator runs it: a pseudo-terminal with
    nothing between the chip and the processes that take turns on it. A bench signs while info
    runs again and again; every process leaves the chip with the sleep flag, so each one's wake
    byte must reach the chip, although the pty may still hold it when the host clears its queues."""
    chip = provisioned(link, seed=91).chip
    rounds = int(os.environ.get("E2E_SERVE_ROUNDS", "6"))
    rows = Rows()
    bench_out = link.path("bench")
    with rows.row("serve"), chip.serve() as url:
        for round_ in range(1, rounds + 1):
            with open(bench_out, "wb") as out:
                signing = subprocess.Popen(
                    RUNNER + [link.programs.tarnwick, "--device", url, "bench", "-i", "20"],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            for i in range(1, 13):
                with rows.row(f"round {round_} info {i}"):
                    expect_result("info", link.tarnwick("--device", url, "info"), 0,
                                  out=INFO_DOC, err=b"")
            status = signing.wait()
            with open(bench_out, "rb") as f:
                printed = f.read()
            with rows.row(f"round {round_} bench"):
                expect(f"bench status ({printed!r})", status, 0)
                expect(f"bench output ({printed!r})", printed[:1], b"{")
    rows.check()


CASES = [
    # Rounds of processes queueing behind a signing bench; generous for a loaded machine.
    case("concurrent_key_info", concurrent_key_info, timeout=600, cost=20),
    case("concurrent_generate", concurrent_generate),
    # tarnwick-sim serve offers only the single-wire link.
    case("serve_bench_info", serve_bench_info, links=("swi",), timeout=600, cost=20),
]
