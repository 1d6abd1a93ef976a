"""Only this tool's key is its own: keys that another program made with this tool's template and a
password are foreign, never used, never counted against and never evicted; provisioning during a
dictionary-attack lockout gives a key that signs at once; and runs killed in the middle of the
ownership proof leave no session behind for long. tpm2-tools makes the other keys and reads the
TPM's lockout counter (tpm2_getcap properties-variable) as the witness."""

import json
import os
import re
import shutil
import subprocess

import pki_checks
from e2e_support import Failure, Rows, Skip, expect, expect_result, key_doc, report_of
from swtpm import DEFAULT_HANDLE, handle_text, tpm_case

OTHER_HANDLE = 0x81030001
POLICY_SECRET = 0x151

# The attributes of this tool's key before and after it carried noDA, as tpm2-tools names them.
EARLIER_ATTRIBUTES = "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|decrypt|sign"
UNIT_ATTRIBUTES = "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|decrypt|sign"

P256_P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF

ADVICE = ("its owner may remove it with `tpm2_evictcontrol -C o -c 0x81030000`, or give this "
          "unit's key another handle with ?handle=; this tool never removes a key it did not make")

WHY_WITHOUT_NO_DA = ("its template lacks noDA, which this tool's key has (an earlier build made "
                     "keys without it): a key without noDA is never sent an authorisation, since a "
                     "wrong one would count toward the TPM's dictionary-attack lockout")
WHY_PASSWORD = ("it refuses the empty authorisation this tool's key has (TPM_RC_BAD_AUTH (0x9a2): "
                "the authorization failed without lockout implications, session 1)")


def need_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise Skip(f"not installed: {' '.join(missing)}")


def point_y(public_file):
    """The y coordinate of the ECC key in a TPM2B_PUBLIC file of tpm2_create (scheme, symmetric
    algorithm and KDF NULL)."""
    with open(public_file, "rb") as f:
        data = f.read()
    at = 2 + 2 + 2 + 4  # size, type, name algorithm, attributes
    at += 2 + int.from_bytes(data[at:at + 2], "big")  # authPolicy
    at += 2 + 2 + 2 + 2  # symmetric, scheme, curve, KDF
    at += 2 + int.from_bytes(data[at:at + 2], "big")  # x
    size = int.from_bytes(data[at:at + 2], "big")
    return int.from_bytes(data[at + 2:at + 2 + size], "big")


def password_key(tpm, handle, attributes, password, compactable=True):
    """Another program's key at `handle`: made under the owner's primary by tpm2-tools with
    `attributes`, scheme NULL and `password`, made persistent, nothing transient left. With
    `compactable`, drawn until its point has a compact form, so that nothing but its template and
    its password can tell it from this tool's key."""
    folder = os.path.join(tpm.folder, f"key-{handle:08x}")
    os.makedirs(folder, exist_ok=True)
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    tpm.tool("tpm2_createprimary", "-C", "o", "-c", at("primary.ctx"))
    for _ in range(40):
        tpm.tool("tpm2_create", "-C", at("primary.ctx"), "-G", "ecc256", "-a", attributes,
                 "-p", password, "-u", at("key.pub"), "-r", at("key.priv"))
        tpm.tool("tpm2_flushcontext", "-t")
        y = point_y(at("key.pub"))
        if not compactable or y <= P256_P - y:
            break
    else:
        raise Failure("40 keys in a row without a compact form")
    tpm.tool("tpm2_load", "-C", at("primary.ctx"), "-u", at("key.pub"), "-r", at("key.priv"),
             "-c", at("key.ctx"))
    tpm.tool("tpm2_evictcontrol", "-C", "o", "-c", at("key.ctx"), handle_text(handle))
    tpm.tool("tpm2_flushcontext", "-t")


