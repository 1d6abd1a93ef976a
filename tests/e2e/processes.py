#!/usr/bin/env python3
"""Several tarnwick processes on one simulated chip at once. This runs inside one
`tarnwick-sim run` (the emulated I2C adapter exists only for the processes of that run) and
starts the tarnwick processes; the end-to-end case checks what they wrote.

Usage:
    processes.py beside-bench DIR ROUNDS -- TARNWICK...
        key, then info, ROUNDS times, while bench -i 3 runs again and again until the rounds are
        over. Writes DIR/key.N, DIR/info.N, DIR/bench.N (standard output and error of each run),
        DIR/benches (how many benches ran) and DIR/failures (a line per failed key or info).
    processes.py two-generates DIR -- TARNWICK...
        two key --generate at once (DIR/a, DIR/b), then key on standard output. Exit status 0
        when all three succeeded.

    processes.py held NODE -- COMMAND...
        opens NODE and holds it as a tarnwick run holds its chip (an exclusive flock) while
        COMMAND runs; exits with COMMAND's status.

TARNWICK is the tarnwick command (a wrapper, the executable); the device is $TARNWICK_DEVICE.
"""

import fcntl

import os
import subprocess
import sys
import threading


def tarnwick(command, args, output):
    with open(output, "wb") as out:
        return subprocess.Popen(command + ["--device", os.environ["TARNWICK_DEVICE"], *args],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def beside_bench(directory, rounds, command):
    done = threading.Event()

    def benches():
        n = 0
        while not done.is_set():
            n += 1
            tarnwick(command, ["bench", "-i", "3"], os.path.join(directory, f"bench.{n}")).wait()
        with open(os.path.join(directory, "benches"), "w") as f:
            f.write(f"{n}\n")

    thread = threading.Thread(target=benches)
    thread.start()
    for i in range(1, rounds + 1):
        for name in ("key", "info"):
            if tarnwick(command, [name], os.path.join(directory, f"{name}.{i}")).wait() != 0:
                with open(os.path.join(directory, "failures"), "a") as f:
                    f.write(f"{name} {i} failed\n")
    done.set()
    thread.join()
    return 0


def two_generates(directory, command):
    runs = [tarnwick(command, ["key", "--generate"], os.path.join(directory, name))
            for name in ("a", "b")]
    if any([run.wait() != 0 for run in runs]):
        return 1
    return subprocess.run(command + ["--device", os.environ["TARNWICK_DEVICE"], "key"],
                          stdin=subprocess.DEVNULL).returncode


def held(node, command):
    fd = os.open(node, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return subprocess.run(command, stdin=subprocess.DEVNULL).returncode
    finally:
        os.close(fd)


def main(argv):
    split = argv.index("--")
    mode, args, command = argv[0], argv[1:split], argv[split + 1:]
    if mode == "beside-bench":
        return beside_bench(args[0], int(args[1]), command)
    if mode == "two-generates":
        return two_generates(args[0], command)
    if mode == "held":
        return held(args[0], command)
    print(f"processes.py: unknown mode {mode}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
