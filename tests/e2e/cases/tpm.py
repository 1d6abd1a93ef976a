"""A TPM 2.0 (a fresh swtpm per case): the station loop from nothing to a verified CSR, what each
state of the handle answers, two provisions at once, bad URLs and handles, and cross-checks with
tpm2-tools and openssl over the same socket."""

import json
import os
import re
import subprocess
import time

import bench_figures
import pki_checks
from e2e_support import (Failure, Rows, expect, expect_result, invalid_device, key_doc, report_of,
                         verify)
from swtpm import DEFAULT_HANDLE, chance_of_the_draw, handle_text, tpm_case

OTHER_HANDLE = 0x81030001

# The unit key's template as tpm2_readpublic shows it.
TOOLS_ATTRIBUTES = "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|decrypt|sign"

PROVISIONED_CONFIG = """{
  "handle": "%s",
  "type": "ecc",
  "curve": "nist_p256",
  "attributes": [
    "fixedTPM",
    "fixedParent",
    "sensitiveDataOrigin",
    "userWithAuth",
    "noDA",
    "decrypt",
    "sign"
  ],
  "name_alg": "sha256",
  "scheme": "null",
  "auth_policy": "",
  "template": "unit-key"
}
"""

TEST_PASS = """{
  "result": "pass",
  "tests": {
    "ecdh(%(h)s)": {
      "checks": "ok",
      "result": "pass"
    },
    "sign(%(h)s)": {
      "checks": "ok",
      "result": "pass"
    },
    "template(%(h)s)": {
      "checks": "%(key)s",
      "result": "pass"
    }
  }
}
"""


def status_doc(tpm, state, key=None, name=None, handle=DEFAULT_HANDLE, why=None):
    doc = {"state": state, "path": tpm.socket, "handle": handle_text(handle), "key": key,
           "name": name}
    if why is not None:
        doc["why"] = why
    return (json.dumps(doc, indent=2) + "\n").encode()


def document(what, result):
    expect_result(what, result, 0, err=b"")
    return json.loads(result.out)


def error_json(what, result, kind):
    """A refusal under --error-format json: nothing on stdout, one JSON line naming `kind`."""
    expect(f"{what}: status and stdout", (result.status, result.out), (1, b""))
    lines = result.err.split(b"\n")
    expect(f"{what}: stderr is one line", (len(lines), lines[-1]), (2, b""))
    doc = json.loads(lines[0])
    expect(f"{what}: kind", doc["kind"], kind)
    return doc


def already_provisioned(key, name, handle=DEFAULT_HANDLE):
    return (f"Error: TPM handle {handle_text(handle)} already holds this tool's key\n\n"
            "Caused by:\n"
            "    0: the unit is already provisioned: nothing was created or made persistent\n"
            f"    1: its key is {key} ({name})\n").encode()


def occupied(why, handle=DEFAULT_HANDLE):
    h = handle_text(handle)
    return (f"Error: TPM handle {h} holds a key this tool did not make: {why}; nothing was "
            "changed\n\nCaused by:\n"
            f"    its owner may remove it with `tpm2_evictcontrol -C o -c {h}`, or give this "
            "unit's key another handle with ?handle=; this tool never removes a key it did not "
            "make\n").encode()


def not_provisioned(handle=DEFAULT_HANDLE):
    return (f"Error: the unit is not provisioned: TPM handle {handle_text(handle)} holds no key "
            "yet; run provision\n").encode()


def readpublic(tpm, handle, name):
    """tpm2_readpublic's text and PEM of the key at `handle`."""
    pem = tpm.fixture.path(name)
    shown = tpm.tool("tpm2_readpublic", "-c", handle_text(handle), "-f", "pem", "-o", pem)
    with open(pem) as f:
        return shown.out.decode(), f.read()


