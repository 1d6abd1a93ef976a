"""A TPM 2.0 for the end-to-end cases: a fresh swtpm per case on a Unix socket, tarnwick run against
it, tpm2-tools run over the same socket, and a proxy that cuts tarnwick's connection at a given
command.

    tpm = fixture.swtpm()                       # started already started, state in <work>/tpm/
    tpm.run("provision")                        # tarnwick --device tpm://localhost/<socket> ...
    tpm.run("key", handle=0x81030001)           # ?handle=0x81030001
    tpm.tool("tpm2_readpublic", "-c", "0x81030000", "-f", "pem", "-o", path)
    tpm.transient()                             # handles-transient, as tpm2_getcap lists them
    with tpm.cut(at=(0x157, 1), how="lose") as proxy:  # at the first Load
        tpm.run("provision", url=proxy.url())

swtpm serves one connection at a time: a tool or a tarnwick run holds the TPM until it exits, so
each one here runs to its end before the next starts (unless a case starts several on purpose).
"""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

from harness import RUNNER, Failure, Skip, run_process

DEFAULT_HANDLE = 0x81030000

# What the cases need from outside the project: the simulator and the TPM tools (Debian's swtpm
# and tpm2-tools packages).
NEEDED = ("swtpm", "tpm2_getcap", "tpm2_readpublic", "tpm2_evictcontrol", "tpm2_createprimary",
          "tpm2_create", "tpm2_load", "tpm2_flushcontext", "tpm2_changeauth")

HEADER = 10


def tpm_case(name, function, timeout=120, cost=10):
    """A case row on the "tpm" link; CTest runs it as e2e_tpm_<name>, labelled swtpm too."""
    from e2e_support import case
    return case(name, function, links=(Fixture.name,), timeout=timeout, cost=cost,
                labels=("e2e", "swtpm"))


def chance_of_the_draw(status, err):
    """Whether a run ended with key-not-compact (plain or JSON error), which says only that six
    keys drawn in a row did not compact."""
    return status == 1 and b"not a compact key" in err


def handle_text(handle):
    return f"0x{handle:08x}"


class Fixture:
    """The fixture of one TPM case: its work directory, the swtpms it started (stopped at the end)
    and the executables under test."""

    name = "tpm"

    def __init__(self, work, programs):
        missing = [p for p in NEEDED if shutil.which(p) is None]
        if missing:
            raise Skip(f"not installed: {' '.join(missing)}")
        self.work, self.programs = work, programs
        self._started = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for tpm in reversed(self._started):
            tpm.stop()

    def path(self, name):
        return os.path.join(self.work, name)

    def swtpm(self, name="tpm", started=True):
        """A fresh swtpm with its state in <work>/<name>/, serving <work>/<name>/s; with
        `started=False` it was never sent TPM2_Startup, as a simulator without startup-clear."""
        tpm = Swtpm(self, os.path.join(self.work, name), started)
        self._started.append(tpm)
        tpm.start()
        return tpm

    def tarnwick(self, *args):
        """tarnwick on its own, without a TPM."""
        return run_process(RUNNER + [self.programs.tarnwick, *args])


