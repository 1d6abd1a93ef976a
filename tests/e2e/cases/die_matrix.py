"""A provisioning run cut after each of its commands, and what finishes the unit.

The cuts are dealt out to DIE_MATRIX_PARTS parts (cut N goes to part N modulo DIE_MATRIX_PARTS),
each its own case that CTest runs beside the others: most of a cut's time is the driver waiting
out a dead chip. The key is made before the data lock, the run's last command, so every cut
leaves the data zone unlocked and is finished by provision run again: it makes a new key and
locks. (A data lock that took effect with its reply lost is the case data_lock_reply_lost.)
"""

import functools

from e2e_support import BusLog, Failure, Rows, case, expect, expect_result, key_doc

DIE_MATRIX_PARTS = 4
# Seeds: the cut run (the same as the full run that counts the commands), and the provisioning
# that finishes it.
DIE_MATRIX_SEEDS = {"cut": 81, "finish": 82}


def die_matrix(link, part):
    full = link.path("full.log")
    expect_result("uncut provision", link.chip(stateless=True).run(
        "provision", seed=DIE_MATRIX_SEEDS["cut"], log=full), 0)
    total = BusLog(full).commands()
    rows = Rows()
    table = []  # (N, zones locked after the cut, what finished the unit)
    for n in range(part, total, DIE_MATRIX_PARTS):
        chip = link.chip(f"cut{n}")
        cut = chip.run("provision", seed=DIE_MATRIX_SEEDS["cut"], die_after=n)
        # The log may hold a command twice when the driver retried it (a late pty answer), so the
        # run can end before `total`: the first N that is no cut ends the matrix.
        if cut.status == 0 and n > 0:
            break
        with rows.row(f"cut after {n}"):
            expect("provision exit status", cut.status, 1)
        left = chip.locked_zones()
        with rows.row(f"cut after {n} ({left} locked)"):
            finish = chip.run("provision", seed=DIE_MATRIX_SEEDS["finish"])
            if finish.status == 0:
                finished = "provision"
                key_doc(finish.out)
                if left == "none":  # from scratch, an ordinary run
                    table.append((n, left, finished))
                    continue
            else:
                finished = "nothing"
            table.append((n, left, finished))
            if finished == "nothing":
                raise Failure(f"nothing finished it [{finish.err.decode(errors='replace')}]")
            expect("zones locked at the end", chip.locked_zones(), "both")
            expect("the key on the chip", chip.run("key").out, finish.out)
    print(f"{link.name} die-after table, part {part} (cut after N commands answered, "
          f"N = {part} modulo {DIE_MATRIX_PARTS}):")
    for first, last, left, finished in _runs_of(table):
        print(f"  {first}-{last}: {left} locked -> {finished}")
    rows.check()


def _runs_of(table):
    """Consecutive rows with the same outcome, as (first N, last N, zones, finisher)."""
    runs = []
    for n, left, finished in table:
        if runs and runs[-1][2:] == [left, finished]:
            runs[-1][1] = n
        else:
            runs.append([n, n, left, finished])
    return runs


# Minutes per link. The sanitizer suite leaves it out (label matrix): it repeats paths other cases
# cover. A run of the runner without case names leaves it out too (E2E_DIE_MATRIX).
CASES = [case(f"die_matrix{part}", functools.partial(die_matrix, part=part), timeout=900, cost=80,
              labels=("e2e", "matrix")) for part in range(DIE_MATRIX_PARTS)]
