"""Paths that name no key file (special files, /dev, a query or a fragment), the longest names
a file system takes, and a file too long for a key."""

import os
import socket
import stat

from cli_support import (COMPACT_KEY, Failure, expect, expect_key, expect_run, invalid_device, read,
                         write)


def snapshot(path):
    """What must not change about a file-system object: its type, mode, identity, device number,
    size, modification time, and for a directory its entries."""
    st = os.lstat(path)
    snap = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_ino, st.st_rdev, st.st_size,
            st.st_mtime_ns)
    if stat.S_ISDIR(st.st_mode):
        snap += (tuple(sorted(os.listdir(path))),)
    return snap


ALL_COMMANDS = (["info"], ["key"], ["key", "--generate"], ["provision"], ["test"], ["config"],
                ["bench", "-i", "1"])


def case_special_files_are_refused(tmp):
    """Anything but a regular file is refused with its path and kind, and left as it was; no
    command hangs on a FIFO without a writer."""
    objects = []  # (path, kind in the message)
    os.mkdir(os.path.join(tmp, "dir"))
    write(os.path.join(tmp, "dir", "inside"), b"x")
    objects.append((os.path.join(tmp, "dir"), "a directory"))
    os.mkfifo(os.path.join(tmp, "fifo"))
    objects.append((os.path.join(tmp, "fifo"), "a FIFO"))
    os.symlink("fifo", os.path.join(tmp, "link-to-fifo"))
    objects.append((os.path.join(tmp, "link-to-fifo"), "a FIFO"))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.path.join(tmp, "sock"))
    sock.close()
    objects.append((os.path.join(tmp, "sock"), "a socket"))
    # Device nodes of our own, never the machine's /dev (needs root, as CI runs).
    try:
        os.mknod(os.path.join(tmp, "i2c-1"), stat.S_IFCHR | 0o600, os.makedev(89, 1))
        objects.append((os.path.join(tmp, "i2c-1"), "a character device"))
        os.mknod(os.path.join(tmp, "loop0"), stat.S_IFBLK | 0o600, os.makedev(7, 0))
        objects.append((os.path.join(tmp, "loop0"), "a block device"))
    except PermissionError:
        print("note: not root, device-node rows skipped")
    before = {p: snapshot(p) for p, _ in objects}
    listing = sorted(os.listdir(tmp))
    for path, kind in objects:
        refusal = invalid_device(f'key file "{path}" is {kind}, not a regular file')
        for command in ALL_COMMANDS:
            expect_run(["--device", path] + command, err=refusal, status=1)
        expect_run(["--device", "file://localhost" + path, "provision"], err=refusal, status=1)
    expect("objects unchanged", {p: snapshot(p) for p, _ in objects}, before)
    expect("nothing created", sorted(os.listdir(tmp)), listing)


def in_dev(path, name):
    return invalid_device(f'key file "{path}" is in /dev, which holds device nodes, not key files; '
                          f'for a secure element on /dev/{name} use ecc://{name}')