class Swtpm:
    def __init__(self, fixture, folder, started=True):
        self.fixture, self.folder, self.started = fixture, folder, started
        self.socket = os.path.join(folder, "s")
        self.proc = None

    def start(self):
        os.makedirs(os.path.join(self.folder, "state"))
        with open(os.path.join(self.folder, "swtpm.log"), "ab") as log:
            self.proc = subprocess.Popen(
                ["swtpm", "socket", "--tpm2", "--tpmstate",
                 f"dir={os.path.join(self.folder, 'state')}",
                 "--server", f"type=unixio,path={self.socket}",
                 "--ctrl", f"type=unixio,path={self.socket}.ctrl",
                 "--flags", "not-need-init,startup-clear" if self.started else "not-need-init"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # The socket file appears at bind, a moment before swtpm listens: wait for a connection
        # (which swtpm serves and forgets when it closes).
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise Failure(f"swtpm did not open its socket: {self.log()!r}")
                time.sleep(0.01)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        with open(os.path.join(self.folder, "swtpm.log"), "rb") as f:
            return f.read()

    # --- tarnwick ---------------------------------------------------------------------------------

    def url(self, handle=None, socket_path=None):
        query = "" if handle is None else f"?handle={handle_text(handle)}"
        return f"tpm://localhost{socket_path or self.socket}{query}"

    def argv(self, *args, handle=None, url=None):
        """tarnwick's command line against this TPM (or `url`, a proxy's)."""
        return [*RUNNER, self.fixture.programs.tarnwick, "--device", url or self.url(handle),
                *args]

    def run(self, *args, handle=None, url=None, timeout=60):
        return run_process(self.argv(*args, handle=handle, url=url), timeout=timeout)

    def make_key(self, *args, handle=None):
        """run() of a command that makes a key (provision, key --generate), run again while it
        ends with key-not-compact: six keys in a row that do not compact are chance (one run in
        64), and a station runs the command again."""
        for _ in range(5):
            result = self.run(*args, handle=handle)
            if not chance_of_the_draw(result.status, result.err):
                break
        return result

    # --- tpm2-tools over the same socket ----------------------------------------------------------

    def tool(self, *argv, check=True):
        """A tpm2-tools command over this TPM's socket (its swtpm transport also uses the control
        socket beside it). With `check`, a failure is the case's."""
        env = dict(os.environ, TPM2TOOLS_TCTI=f"swtpm:path={self.socket}")
        result = run_process(list(argv), env=env, timeout=60)
        if check and result.status != 0:
            raise Failure(f"{' '.join(argv)}: status {result.status}: {result.err!r}")
        return result

    def handles(self, kind):
        """The handles tpm2_getcap lists for `kind` ("transient", "persistent")."""
        out = self.tool("tpm2_getcap", f"handles-{kind}").out.decode()
        return [int(h, 16) for h in re.findall(r"^- (0x[0-9a-fA-F]+)$", out, re.MULTILINE)]

    def transient(self):
        return self.handles("transient")

    def persistent(self):
        return self.handles("persistent")

    def foreign_key(self, handle=DEFAULT_HANDLE, key_type="ecc256:ecdsa-sha256"):
        """A key that another program made persistent at `handle`: a primary and a key under it
        with tpm2-tools' own template, loaded, made persistent, and everything transient flushed."""
        ctx = os.path.join(self.folder, "foreign")
        os.makedirs(ctx, exist_ok=True)
        at = lambda name: os.path.join(ctx, name)  # noqa: E731
        self.tool("tpm2_createprimary", "-C", "o", "-c", at("primary.ctx"))
        self.tool("tpm2_create", "-C", at("primary.ctx"), "-G", key_type, "-u", at("key.pub"),
                  "-r", at("key.priv"))
        self.tool("tpm2_flushcontext", "-t")
        self.tool("tpm2_load", "-C", at("primary.ctx"), "-u", at("key.pub"), "-r", at("key.priv"),
                  "-c", at("key.ctx"))
        self.tool("tpm2_evictcontrol", "-C", "o", "-c", at("key.ctx"), handle_text(handle))
        self.tool("tpm2_flushcontext", "-t")

    # --- a proxy that cuts the connection ---------------------------------------------------------

    @contextlib.contextmanager
    def cut(self, at, how):
        """A proxy in front of this TPM; yields it (`.url()` is its device URL). It forwards
        commands and their responses until the command `at` = (command code, occurrence), e.g.
        (0x153, 2) for the second Create, and acts on that one (at=None: never):
          "drop"  closes the connection before the command reaches the TPM;
          "lose"  lets the TPM run it and closes the connection without its response;
          "kill"  lets the TPM run it and SIGKILLs the process given to `.attach()` before the
                  response would go back.
        Later connections pass through untouched. `.fired` says whether the cut came; `.codes`
        lists the command codes forwarded, in order."""
        proxy = CutProxy(os.path.join(self.folder, "p"), self.socket, at, how)
        try:
            yield proxy
        finally:
            proxy.close()


def _read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    """One TPM command or response (its header's size says how long), or None at end of stream."""
    header = _read_exactly(conn, HEADER)
    if header is None:
        return None
    size = int.from_bytes(header[2:6], "big")
    rest = _read_exactly(conn, size - HEADER) if size > HEADER else b""
    return None if rest is None else header + rest


class CutProxy:
    def __init__(self, path, upstream, at, how):
        assert how in ("drop", "lose", "kill"), how
        self.path, self.upstream, self.at, self.how = path, upstream, at, how
        self.victim = None
        self.attached = threading.Event()
        self.fired = False
        self.codes = []  # command codes forwarded, in order
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(8)
        self._closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def attach(self, proc):
        """The process that "kill" kills (a subprocess.Popen)."""
        self.victim = proc
        self.attached.set()

    def url(self, handle=None):
        query = "" if handle is None else f"?handle={handle_text(handle)}"
        return f"tpm://localhost{self.path}{query}"

    def close(self):
        self._closing = True
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=30)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)

    def _serve(self):
        # One connection at a time, as swtpm serves them.
        while not self._closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client, socket.socket(socket.AF_UNIX) as tpm:
                tpm.connect(self.upstream)
                self._relay(client, tpm)

    def _relay(self, client, tpm):
        while True:
            try:
                command = read_message(client)
            except OSError:
                return
            if command is None:
                return
            code = int.from_bytes(command[6:10], "big")
            cutting = not self.fired and self.at == (code, self.codes.count(code) + 1)
            if cutting and self.how == "drop":
                self.fired = True
                return
            tpm.sendall(command)
            self.codes.append(code)
            response = read_message(tpm)
            if response is None:
                return
            if cutting:
                self.fired = True
                if self.how == "kill":
                    # The process may reach the cut before its starter has attached it.
                    if not self.attached.wait(timeout=30):
                        raise RuntimeError("no process attached to kill")
                    self.victim.send_signal(signal.SIGKILL)
                return
            try:
                client.sendall(response)
            except OSError:
                return

