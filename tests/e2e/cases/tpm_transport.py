"""How tarnwick reaches a TPM and what it says when it cannot: a socket whose queue is full or
where nothing listens, a lock file the user may not open, a simulator that was never started,
handles typed in ways that could name another place, reserved handles, full object slots, and a
regular file named like a TPM node."""

import json
import os
import shutil
import socket
import subprocess
import time

from e2e_support import Failure, Rows, Skip, expect, expect_result, invalid_device
from harness import RUNNER, run_process
from swtpm import DEFAULT_HANDLE, handle_text, tpm_case


def error_doc(what, result, kind):
    """A refusal under --error-format json: nothing on stdout, one JSON line naming `kind`."""
    expect(f"{what}: status and stdout (stderr {result.err!r})", (result.status, result.out),
           (1, b""))
    doc = json.loads(result.err)
    expect(f"{what}: kind", doc["kind"], kind)
    return doc


def full_queue(path):
    """A listening socket at `path` that never accepts, its queue filled with connections; the
    sockets, to be closed by the caller."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(0)
    held = [listener]
    while True:
        client = socket.socket(socket.AF_UNIX)
        client.setblocking(False)
        try:
            client.connect(path)
        except BlockingIOError:
            client.close()
            return held
        held.append(client)


def unreachable_sockets(fixture):
    """A socket whose one connection is taken and whose queue is full ends within the connect
    deadline as device-busy, not in a hang; a socket where nothing listens any more is
    no-answer, its errno named."""
    busy = fixture.path("busy")
    held = full_queue(busy)
    try:
        start = time.monotonic()
        try:
            result = run_process(RUNNER + [fixture.programs.tarnwick, "--error-format", "json",
                                           "--device", f"tpm://localhost{busy}", "status"],
                                 timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("tarnwick still waited for the connection after 60 s") from None
        took = time.monotonic() - start
    finally:
        for s in held:
            s.close()
    doc = error_doc("a full queue", result, "device-busy")
    expect("a full queue: error and causes", (doc["error"], doc["causes"]),
           (f"the TPM at {busy} takes no connection: another client holds it and its queue is "
            "full", ["EAGAIN (Resource temporarily unavailable) on every attempt for 10 s"]))
    # A bound that tells the connect deadline from a hang.
    if took > 30:
        raise Failure(f"the run took {took:.1f} s")

    gone = fixture.path("gone")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(gone)
    listener.close()  # the file stays, nothing listens
    doc = error_doc("nothing listens", fixture.tarnwick(
        "--error-format", "json", "--device", f"tpm://localhost{gone}", "status"), "no-answer")
    expect("nothing listens: error and causes", (doc["error"], doc["causes"]),
           (f"cannot connect the TPM at {gone}",
            ["ECONNREFUSED (Connection refused)",
             "nothing listens on the socket: the simulator is not running"]))


def lock_file_permission(fixture):
    """A lock file beside the socket that the user may not open (root's, mode 0600, the run as
    nobody) is a permission problem, with its path; nothing is made."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        raise Skip("needs root and setpriv to run tarnwick as another user")
    tpm = fixture.swtpm()
    lock = tpm.socket + ".lock"
    with open(lock, "w"):
        pass
    os.chmod(lock, 0o600)
    os.chmod(tpm.socket, 0o666)
    for folder in (fixture.work, tpm.folder):
        os.chmod(folder, 0o755)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    if run_process(nobody + ["test", "-w", tpm.socket]).status != 0:
        raise Skip(f"user 65534 cannot reach {tpm.socket}")
    result = run_process(nobody + tpm.argv("--error-format", "json", "provision"), timeout=60)
    doc = error_doc("provision as nobody", result, "permission")
    expect("error and causes", (doc["error"], doc["causes"]),
           (f"cannot open the TPM's lock file {lock}",
            ["EACCES (Permission denied)",
             "every user of this TPM must be able to open it for reading and writing"]))
    expect("retry", doc["retry"], False)
    expect("persistent handles", tpm.persistent(), [])


# (query, the message after 'invalid device url "URL": ')
HANDLE_TEXTS = [
    ("?handle=0x81030000&handle=0x81030001",
     'handle is given more than once ("0x81030000", "0x81030001"); give it once'),
    ("?handle=0x81030001&handle=0x81030001",
     'handle is given more than once ("0x81030001", "0x81030001"); give it once'),
    ("?handle=0x8103%30000", 'handle "0x8103%30000" is not 0x and 8 hexadecimal digits'),
    ("?handle=%30x81030000", 'handle "%30x81030000" is not 0x and 8 hexadecimal digits'),
    ("?handle=+0x81030000", 'handle "+0x81030000" is not 0x and 8 hexadecimal digits'),
    ("?handle=0x8103000+", 'handle "0x8103000+" is not 0x and 8 hexadecimal digits'),
]


def handle_as_typed(fixture):
    """A handle given twice, or with an escape or a "+", is refused before the TPM is opened,
    quoted as typed: key --generate must not replace a key at a place the operator did not
    write out."""
    tpm = fixture.swtpm()
    rows = Rows()
    for query, why in HANDLE_TEXTS:
        url = tpm.url() + query
        with rows.row(query):
            expect_result("key --generate", fixture.tarnwick("--device", url, "key", "--generate"),
                          1, out=b"", err=invalid_device(f'invalid device url "{url}": {why}'))
    rows.check()
    expect("persistent handles", tpm.persistent(), [])


