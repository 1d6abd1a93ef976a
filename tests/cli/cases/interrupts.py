"""SIGINT and SIGTERM at random moments of a key write."""

import os
import signal
import subprocess

from cli_support import BIN, RUNNER, Failure, expect, expect_key, read


def case_interrupted_key_writes(tmp):
    """SIGINT or SIGTERM at a random moment of key --generate (and now and then provision) leaves
    the old key file or the new one, and never a temporary file holding a private key."""
    import random
    import time
    key = os.path.join(tmp, "gateway.key")
    expect_key(["--device", key, "key", "--generate"])
    # Interrupts are spread over the length of an uninterrupted run on this machine now.
    durations = []
    for _ in range(5):
        start = time.monotonic()
        expect_key(["--device", key, "key", "--generate"])
        durations.append(time.monotonic() - start)
    span = sorted(durations)[2] * 1.2
    rng = random.Random(int.from_bytes(os.urandom(8), "big"))
    runs, killed, replaced = 200, 0, 0
    for i in range(runs):
        old = read(key)
        command = ["provision"] if i % 4 == 3 else ["key", "--generate"]
        proc = subprocess.Popen(RUNNER + [BIN, "--device", key] + command, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0, span))
        proc.send_signal(signal.SIGINT if i % 2 else signal.SIGTERM)
        _, err = proc.communicate(timeout=120)
        if proc.returncode in (-signal.SIGINT, -signal.SIGTERM):
            killed += 1
        elif (proc.returncode, err) != (0, b""):
            raise Failure(f"run {i}: status {proc.returncode}, stderr {err!r}")
        entries = sorted(os.listdir(tmp))
        if entries != ["gateway.key"]:
            raise Failure(f"run {i} ({proc.returncode}) left {entries}")
        data = read(key)
        if data != old:
            replaced += 1
            expect(f"run {i}: new key bytes", (len(data), data[0]), (65, 1))
        if data != old or i % 20 == 0:
            expect_key(["--device", key, "key"])  # the key file decodes
    print(f"note: {runs} runs, {killed} ended by the signal, {replaced} replaced the key")
    # Most signals arrive while the program runs; were none to, this case would prove nothing.
    if killed == 0:
        raise Failure("no run was interrupted")


CASES = [
    case_interrupted_key_writes,
]
