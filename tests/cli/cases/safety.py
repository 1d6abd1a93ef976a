"""A key file kept whole: a failed write names the file and keeps the old key, a closed output
changes nothing, and temporary files stranded by a killed writer are cleaned up."""

import os
import signal
import subprocess
import sys

from cli_support import (BIN, COMPACT_KEY, RUNNER, Rows, expect, expect_key, expect_run, read, run,
                         write)


def case_write_errors(tmp):
    """The operating system's text alone does not say which file or folder it was about: a cause
    line names the key file."""
    key = os.path.join(tmp, "no-such-dir", "gateway.key")
    plain = os.path.join(tmp, "plain")
    write(plain, b"x")
    under_file = os.path.join(plain, "unit.key")
    rows = Rows()
    for command, path, err in [
            (["info"], key, f"No such file or directory\n\nCaused by:\n    writing {key}"),
            (["key", "--generate"], key, f"No such file or directory\n\nCaused by:\n    writing {key}"),
            (["sign", "--message", "00"], key,
             f"No such file or directory\n\nCaused by:\n    reading {key}"),
            (["provision"], under_file, f"Not a directory\n\nCaused by:\n    writing {under_file}"),
            (["pubkey"], under_file, f"Not a directory\n\nCaused by:\n    reading {under_file}")]:
        with rows.row(f"{command} {path}"):
            expect_run(["--device", path] + command, err=f"Error: {err}\n".encode(), status=1)
    rows.check()
    expect("no directory created", os.path.exists(os.path.dirname(key)), False)
    os.remove(plain)
    # Bytes outside printable ASCII never reach the file system: the URL is refused first.
    odd = os.path.join(tmp.encode(), b"k\xff")
    expect_run([b"--device", odd, b"info"], status=1,
               err=b"error: Invalid value for '--device <device>': invalid device url \"" + odd +
                   b"\": InvalidUri(InvalidUriChar)\n")
    expect("nothing created", os.listdir(tmp), [])


def case_failed_write_keeps_old_key(tmp):
    """The new key cannot be written (file size limit of 0): the old key must survive intact."""
    key = os.path.join(tmp, "gateway.key")
    write(key, COMPACT_KEY, 0o600)

    def no_file_growth():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

    for command in (["key", "--generate"], ["provision"]):
        expect_run(["--device", key] + command, status=1, preexec=no_file_growth,
                   err=f"Error: File too large\n\nCaused by:\n    writing {key}\n".encode())
        expect("old key intact", read(key), COMPACT_KEY)
        expect("no temporary file left", sorted(os.listdir(tmp)), ["gateway.key"])


CLOSED_OUTPUT_REFUSAL = (b"Error: standard output cannot take the result, so nothing was changed\n\n"
                         b"Caused by:\n    it was closed when tarnwick started\n")


def case_closed_output(tmp):
    key = os.path.join(tmp, "gateway.key")
    # Standard output is a pipe whose reader has gone away.
    r, w = os.pipe()
    os.close(r)
    try:
        out, err, status = run("--device", key, "config", stdout=w)
    finally:
        os.close(w)
    expect("broken pipe", (err, status), (b"Error: Broken pipe\n", 1))
    # Standard output is closed. Files the command opens (the random source, the temporary key
    # file, the key file) must not take its place: the document is lost, never written into one
    # of them, and the command fails.
    write(key, COMPACT_KEY)
    key_string = expect_key(["--device", key, "key"])[0]
    for command, causes in [(["config"], b""), (["info"], b""), (["test"], b""),
                            (["key"], b"\n\nCaused by:\n    the key pair was not printed: key \"" +
                             key_string.encode() + b"\", name \"" +
                             expect_key(["--device", key, "key"])[1].encode() + b"\"")]:
        out, err, status = run("--device", key, *command, stdout=None, preexec=lambda: os.close(1))
        expect(f"{command} with closed stdout", (err, status),
               (b"Error: Bad file descriptor" + causes + b"\n", 1))
    # What would change the key file is refused before the change: the new key would be lost.
    for command in (["key", "--generate"], ["provision"]):
        out, err, status = run("--device", key, *command, stdout=None, preexec=lambda: os.close(1))
        expect(f"{command} with closed stdout", (err, status), (CLOSED_OUTPUT_REFUSAL, 1))
        expect(f"{command}: key file unchanged", read(key), COMPACT_KEY)
    expect("no stray files", sorted(os.listdir(tmp)), ["gateway.key"])
    expect_key(["--device", key, "key"])
    # Help and version have nowhere to go either.
    for args in (["-V"], ["help"]):
        out, err, status = run(*args, stdout=None, preexec=lambda: os.close(1))
        expect(f"{args} with closed stdout", (err, status), (b"", 1))
    # Standard error (and input) closed: the error report is lost, not written into a file the
    # command opened, and the status still tells.
    missing_dir = os.path.join(tmp, "no-such-dir", "k")

    def close_input_and_error():
        os.close(0)
        os.close(2)

    proc = subprocess.run(RUNNER + [BIN, "--device", missing_dir, "key", "--generate"],
                          stdout=subprocess.PIPE, preexec_fn=close_input_and_error, timeout=120)
    expect("closed stderr", (proc.stdout, proc.returncode), (b"", 1))
    # Both closed: a command that would succeed still fails for want of its output.
    proc = subprocess.run(RUNNER + [BIN, "--device", key, "key"],
                          preexec_fn=lambda: (os.close(1), os.close(2)), timeout=120)
    expect("closed stdout and stderr", proc.returncode, 1)
    expect("key file unchanged", read(key), COMPACT_KEY)
    expect("no stray files", sorted(os.listdir(tmp)), ["gateway.key"])


def case_stranded_temporary_files(tmp):
    """A writer killed with SIGKILL leaves its temporary file (a copy of a private key): the next
    write in the folder removes it, unless a live writer holds its lock."""
    import fcntl
    key = os.path.join(tmp, "gateway.key")
    stranded = os.path.join(tmp, ".tarnwick-tmp-Ab12Cd")
    live = os.path.join(tmp, ".tarnwick-tmp-Live01")
    other = os.path.join(tmp, ".tarnwick-tmp-not-ours")
    for path in (stranded, live, other):
        write(path, COMPACT_KEY, 0o600)
    # The live writer is another process holding the lock, as a writer does while it writes.
    holder = subprocess.Popen([sys.executable, "-c", """
import fcntl, sys
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
""", live], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        expect("holder", holder.stdout.readline(), b"locked\n")
        expect_key(["--device", key, "key", "--generate"])
        expect("left", sorted(os.listdir(tmp)),
               sorted(["gateway.key", os.path.basename(live), os.path.basename(other)]))
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    # The holder is gone: its file is now stale too.
    expect_key(["--device", key, "key", "--generate"])
    expect("left", sorted(os.listdir(tmp)), sorted(["gateway.key", os.path.basename(other)]))
    # Reading writes nothing, and cleans nothing.
    write(stranded, COMPACT_KEY, 0o600)
    expect_key(["--device", key, "key"])
    expect("kept by a read", os.path.exists(stranded), True)


CASES = [
    case_write_errors,
    case_failed_write_keeps_old_key,
    case_closed_output,
    case_stranded_temporary_files,
]