def station_from_nothing(fixture):
    """The station loop on a fresh TPM: status, provision, key, pubkey, sign, csr, test, info
    and config; openssl checks the signature and the request against pubkey's PEM."""
    tpm = fixture.swtpm()
    expect_result("status before", tpm.run("status"), 0, out=status_doc(tpm, "empty"), err=b"")
    expect_result("config before", tpm.run("config"), 0,
                  out=b'{\n  "handle": "0x81030000",\n  "state": "empty"\n}\n', err=b"")
    provisioned = tpm.make_key("provision")
    expect_result("provision", provisioned, 0, err=b"")
    key, name = key_doc(provisioned.out)
    expect_result("key", tpm.run("key"), 0, out=provisioned.out, err=b"")
    expect_result("status", tpm.run("status"), 0, out=status_doc(tpm, "provisioned", key, name),
                  err=b"")

    pubkey = document("pubkey", tpm.run("pubkey"))
    expect("pubkey: key and name", (pubkey["key"], pubkey["name"]), (key, name))
    pki_checks.check_pubkey(pubkey)

    challenge = os.urandom(32)
    signed = document("sign", tpm.run("sign", "--message", challenge.hex()))
    expect("sign: key", signed["key"], key)
    signature = bytes.fromhex(signed["signature"])
    expect("openssl accepts the signature",
           pki_checks.openssl_verifies(pubkey["pem"], challenge, signature), True)
    expect("openssl accepts it for another challenge",
           pki_checks.openssl_verifies(pubkey["pem"], challenge[::-1], signature), False)
    verified = fixture.tarnwick("verify", "--key", key, "--signature", signature.hex(),
                                "--message", challenge.hex())
    expect_result("verify", verified, 0, err=b"",
                  out=f'{{\n  "key": "{key}",\n  "valid": true\n}}\n'.encode())

    subject = "CN=gw-0042,O=Example\\, Ltd,C=DE"
    request = document("csr", tpm.run("csr", "--subject", subject))
    expect("csr: key", request["key"], key)
    pki_checks.check_csr(request["csr"], pubkey["pem"], subject)

    report = (TEST_PASS % {"h": handle_text(DEFAULT_HANDLE), "key": key}).encode()
    for args, signatures in ((["test"], 1), (["test", "--count", "3"], 3)):
        tested = tpm.run(*args)
        expect_result(" ".join(args), tested, 0, err=b"")
        expect(f"{' '.join(args)}: report", report_of(tested.out), report)
        # Each signature is printed as it is made, as on a chip.
        expect(f"{' '.join(args)}: signature lines, each verified", verify(key, tested.out),
               signatures)

    # bench signs with the key at the handle; both figures come from one measured total.
    benched = tpm.run("bench", "-i", "5")
    expect_result("bench -i 5", benched, 0, err=b"")
    figures = re.fullmatch(
        rb'\{\n  "avg_ms": ([0-9.]+),\n  "iterations": 5,\n  "rate": ([0-9.]+)\n\}\n', benched.out)
    if not figures or not bench_figures.agree(5, float(figures.group(1)),
                                              float(figures.group(2))):
        raise Failure(f"bench -i 5 printed {benched.out!r}")

    info = document("info", tpm.run("info"))
    expect("info members", list(info), ["manufacturer", "manufacturer_id", "vendor",
                                        "firmware_version", "spec_level", "spec_revision",
                                        "spec_date", "ek_certificate", "path"])
    # swtpm's own answers: IBM's reference TPM, no endorsement key certificate provisioned.
    expect("info: manufacturer, id, path, EK certificates",
           (info["manufacturer"], info["manufacturer_id"], info["path"], info["ek_certificate"]),
           ("IBM", "0x49424d00", tpm.socket, {"rsa": False, "ecc": False}))
    expect_result("config", tpm.run("config"), 0,
                  out=(PROVISIONED_CONFIG % handle_text(DEFAULT_HANDLE)).encode(), err=b"")
    expect("transient objects left", tpm.transient(), [])