def reserved_handles(fixture):
    """provision and key --generate refuse the handles the TCG keeps for primaries and device
    identities; reading one stays allowed."""
    tpm = fixture.swtpm()
    rows = Rows()
    for handle, what, first, last in (
            (0x81000001, "storage primary keys", 0x81000000, 0x8100FFFF),
            (0x81010001, "endorsement primary keys", 0x81010000, 0x8101FFFF),
            (0x81020000, "device identity keys (IAK, IDevID)", 0x81020000, 0x8102FFFF)):
        for command in (["provision"], ["key", "--generate"]):
            with rows.row(f"{' '.join(command)} at {handle_text(handle)}"):
                doc = error_doc(" ".join(command),
                                tpm.run("--error-format", "json", *command, handle=handle),
                                "usage")
                expect("error and causes", (doc["error"], doc["causes"]),
                       (f"TPM handle {handle_text(handle)} is in the range the TCG keeps for "
                        f"{what} ({handle_text(first)}-{handle_text(last)}); nothing was changed",
                        ["this tool puts its key at 0x81030000-0x817fffff (0x81030000 unless "
                         "?handle= names another)"]))
        with rows.row(f"status at {handle_text(handle)}"):
            expect_result("status", tpm.run("status", handle=handle), 0, err=b"")
    rows.check()
    expect("persistent handles", tpm.persistent(), [])
    expect("transient objects", tpm.transient(), [])


def not_started(fixture):
    """A simulator never sent TPM2_Startup answers TPM_RC_INITIALIZE to everything: tarnwick
    says so and what it needs, and does not reject the unit."""
    tpm = fixture.swtpm(started=False)
    doc = error_doc("status", tpm.run("--error-format", "json", "status"), "no-device")
    expect("error and causes", (doc["error"], doc["causes"]),
           (f"the TPM at {tpm.socket} was not started",
            ["it answered TPM2_ReadPublic with TPM_RC_INITIALIZE (0x100): the TPM is not "
             "started or was started already",
             "a simulator needs TPM2_Startup: start swtpm with --flags startup-clear, or send it "
             "with tpm2_startup -c"]))
    expect("response code", doc["response_code"]["name"], "TPM_RC_INITIALIZE")


def full_slots(fixture):
    """With every object slot taken by another program's objects, the commands that only read
    say that the TPM's memory is full and flush nothing; key --generate, which changes the unit
    on a TPM without a resource manager, flushes them and goes on."""
    tpm = fixture.swtpm()
    expect_result("provision", tpm.make_key("provision"), 0, err=b"")
    for n in range(3):
        tpm.tool("tpm2_createprimary", "-C", "o", "-c", tpm.fixture.path(f"other{n}.ctx"))
    others = tpm.transient()
    expect("another program's objects", len(others), 3)
    rows = Rows()
    for command, refused in ((["status"], "TPM2_ReadPublic"), (["key"], "TPM2_ReadPublic"),
                             (["config"], "TPM2_ReadPublic"),
                             (["sign", "--message", "00"], "TPM2_ReadPublic")):
        with rows.row(" ".join(command)):
            doc = error_doc(" ".join(command), tpm.run("--error-format", "json", *command),
                            "device-busy")
            expect("error and causes", (doc["error"], doc["causes"]),
                   (f"the TPM's memory is full: it refused {refused}: TPM_RC_OBJECT_MEMORY "
                    "(0x902): no room for another loaded object",
                    ["transient objects and sessions of other programs, or left by killed "
                     "runs, take all its slots",
                     "provision flushes what killed runs left behind, and changes nothing on a "
                     "unit that holds its key"]))
            expect("transient objects after it", tpm.transient(), others)
    rows.check()
    expect_result("key --generate", tpm.make_key("key", "--generate"), 0, err=b"")
    expect("transient objects after key --generate", tpm.transient(), [])
    expect("persistent handles", tpm.persistent(), [DEFAULT_HANDLE])


def detect_regular_files(fixture):
    """detect writes nothing into regular files named like a TPM node or an I2C adapter: they
    are problems, left byte for byte as they were."""
    root = fixture.path("root")
    os.makedirs(os.path.join(root, "dev"))
    content = b"not a device\n"
    names = ("tpm0", "tpmrm0", "i2c-1")
    for name in names:
        with open(os.path.join(root, "dev", name), "wb") as f:
            f.write(content)
    env = dict(os.environ, TARNWICK_DEVICE_ROOT=root)
    result = run_process(RUNNER + [fixture.programs.tarnwick, "detect"], env=env, timeout=60)
    expect_result("detect", result, 0, err=b"")
    doc = json.loads(result.out)
    expect("chips and tpms", (doc["chips"], doc["tpms"]), ([], []))
    problems = {p["device"]: (p["kind"], p["error"]) for p in doc["problems"]}
    rows = Rows()
    for name in ("tpmrm0", "tpm0"):
        with rows.row(name):
            node = os.path.join(root, "dev", name)
            expect("problem", problems.get(f"tpm://{name}"),
                   ("no-device", f"cannot open the TPM at {node}: it is not a character device, "
                                 "so no TPM's node; nothing was written to it"))
    for name in names:
        with rows.row(f"{name} unchanged"):
            with open(os.path.join(root, "dev", name), "rb") as f:
                expect("content", f.read(), content)
    rows.check()


CASES = [
    tpm_case("unreachable_sockets", unreachable_sockets),
    tpm_case("lock_file_permission", lock_file_permission),
    tpm_case("handle_as_typed", handle_as_typed),
    tpm_case("reserved_handles", reserved_handles),
    tpm_case("not_started", not_started),
    tpm_case("full_slots", full_slots),
    tpm_case("detect_regular_files", detect_regular_files),
]