def case_paths_in_dev_are_refused(tmp):
    """A key file directly in /dev is a slip for the chip's URL: refused from the text alone,
    whether the node exists or not, and nothing is ever made there. The names are our own, so
    that a program that failed this could not replace a node of the machine's."""
    absent = "/dev/tarnwick-no-such-node"
    made = [absent, "/dev/tarnwick-i2c-9", "/dev/tarnwick-tty"]
    try:
        for url, path, name in [
                (absent, absent, "tarnwick-no-such-node"),
                ("/dev/tarnwick-i2c-9", "/dev/tarnwick-i2c-9", "tarnwick-i2c-9"),
                ("//dev//tarnwick-tty", "//dev//tarnwick-tty", "tarnwick-tty"),
                ("/dev/./tarnwick-i2c-9", "/dev/./tarnwick-i2c-9", "tarnwick-i2c-9"),
                ("/dev/shm/../tarnwick-i2c-9", "/dev/shm/../tarnwick-i2c-9", "tarnwick-i2c-9"),
                ("file://localhost/dev/tarnwick-i2c-9", "/dev/tarnwick-i2c-9", "tarnwick-i2c-9")]:
            for command in (["provision"], ["key", "--generate"], ["info"], ["config"]):
                expect_run(["--device", url] + command, err=in_dev(path, name), status=1)
        # The chip's query on a key file's URL: refused for the query before anything else.
        url = "file://localhost/dev/tarnwick-i2c-9?slot=1"
        expect_run(["--device", url, "provision"], status=1, err=invalid_device(
            f'invalid device url "{url}": a key-file path may not contain "?" or "#"'))
        # An existing node is refused the same way (only commands that would merely read it, so
        # that a failure here could not replace the machine's /dev/null).
        for command in (["info"], ["key"], ["test"], ["config"]):
            expect_run(["--device", "/dev/null"] + command, err=in_dev("/dev/null", "null"), status=1)
        expect("/dev/null still a character device", stat.S_ISCHR(os.stat("/dev/null").st_mode), True)
        # Detours through symbolic links end in /dev too.
        detour = os.path.join(tmp, "detour.key")
        os.symlink(absent, detour)
        os.symlink("/dev", os.path.join(tmp, "devdir"))
        via_dir = os.path.join(tmp, "devdir", "tarnwick-no-such-node")
        for path in (detour, via_dir):
            for command in (["provision"], ["info"]):
                expect_run(["--device", path] + command, err=in_dev(path, "tarnwick-no-such-node"),
                           status=1)
        expect("nothing made in /dev", [p for p in made if os.path.lexists(p)], [])
    finally:
        for p in made:
            if os.path.lexists(p) and stat.S_ISREG(os.lstat(p).st_mode):
                os.unlink(p)
    # A subdirectory of /dev is an ordinary place.
    if os.path.isdir("/dev/shm"):
        key = f"/dev/shm/tarnwick-cli-{os.getpid()}.key"
        try:
            expect_run(["--device", key, "info"],
                       out=f'{{\n  "type": "ed25519",\n  "path": "{key}"\n}}\n'.encode())
        finally:
            if os.path.lexists(key):
                os.unlink(key)


def case_query_or_fragment_is_refused(tmp):
    """A "?" or "#" would start a query or a fragment, and the text before it names another file:
    here another unit's key, which must be neither read, created nor replaced."""
    unit = os.path.join(tmp, "unit")
    write(unit, COMPACT_KEY, 0o600)
    before = snapshot(unit)
    for name in ("unit#7.key", "unit?b.key", "unit?x=1", "unit#frag", "unit?", "unit#"):
        path = os.path.join(tmp, name)
        for text in (path, "file://localhost" + path):
            refusal = invalid_device(
                f'invalid device url "{text}": a key-file path may not contain "?" or "#"')
            for command in ALL_COMMANDS:
                expect_run(["--device", text] + command, err=refusal, status=1)
    expect("unit unchanged", (read(unit), snapshot(unit)), (COMPACT_KEY, before))
    expect("nothing created", sorted(os.listdir(tmp)), ["unit"])


def case_longest_names_work(tmp):
    """Every name the file system takes can be a key file: the temporary file beside it has a
    name of its own length, not the key file's name with more added."""
    for length in (244, 255):
        key = os.path.join(tmp, "k" * length)
        first, _ = expect_key(["--device", key, "key", "--generate"])
        second, _ = expect_key(["--device", key, "key", "--generate"])
        if first == second:
            raise Failure(f"{length}-byte name: key --generate kept the old key")
        expect_key(["--device", key, "provision"])
        expect_run(["--device", key, "info"],
                   out=f'{{\n  "type": "ed25519",\n  "path": "{key}"\n}}\n'.encode())
    expect("no stray files", sorted(os.listdir(tmp)), ["k" * 244, "k" * 255])


def case_long_file_is_not_read_whole(tmp):
    key = os.path.join(tmp, "long.key")
    data = COMPACT_KEY + b"\0" * 300
    write(key, data)
    for command in (["key"], ["info"], ["bench", "-i", "1"]):
        expect_run(["--device", key] + command, status=1,
                   err=f'Error: key file "{key}" is longer than 256 bytes, too long for a key\n'.encode())
    expect("long file kept", read(key), data)


CASES = [
    case_special_files_are_refused,
    case_paths_in_dev_are_refused,
    case_query_or_fragment_is_refused,
    case_longest_names_work,
    case_long_file_is_not_read_whole,
]