def tools_cross_check(fixture):
    """tpm2-tools reads back what provision left: the same PEM as pubkey, the handle listed,
    the template's attributes, nothing transient; once it evicts the key, status says empty."""
    tpm = fixture.swtpm()
    expect("persistent handles before", tpm.persistent(), [])
    key, name = key_doc(tpm.make_key("provision").out)
    pubkey = document("pubkey", tpm.run("pubkey"))
    shown, pem = readpublic(tpm, DEFAULT_HANDLE, "readpublic.pem")
    expect("tpm2_readpublic's PEM", pem, pubkey["pem"])
    attributes = re.search(r"^attributes:\n  value: (.*)$", shown, re.MULTILINE)
    expect("tpm2_readpublic's attributes", attributes and attributes.group(1), TOOLS_ATTRIBUTES)
    for field, value in (("name-alg", "sha256"), ("type", "ecc"), ("curve-id", "NIST p256"),
                         ("scheme", "null")):
        m = re.search(rf"^{field}:\n  value: (.*)$", shown, re.MULTILINE)
        expect(f"tpm2_readpublic's {field}", m and m.group(1), value)
    expect("tpm2_getcap handles-persistent", tpm.persistent(), [DEFAULT_HANDLE])
    expect("tpm2_getcap handles-transient", tpm.transient(), [])

    tpm.tool("tpm2_evictcontrol", "-C", "o", "-c", handle_text(DEFAULT_HANDLE))
    expect("persistent handles after the eviction", tpm.persistent(), [])
    expect_result("status", tpm.run("status"), 0, out=status_doc(tpm, "empty"), err=b"")
    expect_result("key", tpm.run("key"), 1, out=b"", err=not_provisioned())
    # The next provision makes a new key.
    again = tpm.make_key("provision")
    expect_result("provision after the eviction", again, 0, err=b"")
    if key_doc(again.out)[0] == key:
        raise Failure(f"provision after the eviction printed the evicted key {key} ({name})")


def handle_states(fixture):
    """What each state of a handle answers: this tool's key, another program's key (made with
    tpm2-tools' own template), and nothing; provision and key --generate never touch another
    program's key, and key --generate replaces this tool's."""
    tpm = fixture.swtpm()
    tpm.foreign_key(OTHER_HANDLE)
    before, before_pem = readpublic(tpm, OTHER_HANDLE, "foreign-before.pem")
    why = ("its template is not this tool's (attributes 0x00040072, scheme 0x0018, curve 0x0003,"
           " 0 bytes of policy)")
    expect_result("status of the foreign handle", tpm.run("status", handle=OTHER_HANDLE), 0,
                  out=status_doc(tpm, "foreign", handle=OTHER_HANDLE, why=why), err=b"")
    config = document("config of the foreign handle", tpm.run("config", handle=OTHER_HANDLE))
    expect("config: template, scheme", (config["template"], config["scheme"]), ("other", "ecdsa"))

    rows = Rows()
    for command in (["provision"], ["key"], ["key", "--generate"], ["pubkey"],
                    ["sign", "--message", "00"], ["csr", "--subject", "CN=a"]):
        with rows.row(" ".join(command)):
            expect_result(" ".join(command), tpm.run(*command, handle=OTHER_HANDLE), 1, out=b"",
                          err=occupied(why, OTHER_HANDLE))
    with rows.row("kind"):
        error_json("provision", tpm.run("--error-format", "json", "provision",
                                        handle=OTHER_HANDLE), "handle-occupied")
    rows.check()
    expect("the foreign key, as tpm2-tools reads it", readpublic(tpm, OTHER_HANDLE, "after.pem"),
           (before, before_pem))
    expect("persistent handles", tpm.persistent(), [OTHER_HANDLE])
    expect("transient objects", tpm.transient(), [])

    # This tool's key beside it, at the default handle.
    first = tpm.make_key("provision")
    expect_result("provision", first, 0, err=b"")
    key, name = key_doc(first.out)
    expect_result("provision again", tpm.run("provision"), 1, out=b"",
                  err=already_provisioned(key, name))
    doc = error_json("provision again", tpm.run("--error-format", "json", "provision"),
                     "already-provisioned")
    expect("its causes", doc["causes"][-1], f"its key is {key} ({name})")
    generated = tpm.make_key("key", "--generate")
    expect_result("key --generate", generated, 0, err=b"")
    new_key, new_name = key_doc(generated.out)
    if new_key == key:
        raise Failure("key --generate kept the old key")
    expect_result("key after key --generate", tpm.run("key"), 0, out=generated.out, err=b"")
    expect_result("status after key --generate", tpm.run("status"), 0,
                  out=status_doc(tpm, "provisioned", new_key, new_name), err=b"")
    expect("the foreign key after key --generate", readpublic(tpm, OTHER_HANDLE, "last.pem"),
           (before, before_pem))
    expect("persistent handles at the end", tpm.persistent(), [DEFAULT_HANDLE, OTHER_HANDLE])
    expect("transient objects at the end", tpm.transient(), [])

    # An empty handle: nothing to use, and key --generate makes the first key.
    empty = 0x81030002
    rows = Rows()
    for command in (["key"], ["pubkey"], ["sign", "--message", "00"]):
        with rows.row(" ".join(command)):
            expect_result(" ".join(command), tpm.run(*command, handle=empty), 1, out=b"",
                          err=not_provisioned(empty))
    rows.check()
    made = tpm.make_key("key", "--generate", handle=empty)
    expect_result("key --generate on an empty handle", made, 0, err=b"")
    expect_result("key", tpm.run("key", handle=empty), 0, out=made.out, err=b"")