def dictionary_attack(tpm):
    """The TPM's lockout counter and whether it is in lockout, as tpm2_getcap shows them."""
    shown = tpm.tool("tpm2_getcap", "properties-variable").out.decode()
    counter = re.search(r"^TPM2_PT_LOCKOUT_COUNTER: (0x[0-9a-fA-F]+)$", shown, re.MULTILINE)
    locked = re.search(r"^\s*inLockout:\s+([01])$", shown, re.MULTILINE)
    if not counter or not locked:
        raise Failure(f"tpm2_getcap properties-variable printed {shown!r}")
    return int(counter.group(1), 16), locked.group(1) == "1"


def loaded_sessions(tpm):
    out = tpm.tool("tpm2_getcap", "handles-loaded-session").out.decode()
    return re.findall(r"^- (0x[0-9a-fA-F]+)$", out, re.MULTILINE)


def occupied(why):
    return (b"Error: TPM handle 0x81030000 holds a key this tool did not make: " + why.encode() +
            b"; nothing was changed\n\nCaused by:\n    " + ADVICE.encode() + b"\n")


def status_doc(tpm, why):
    return (json.dumps({"state": "foreign", "path": tpm.socket,
                        "handle": handle_text(DEFAULT_HANDLE), "key": None, "name": None,
                        "why": why}, indent=2) + "\n").encode()


def password_keys_are_foreign(fixture):
    """Keys that tpm2-tools made with a password at the default handle, one with the template
    of this tool's earlier builds (no noDA) and one with today's (noDA): status says foreign
    with the reason, every command that would use, name or replace the key refuses it as
    handle-occupied, the key stays as it was, the TPM's lockout counter never moves, and
    nothing transient or any session stays behind."""
    need_tools("tpm2_getcap")
    rows = Rows()
    for attributes, why in ((EARLIER_ATTRIBUTES, WHY_WITHOUT_NO_DA),
                            (UNIT_ATTRIBUTES, WHY_PASSWORD)):
        with rows.row(attributes):
            tpm = fixture.swtpm("noda" if "noda" in attributes else "earlier")
            password_key(tpm, DEFAULT_HANDLE, attributes, "secret")
            pem = os.path.join(tpm.folder, "before.pem")
            before = tpm.tool("tpm2_readpublic", "-c", handle_text(DEFAULT_HANDLE), "-f", "pem",
                              "-o", pem).out
            expect("lockout counter before", dictionary_attack(tpm), (0, False))
            runs = [
                (["status"], 0, status_doc(tpm, why), b""),
                (["provision"], 1, b"", occupied(why)),
                (["key"], 1, b"", occupied(why)),
                (["key", "--generate"], 1, b"", occupied(why)),
                (["pubkey"], 1, b"", occupied(why)),
                (["sign", "--message", "00"], 1, b"", occupied(why)),
                (["csr", "--subject", "CN=a"], 1, b"", occupied(why)),
                (["bench", "-i", "2"], 1, b"", occupied(why)),
            ]
            for args, status, out, err in runs:
                expect_result(" ".join(args), tpm.run(*args), status, out=out, err=err)
                expect(f"lockout counter after {' '.join(args)}", dictionary_attack(tpm),
                       (0, False))
            kind = json.loads(tpm.run("--error-format", "json", "key", "--generate").err)["kind"]
            expect("key --generate: kind", kind, "handle-occupied")
            tested = tpm.run("test")
            report = json.loads(report_of(tested.out))
            expect("test: result and template check",
                   (tested.status, report["result"], report["tests"]["template(0x81030000)"]),
                   (0, "fail", {"checks": {"expected": "this tool's key", "found": why},
                                "result": "fail"}))
            expect("lockout counter after test", dictionary_attack(tpm), (0, False))
            expect("the key, as tpm2-tools reads it",
                   tpm.tool("tpm2_readpublic", "-c", handle_text(DEFAULT_HANDLE), "-f", "pem",
                            "-o", pem + ".after").out, before)
            expect("persistent handles", tpm.persistent(), [DEFAULT_HANDLE])
            expect("transient objects", tpm.transient(), [])
            expect("loaded sessions", loaded_sessions(tpm), [])
            tpm.stop()
    rows.check()


