"""Provisioning a TPM cut short at every step, and killed at random moments: after each cut one
more provision finishes the unit or names the key already made, no run that exited 0 printed
another key, and nothing transient stays behind in the TPM."""

import json
import random
import subprocess
import time

from e2e_support import Failure, Rows, expect, expect_result, key_doc
from harness import Result
from swtpm import DEFAULT_HANDLE, chance_of_the_draw, tpm_case

# Command codes as the TPM names them, for the rows' labels.
COMMAND_NAMES = {0x173: "ReadPublic", 0x131: "CreatePrimary", 0x153: "Create", 0x157: "Load",
                 0x120: "EvictControl", 0x165: "FlushContext", 0x17A: "GetCapability"}

CREATE = 0x153
# A step the proxy waits for may not come in a run: the second Create comes only when the first
# key does not compact (one run in two), and a run that draws six such keys makes no Load. Each
# step gets this many fresh TPMs to come in.
TRIES = 10


def provision_in_background(tpm, url):
    return subprocess.Popen(tpm.argv("--error-format", "json", "provision", url=url),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finished_after(tpm, out, err, status):
    """The unit after a run that printed `out` and `err` and ended with `status`: one more provision
    finishes it or names the key made before the cut; key, status, the persistent handles and
    the transient objects agree. A run that exited 0 printed the key the unit keeps."""
    if status == 0 or (status == -9 and out):
        # A run killed after it printed (while it exits, which takes long under a sanitizer)
        # printed the key it made: that must be the unit's.
        cut_key = key_doc(out)[0]
    else:
        expect("stdout of the cut run", out, b"")
        if status == 1:
            # A broken connection tells the station to run the command again (so does a run that
            # drew six keys that do not compact before its cut came).
            doc = json.loads(err)
            kinds = ("key-not-compact",) if chance_of_the_draw(status, err) else ("no-answer",)
            expect("the cut run's kind and retry", (doc["kind"], doc["retry"]), (kinds[0], True))
        cut_key = None
    again = tpm.make_key("--error-format", "json", "provision")
    if again.status == 0:
        expect("stderr of the provision after the cut", again.err, b"")
        key = key_doc(again.out)[0]
    else:
        expect("status and stdout of the provision after the cut", (again.status, again.out),
               (1, b""))
        doc = json.loads(again.err)
        expect("the provision after the cut: kind", doc["kind"], "already-provisioned")
        key = doc["causes"][-1].split()[3]
    if cut_key is not None and cut_key != key:
        raise Failure(f"the cut run exited 0 printing {cut_key}, the unit keeps {key}")
    kept = tpm.run("key")
    expect_result("key", kept, 0, err=b"")
    expect("key's key", key_doc(kept.out)[0], key)
    expect("status", json.loads(tpm.run("status").out)["state"], "provisioned")
    expect("persistent handles", tpm.persistent(), [DEFAULT_HANDLE])
    expect("transient objects", tpm.transient(), [])
    return again.status == 0


def steps_of_a_provision(fixture):
    """Every command of an uncut provision through the proxy, as (command code, occurrence) in
    order, with exactly two Creates: the first key, and one drawn again (a third or later draw
    is the same step again, and comes too seldom to wait for)."""
    for attempt in range(5):
        tpm = fixture.swtpm(f"steps-{attempt}")
        with tpm.cut(None, "drop") as proxy:
            result = tpm.run("provision", url=proxy.url())
        tpm.stop()
        if not chance_of_the_draw(result.status, result.err):
            break
    expect_result("the uncut provision", result, 0, err=b"")
    steps = [(code, proxy.codes[:i].count(code) + 1) for i, code in enumerate(proxy.codes)]
    steps = [step for step in steps if step[0] != CREATE or step[1] <= 2]
    if (CREATE, 2) not in steps:
        steps.insert(steps.index((CREATE, 1)) + 1, (CREATE, 2))
    return steps


def cut_every_step(fixture, how):
    """Provision through a proxy that cuts it at one command, for every command of a provision
    (the second Create and the flushes included); a fresh TPM for each."""
    rows = Rows()
    finished_by = []  # per step cut: whether the next provision made the key (else named it)
    seen = []  # per step: what happened, for the message
    for code, occurrence in steps_of_a_provision(fixture):
        label = f"{how} at {COMMAND_NAMES.get(code, hex(code))} #{occurrence}"
        with rows.row(label):
            for attempt in range(TRIES):
                tpm = fixture.swtpm(f"{how}-{code:x}-{occurrence}-{attempt}")
                with tpm.cut((code, occurrence), how) as proxy:
                    proc = provision_in_background(tpm, proxy.url())
                    proxy.attach(proc)
                    out, err = proc.communicate(timeout=60)
                if proxy.fired:
                    break
                # The step did not come: the run went through uncut.
                if not chance_of_the_draw(proc.returncode, err):
                    expect_result("a run the cut did not reach", Result(out, err, proc.returncode),
                                  0, err=b"")
                tpm.stop()
            else:
                if (code, occurrence) != (CREATE, 2):
                    raise Failure(f"the step never came in {TRIES} runs")
                # One case in 1024 sees no second key drawn in ten runs; it has checked the
                # other steps all the same.
                seen.append(f"{label}: not reached in {TRIES} runs")
                continue
            if how == "kill":
                expect("killed", proc.returncode, -9)
            finished = finished_after(tpm, out, err, proc.returncode)
            finished_by.append(finished)
            seen.append(f"{label} (status {proc.returncode}): "
                        f"{'finished' if finished else 'named the key'}")
            tpm.stop()
    rows.check()
    # The steps before the key is made persistent leave the handle empty, the later ones
    # leave the key: both must have been seen.
    expect("cuts the next provision finished, and cuts after which it named the key "
           f"[{'; '.join(seen)}]", (True in finished_by, False in finished_by), (True, True))


def cut_drop(fixture):
    """The connection closes before the next command reaches the TPM."""
    cut_every_step(fixture, "drop")


def cut_lose(fixture):
    """The TPM runs the command and its response is lost with the connection."""
    cut_every_step(fixture, "lose")


def cut_kill(fixture):
    """The TPM runs the command and tarnwick is killed before it hears the answer."""
    cut_every_step(fixture, "kill")


def killed_at_random(fixture, seed=20261217, kills=8):
    """SIGKILL at seeded random moments of a provision straight to the socket."""
    rng = random.Random(seed)
    # How long one provision takes here: the moments are drawn across it.
    tpm = fixture.swtpm("timing")
    start = time.monotonic()
    expect_result("provision", tpm.make_key("provision"), 0, err=b"")
    took = time.monotonic() - start
    tpm.stop()
    rows = Rows()
    for i in range(kills):
        delay = rng.uniform(0, took * 1.2)
        tpm = fixture.swtpm(f"kill-{i}")
        proc = provision_in_background(tpm, None)
        time.sleep(delay)
        proc.kill()
        out, err = proc.communicate(timeout=60)
        with rows.row(f"kill {i} after {delay * 1000:.1f} ms (status {proc.returncode})"):
            if proc.returncode not in (0, -9) and not chance_of_the_draw(proc.returncode, err):
                raise Failure(f"the run ended with status {proc.returncode}")
            finished_after(tpm, out, err, proc.returncode)
        tpm.stop()
    rows.check()


CASES = [
    tpm_case("cut_drop", cut_drop, timeout=240, cost=30),
    tpm_case("cut_lose", cut_lose, timeout=240, cost=30),
    tpm_case("cut_kill", cut_kill, timeout=240, cost=30),
    tpm_case("killed_at_random", killed_at_random, timeout=240, cost=20),
]
