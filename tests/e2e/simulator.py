"""The chip simulator (tarnwick-sim) as the end-to-end cases use it: a Link makes simulated chips
on the single-wire link (a pseudo-terminal) or on I2C (an emulated i2c-dev adapter), and a Chip
runs tarnwick, or any other command, against its chip under `tarnwick-sim run`:

    chip = link.chip()                                   # state in <work>/chip.bin
    chip.run("provision", seed=11)                       # tarnwick provision
    chip.run("info", silent=True)                        # a fault for this run alone
    chip.run("config", query="?slot=16")                 # appended to the device URL
    chip.run("key", time={"genkey": "653ms"}, log=path)  # repeatable options as a dict

Keyword arguments are tarnwick-sim's chip options with "_" for "-": True is a flag, a dict gives
NAME=VALUE once per entry, a list the option once per item, anything else is the option's value. The BusLog reads the simulator's
--log file.
"""

import contextlib
import os
import re
import select
import signal
import subprocess
import time

import chip_state
from harness import RUNNER, Failure, newest_built, run_process

LINKS = ("swi", "i2c")


def chip_options(**faults):
    options = []
    for name, value in faults.items():
        option = "--" + name.replace("_", "-")
        if value is True:
            options.append(option)
        elif value is None or value is False:
            continue
        elif isinstance(value, dict):
            for key, item in value.items():
                options += [option, f"{key}={item}"]
        elif isinstance(value, (list, tuple)):
            for item in value:
                options += [option, str(item)]
        else:
            options += [option, str(value)]
    return options


class Programs:
    """The executables under test: tarnwick, tarnwick-sim and the driver probe (may be None)."""

    def __init__(self, tarnwick, sim, probe=None):
        self.tarnwick, self.sim, self.probe = tarnwick, sim, probe

    @classmethod
    def from_environment(cls):
        """TARNWICK_BIN, TARNWICK_SIM and E2E_PROBE, else what CTest passes (E2E_DEFAULT_BIN,
        E2E_DEFAULT_SIM), else the newest build's executables. A missing one is None."""
        env = os.environ.get
        return cls(tarnwick=env("TARNWICK_BIN") or env("E2E_DEFAULT_BIN") or
                   newest_built("tarnwick", "src"),
                   sim=env("TARNWICK_SIM") or env("E2E_DEFAULT_SIM") or
                   newest_built("tarnwick-sim", "sim"),
                   probe=env("E2E_PROBE") or None)


class Link:
    """The fixture of one case on one link ("swi" or "i2c"): its work directory, and chips."""

    def __init__(self, name, work, programs):
        assert name in LINKS, name
        self.name, self.work, self.programs = name, work, programs

    def path(self, name):
        return os.path.join(self.work, name)

    def chip(self, name="chip", stateless=False):
        """A chip kept in <work>/<name>.bin across runs, or, stateless, a fresh chip every run."""
        return Chip(self, None if stateless else self.path(name + ".bin"))

    def tarnwick(self, *args):
        """tarnwick on its own, without a simulator."""
        return run_process(RUNNER + [self.programs.tarnwick, *args])


class Chip:
    def __init__(self, link, state):
        self.link, self.state = link, state

    def _sim(self, subcommand, faults):
        argv = [self.link.programs.sim, subcommand]
        if subcommand == "run":
            argv += ["--link", self.link.name]
        if self.state is not None:
            argv += ["--state", self.state]
        return argv + chip_options(**faults)

    def run(self, *args, query="", wrap=(), **faults):
        """tarnwick ARGS against this chip. The device URL is the chip's, with `query` appended;
        over I2C without a query, tarnwick's default device reaches the chip. `wrap` is a command
        that tarnwick is started under (it ends by executing its arguments)."""
        return run_process(self.argv(*args, query=query, wrap=wrap, **faults))

    def argv(self, *args, query="", wrap=(), **faults):
        """The simulator's command line that `run` starts, for a caller that starts it itself."""
        device = []
        if self.link.name == "swi":
            device = ["--device", "{device}" + query]
        elif query:
            device = ["--device", "ecc://i2c-1" + query]
        return self.command_argv([*wrap, *RUNNER, self.link.programs.tarnwick, *device, *args],
                                 **faults)

    def run_command(self, argv, **faults):
        """Any command against this chip. On the single-wire link "{device}" and "{tty}" in argv
        become the chip's device URL and link path; TARNWICK_DEVICE holds the URL on both links."""
        return run_process(self.command_argv(argv, **faults))

    def command_argv(self, argv, **faults):
        return self._sim("run", faults) + ["--"] + list(argv)

    def locked_zones(self):
        return chip_state.locked_zones(self.state)

    @contextlib.contextmanager
    def serve(self, **faults):
        """`tarnwick-sim serve` on this chip, as an operator runs it: yields its device URL and
        stops it with SIGTERM at the end, where it must end with status 0."""
        errors = self.link.path("serve.err")
        with open(errors, "wb") as err:
            proc = subprocess.Popen(self._sim("serve", faults), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=err)
        try:
            url = _first_line(proc.stdout, 10.0)
            if not url:
                raise Failure(f"serve printed no device URL: [{_read(errors)}]")
            yield url
        finally:
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=60)
            proc.stdout.close()
        if status != 0:
            raise Failure(f"serve ended with status {status}: [{_read(errors)}]")


def _first_line(pipe, seconds):
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            return ""
        byte = os.read(pipe.fileno(), 1)
        if not byte:
            return ""
        line += byte
    return line.decode().strip()


def _read(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


# A command packet in the bus log: "w 60 [03 <count> <opcode> ..." on I2C, "swi command <count>
# <opcode> ..." on the single-wire link. Opcodes: 12 Write, 17 Lock, 40 GenKey, 41 Sign.
COMMAND = r"(?:\[03|command) [0-9a-f]{2}"


class BusLog:
    """The simulator's --log: one line per bus event."""

    def __init__(self, path):
        if not os.path.exists(path):
            raise Failure(f"no bus log at {path}")
        self.lines = _read(path).split("\n")

    def count(self, pattern):
        """Lines in which the regular expression occurs."""
        return sum(1 for line in self.lines if re.search(pattern, line))

    def commands(self, packet=None):
        """Command packets, or those whose bytes after the count start with `packet` (a regular
        expression over the hex bytes, e.g. "40" or "12 00 05 00")."""
        return self.count(COMMAND + (f" {packet} " if packet else ""))

    def packets(self):
        """Each command packet's bytes from the count on, in order, as hex text."""
        found = []
        for line in self.lines:
            m = (re.match(r".* i2c rdwr 1 msg: w [0-9a-f]{2} \[03 ([0-9a-f ]+)\]", line) or
                 re.match(r".* swi command ([0-9a-f ]*[0-9a-f])", line))
            if m:
                found.append(m.group(1))
        return found

    def i2c_transfers(self):
        """Each I2C transfer's messages ("1 msg: w 60 [...]"), without its outcome."""
        return [m.group(1) for m in (re.match(r".* i2c rdwr (1 msg: .*) -> ", line)
                                     for line in self.lines) if m]


def bus_untouched(path):
    """Nothing happened on the bus: the log is missing or empty."""
    if os.path.exists(path) and os.path.getsize(path) > 0:
        raise Failure(f"the bus carried [{_read(path)[:300]}]")