def two_provisions(fixture):
    """Two provisions at once on one TPM, a few rounds: exactly one key ends at the handle, one
    run prints it and the other names it as already provisioned; neither waits for the other to
    time out."""
    tpm = fixture.swtpm()
    rows = Rows()
    for round_ in range(6):
        with rows.row(f"round {round_}"):
            if round_:
                tpm.tool("tpm2_evictcontrol", "-C", "o", "-c", handle_text(DEFAULT_HANDLE))
            argv = tpm.argv("--error-format", "json", "provision")
            # A run that ends with key-not-compact (chance, one run in 64) made no key and
            # tells nothing about the race: the round is run again.
            for _ in range(5):
                start = time.monotonic()
                procs = [subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE) for _ in range(2)]
                outs = [p.communicate(timeout=60) + (p.returncode,) for p in procs]
                took = time.monotonic() - start
                if not any(chance_of_the_draw(o[2], o[1]) for o in outs):
                    break
                if tpm.persistent():
                    tpm.tool("tpm2_evictcontrol", "-C", "o", "-c", handle_text(DEFAULT_HANDLE))
            kept = tpm.run("key")
            expect_result("key", kept, 0, err=b"")
            key, name = key_doc(kept.out)
            printed = [o for o in outs if o[2] == 0]
            refused = [o for o in outs if o[2] != 0]
            expect("runs that printed a key", [o[0] for o in printed], [kept.out])
            expect("the other run's status and stdout", [(o[2], o[0]) for o in refused],
                   [(1, b"")])
            doc = json.loads(refused[0][1])
            expect("the other run's answer", (doc["kind"], doc["causes"][-1:]),
                   ("already-provisioned", [f"its key is {key} ({name})"]))
            expect("persistent handles", tpm.persistent(), [DEFAULT_HANDLE])
            expect("transient objects", tpm.transient(), [])
            # A bound that tells waiting in turn from a wait that ran into a command's timeout.
            if took > 5:
                raise Failure(f"the two runs took {took:.1f} s")
    rows.check()