def provision_during_lockout(fixture):
    """A TPM in dictionary-attack lockout (wrong passwords on another program's key without
    noDA): provision makes a key that signs at once, and the self-tests pass; the lockout stays
    as it was."""
    need_tools("tpm2_sign", "tpm2_getcap")
    tpm = fixture.swtpm()
    password_key(tpm, OTHER_HANDLE, EARLIER_ATTRIBUTES, "secret", compactable=False)
    digest = fixture.path("digest")
    with open(digest, "wb") as f:
        f.write(bytes(32))
    counter, locked = 0, False
    for _ in range(10):
        if locked:
            break
        tpm.tool("tpm2_sign", "-c", handle_text(OTHER_HANDLE), "-p", "wrong", "-g", "sha256",
                 "-d", "-o", fixture.path("sig"), digest, check=False)
        counter, locked = dictionary_attack(tpm)
    expect("the TPM is in lockout", locked, True)

    provisioned = tpm.make_key("provision")
    expect_result("provision during the lockout", provisioned, 0, err=b"")
    key, _ = key_doc(provisioned.out)
    pubkey = json.loads(tpm.run("pubkey").out)
    challenge = os.urandom(32)
    signed = tpm.run("sign", "--message", challenge.hex())
    expect_result("sign during the lockout", signed, 0, err=b"")
    expect("openssl accepts the signature",
           pki_checks.openssl_verifies(pubkey["pem"], challenge,
                                       bytes.fromhex(json.loads(signed.out)["signature"])), True)
    tested = tpm.run("test")
    expect_result("test during the lockout", tested, 0, err=b"")
    expect("test's result", json.loads(report_of(tested.out))["result"], "pass")
    expect("key", key_doc(tpm.run("key").out)[0], key)
    expect("lockout counter and state afterwards", dictionary_attack(tpm), (counter, True))


def killed_during_the_proof(fixture):
    """key killed after the TPM answered its PolicySecret until the killed runs' policy sessions
    take every session slot (swtpm keeps three): a run that only reads then says that the memory
    is full and flushes nothing, provision flushes what the killed runs left and changes nothing
    on the provisioned unit, and key prints the key again."""
    tpm = fixture.swtpm()
    made = tpm.make_key("provision")
    expect_result("provision", made, 0, err=b"")
    rows = Rows()
    for kill in range(3):
        with rows.row(f"kill {kill}"):
            with tpm.cut((POLICY_SECRET, 1), "kill") as proxy:
                proc = subprocess.Popen(tpm.argv("key", url=proxy.url()),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                proxy.attach(proc)
                proc.communicate(timeout=60)
            expect("killed at PolicySecret", (proxy.fired, proc.returncode), (True, -9))
    rows.check()
    left = loaded_sessions(tpm)
    expect("sessions the killed runs left", len(left), 3)
    full = tpm.run("--error-format", "json", "key")
    doc = json.loads(full.err)
    expect("key's answer", (full.status, full.out, doc["kind"], doc["error"], doc["causes"][-1]),
           (1, b"", "device-busy", "the TPM's memory is full: it refused TPM2_StartAuthSession: "
                 "TPM_RC_SESSION_MEMORY (0x903): no room for another session",
            "provision flushes what killed runs left behind, and changes nothing on a unit that "
            "holds its key"))
    expect("sessions after key", loaded_sessions(tpm), left)
    again = tpm.run("--error-format", "json", "provision")
    expect("provision: kind", json.loads(again.err)["kind"], "already-provisioned")
    expect("loaded sessions after provision", loaded_sessions(tpm), [])
    expect("transient objects", tpm.transient(), [])
    expect_result("key after provision", tpm.run("key"), 0, out=made.out, err=b"")


CASES = [
    tpm_case("password_keys_are_foreign", password_keys_are_foreign, timeout=180),
    tpm_case("provision_during_lockout", provision_during_lockout),
    tpm_case("killed_during_the_proof", killed_during_the_proof),
]