BAD_URLS = [
    # (URL, the message after 'invalid device url "URL": ')
    ("tpm://tpmrm", "a TPM is tpm://tpmrmN, tpm://tpmN or tpm://localhost/<socket path>"),
    ("tpm://tpm0/x", "a TPM is tpm://tpmrmN, tpm://tpmN or tpm://localhost/<socket path>"),
    ("tpm://sda", "a TPM is tpm://tpmrmN, tpm://tpmN or tpm://localhost/<socket path>"),
    ("tpm://localhost", "a TPM is tpm://tpmrmN, tpm://tpmN or tpm://localhost/<socket path>"),
    ("tpm://tpmrm0:2321", "a TPM is tpm://tpmrmN, tpm://tpmN or tpm://localhost/<socket path>"),
    ("tpm://localhost/run/a%20b", "a tpm:// socket path may not contain \"%\" (escapes are not "
                                  "decoded)"),
    ("tpm://tpmrm0?slot=0", "unknown parameter \"slot\" for a TPM (only handle)"),
    ("tpm://tpmrm0?handle=81030000", "handle \"81030000\" is not 0x and 8 hexadecimal digits"),
    ("tpm://tpmrm0?handle=0x8103", "handle \"0x8103\" is not 0x and 8 hexadecimal digits"),
    ("tpm://tpmrm0?handle=0x8103000z", "handle \"0x8103000z\" is not 0x and 8 hexadecimal digits"),
    ("tpm://tpmrm0?handle=0x80000001", "handle 0x80000001 is outside the owner's persistent "
                                       "handles 0x81000000-0x817fffff"),
    ("tpm://tpmrm0?handle=0x81800000", "handle 0x81800000 is outside the owner's persistent "
                                       "handles 0x81000000-0x817fffff"),
]


def bad_urls(fixture):
    """URLs and handles refused before any TPM is opened, a socket or node that is not there,
    and a TPM that refuses: with --error-format json the decoded response code comes along,
    decoded as tpm2_rc_decode does."""
    tpm = fixture.swtpm()
    rows = Rows()
    for url, why in BAD_URLS:
        message = f'invalid device url "{url}": {why}'
        with rows.row(url):
            expect_result("status", fixture.tarnwick("--device", url, "status"), 1, out=b"",
                          err=invalid_device(message))
            doc = error_json("status", fixture.tarnwick("--error-format", "json", "--device", url,
                                                        "status"), "usage")
            expect("error", doc["error"], message)
    missing = fixture.path("no-such-socket")
    for url, message, cause in (
            (f"tpm://localhost{missing}", f"cannot connect the TPM at {missing}",
             "ENOENT (No such file or directory)"),
            # A file that is not a socket is refused, not mistaken for a TPM.
            (f"tpm://localhost{tpm.folder}/swtpm.log", f"cannot connect the TPM at "
             f"{tpm.folder}/swtpm.log", "ENOTSOCK (Socket operation on non-socket)")):
        with rows.row(url):
            doc = error_json("status", fixture.tarnwick("--error-format", "json", "--device", url,
                                                        "status"), "no-device")
            expect("error and causes", (doc["error"], doc["causes"]), (message, [cause]))
    rows.check()

    # An owner hierarchy with a password: the TPM refuses the storage key's creation.
    tpm.tool("tpm2_changeauth", "-c", "owner", "station-secret")
    refused = tpm.run("--error-format", "json", "provision")
    doc = error_json("provision under an owner password", refused, "permission")
    code = doc.get("response_code")
    if not code:
        raise Failure(f"no response code in {refused.err!r}")
    decoded = tpm.tool("tpm2_rc_decode", code["code"]).out.decode()
    # tpm2_rc_decode prints e.g. "tpm:session(1):the authorization HMAC check failed ...".
    m = re.match(r"tpm:(\w+)\((\d+)\):", decoded)
    expect("tpm2_rc_decode's format and number", m and (m.group(1), int(m.group(2))),
           (code["format"], code["number"]))
    expect("name and code", (code["name"], code["code"]), ("TPM_RC_BAD_AUTH", "0x9a2"))
    expect("persistent handles", tpm.persistent(), [])
    expect("transient objects", tpm.transient(), [])


CASES = [
    tpm_case("station_from_nothing", station_from_nothing),
    tpm_case("tools_cross_check", tools_cross_check),
    tpm_case("handle_states", handle_states),
    tpm_case("two_provisions", two_provisions, timeout=180),
    tpm_case("bad_urls", bad_urls),
]
