#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: small valid inputs taken from the table tests.

Run from the repository root; it rewrites <library>/fuzz/corpus/<target>/. Each seed's file name
says what it is; the values come from the tests named beside them.
"""
import math
import os
import shutil
import struct


def crc(data):
    # The chip's packet CRC: poly 0x8005, init 0, input bits least significant first.
    reg = 0
    for byte in data:
        for bit in range(8):
            data_bit = (byte >> bit) & 1
            top = (reg >> 15) & 1
            reg = (reg << 1) & 0xFFFF
            if data_bit != top:
                reg ^= 0x8005
    return reg


def packet(payload):
    body = bytes([len(payload) + 3]) + bytes(payload)
    c = crc(body)
    return body + bytes([c & 0xFF, c >> 8])


def status(s):
    body = bytes([4, s])
    c = crc(body)
    return body + bytes([c & 0xFF, c >> 8])


def symbols(data):
    return bytes(0x7F if (b >> i) & 1 else 0x7D for b in data for i in range(8))


H = bytes.fromhex
seeds = {}


def seed(target, name, data):
    seeds.setdefault(target, {})[name] = data if isinstance(data, bytes) else data.encode()


# Device URLs: src/tests/uri_test.cpp and device_url_test.cpp.
for i, url in enumerate([
        "ecc://i2c-1", "ecc://i2c-0:54?slot=3", "ecc://i2c-1/ignored/path#frag",
        "file://localhost/var/lib/key", "/var/lib/key?x=1#f", "/a%20b", "keyfile", "ecc:i2c-1",
        "user@host:1", "ecc://us%20er@host", "ecc://[::1]:5", "ecc://i2c-1:70000",
        "ecc://i2c-1?slot=1&slot=2", "ecc://i2c-1?slot=%2B16", "ecc://ttyS1", "file:///var/lib/key",
        "tcp://i2c-1", "a=1&&b&c=x+y%21&a=2&d=%zz&=e&f=%FF", "tpm://tpmrm0",
        "tpm://localhost/run/swtpm/s?handle=0x81030000", "tpm://i2c-1?slot=1&slot=2",
        "tpm://tpm0?handle=0x80000000"]):
    seed("device_url_fuzz", f"url{i:02d}", url)

# Reply packets: secure_element/tests/command_test.cpp (wake reply, statuses, data replies).
seed("reply_fuzz", "wake_reply", H("04113343"))
seed("reply_fuzz", "status_ok", status(0x00))
seed("reply_fuzz", "status_exec_error", status(0x0F))
seed("reply_fuzz", "info_reply", packet(H("00006002")))
seed("reply_fuzz", "read32_reply", packet(bytes(range(32))))
seed("reply_fuzz", "genkey_reply", packet(bytes(range(64))))

# The links: first byte picks I2C (bit 7 clear) or SWI and the operation (0 raw exchange, 1 info,
# 2 serial, 3 genkey, 4 sign, 5 ecdh, 6 slot config write); then what the chip says per read.
info = packet(H("00006002"))
serial_block = packet(H("01234567000060028 9abcdefee".replace(" ", "")) + bytes(19))
seed("transport_fuzz", "i2c_info", bytes([1, len(info)]) + info)
seed("transport_fuzz", "i2c_raw_exchange", bytes([0, len(info)]) + info)
seed("transport_fuzz", "i2c_serial", bytes([2, len(serial_block)]) + serial_block)
seed("transport_fuzz", "i2c_busy_then_status", bytes([1, 0x80, 4]) + status(0x00))
seed("transport_fuzz", "swi_info", bytes([0x81, len(info)]) + info)
seed("transport_fuzz", "swi_raw_exchange", bytes([0x80, len(info)]) + info)
seed("transport_fuzz", "swi_status_as_symbols", bytes([0x81, 0x80 + 32]) + symbols(status(0x0F)))
sign = bytes([4])
for reply in (packet(bytes(32)), status(0x00), packet(bytes(range(64)))):
    sign += bytes([len(reply)]) + reply
seed("transport_fuzz", "i2c_sign", sign)
word = packet(H("97209720"))
seed("transport_fuzz", "i2c_slot_config_write", bytes([6, len(word)]) + word + bytes([4]) + status(0))

# Single-wire symbols: secure_element/tests/transport_test.cpp (0xB3 from mixed symbols).
seed("swi_symbols_fuzz", "b3_mixed_symbols", H("01") + H("7e7f7d007f7e7c7f"))
seed("swi_symbols_fuzz", "wake_reply", H("04") + symbols(H("04113343")))
seed("swi_symbols_fuzz", "short_line", H("02") + symbols(H("07")))

# Configuration: first byte the slot, then the replies to the key configuration word, the slot
# configuration word and the lock word read twice (secure_element/tests/ecc_test.cpp values).
def config_seed(slot, key_word, slot_word, lock_word):
    out = bytes([slot])
    for payload in (key_word, slot_word, lock_word, lock_word):
        p = packet(payload)
        out += bytes([len(p)]) + p
    return out


seed("config_fuzz", "provisioned_slot0", config_seed(0, H("33003300"), H("97209720"), H("00000000")))
seed("config_fuzz", "blank_slot3", config_seed(3, H("00000000"), H("00000000"), H("00005555")))
seed("config_fuzz", "all_bits_slot15", config_seed(15, H("ffffffff"), H("ffffffff"), H("55550055")))

# Key bytes: keys/tests/keypair_test.cpp (RFC 6979 A.2.5 P-256 scalar, RFC 8032 test 1).
p256_d = H("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721")
ed_secret = H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
ed_public = H("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
seed("key_bytes_fuzz", "ecc_compact_main", b"\x00" + p256_d)
seed("key_bytes_fuzz", "ecc_compact_test", b"\x10" + p256_d)
seed("key_bytes_fuzz", "ed25519_main", b"\x01" + ed_secret + ed_public)
seed("key_bytes_fuzz", "ed25519_test_trailing", b"\x11" + ed_secret + ed_public + b"\x00")

# Public keys: keys/tests/public_key_test.cpp.
ux = H("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6")
uy = H("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299")
seed("public_key_fuzz", "p256_uncompressed", b"\x04" + ux + uy)
seed("public_key_fuzz", "p256_compact", b"\x00" + ux)
seed("public_key_fuzz", "ed25519", ed_public)

# Signatures: keys/tests/public_key_test.cpp (RFC 6979 "sample", its twin, RFC 8032 test 1).
r = H("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716")
s = H("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8")
s_twin = H("0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9")
seed("der_signature_fuzz", "p256_sample", H("3046022100") + r + H("022100") + s)
seed("der_signature_fuzz", "p256_sample_twin", H("3045022100") + r + H("0220") + s_twin)
seed("der_signature_fuzz", "ed25519_test1", H(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590"
    "a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"))

# Subjects: keys/tests/subject_test.cpp.
for name, text in [("common", "CN=gw-0042,O=Example Ltd,C=DE"),
                   ("escapes", "O=Example\\, Ltd,CN=\\ gw\\\\ "),
                   ("all_attributes", "serialNumber=SN 0042,CN=gw-0042,OU=Line 3,O=Example\\, Ltd,"
                                      "L=M\u00fcnchen,ST=Bayern,C=DE"),
                   ("refused_unknown", "CN=a,E=x@example.com"),
                   ("escaped_plus", "serialNumber=a\\+1,CN=\\ x"),
                   ("refused_escape_plus_tab", "CN=a\\41b+O=x\tq"),
                   ("refused_format_characters", "CN=gw-\u202e2400,O=Exa\u200bmple")]:
    seed("subject_fuzz", name, text)

# Key strings: the key string of RFC 6979 A.2.5's P-256 key (tests/cli uses it), and payloads for
# the target's second half: that key's x (keys/tests/public_key_test.cpp) and RFC 8032 test 1's
# key on the test network.
seed("key_string_fuzz", "p256_main", "11jicrWchNjZSwnr5JJ2GV9crjNoe3pHyyW2oB7uJ3Bk28yMTJz")
seed("key_string_fuzz", "payload_p256", b"\x00\x00" + ux)
seed("key_string_fuzz", "payload_ed25519_test", b"\x00\x11" + ed_public)

# Hex arguments: src/tests/hex_test.cpp.
seed("hex_fuzz", "mixed_case", "00aBfF7e")
seed("hex_fuzz", "odd", "abc")
seed("hex_fuzz", "prefix", "0x12")

# JSON values in the target's own encoding: kind byte (0 null, 1 true, 2 false, 3 int, 4 uint,
# 5 double, 6 text, 7 array, 8 object), then 8 big-endian bytes for numbers, a length byte and the
# bytes for texts, a count for arrays and objects (keys are texts).
def text(t):
    b = t.encode() if isinstance(t, str) else t
    return bytes([6, len(b)]) + b


def key(t):
    b = t.encode()
    return bytes([len(b)]) + b


def double(d):
    return b"\x05" + struct.pack(">d", d)


seed("json_writer_fuzz", "key_document",
     bytes([8, 2]) + key("name") + text("wild ruby hare") + key("key") + text("11abc"))
seed("json_writer_fuzz", "bench_with_nan",
     bytes([8, 3]) + key("average") + double(math.nan) + key("count") + b"\x04" +
     struct.pack(">Q", 1000) + key("rate") + double(0.45))
seed("json_writer_fuzz", "escapes", bytes([7, 3]) + text("a\nb\"c\\\x1f/\x7f") + text(b"\xff\xc3\xa9") +
     double(1e-7))
seed("json_writer_fuzz", "nesting", bytes([7, 2, 8, 0, 7, 1, 3]) + struct.pack(">q", -5))

# The simulated chip: first byte its state (0 blank, 1 configuration locked, 2 provisioned), then
# steps (sim/fuzz/chip_packet_fuzz.cpp): 4 = command built whole (opcode, param1, param2 low,
# high, data length, data), 5 = single-wire command frame, 6 = I2C transfer.
def whole(op, p1=0, p2=0, data=b""):
    return bytes([4, op, p1, p2 & 0xFF, p2 >> 8, len(data)]) + data


seed("chip_packet_fuzz", "blank_info_read_write",
     b"\x00" + whole(0x30) + whole(0x02, 0x00, 0x15) + whole(0x12, 0x00, 0x05, H("97209720")))
seed("chip_packet_fuzz", "provisioned_sign",
     b"\x02" + whole(0x1B) + whole(0x16, 0x43, 0, bytes(32)) + whole(0x41, 0xA0, 0))
seed("chip_packet_fuzz", "locked_genkey_lock", b"\x01" + whole(0x40, 0x04, 0) + whole(0x17, 0x81))
seed("chip_packet_fuzz", "provisioned_verify_update_extra",
     b"\x02" + whole(0x16, 0x03, 0, bytes(32)) + whole(0x45, 0x02, 0x0004, bytes(128)) +
     whole(0x40, 0x04, 0xFFFF) + whole(0x20, 0x00, 0x5A) + whole(0x20, 0x00, 0x33))
# 0 = wake, 3 = wait (next byte times 8 ms); 0x85 = raw single-wire symbols (length, symbols).
seed("chip_packet_fuzz", "swi_wake_info_transmit",
     b"\x00" + bytes([0, 3, 1, 5, 0x30, 0, 0, 0, 0, 3, 1, 0x85, 8]) + symbols(b"\x88"))
seed("chip_packet_fuzz", "i2c_wake_info_read",
     b"\x00" + bytes([6, 0, 0x00, 0x00, 0x01, 0x00, 3, 1]) +
     bytes([6, 0, 0x05, 0x30, 0, 0, 0, 0, 3, 1]) + bytes([6, 0, 0x03, 75]))

# TPM responses (tpm/fuzz/response_fuzz.cpp): first byte the command they answer (0 handles,
# 1 properties, 2 ReadPublic, 3 CreatePrimary, 4 Create, 5 Load, 6 EvictControl, 7 FlushContext,
# 8 Sign, 9 ECDH_ZGen, 10 StartAuthSession, 11 PolicySecret), then the response as
# tpm/tests/responses_test.cpp builds it.
def tpm2b(data):
    return struct.pack(">H", len(data)) + data


def tpm_response(tag, code, body=b""):
    return struct.pack(">HII", tag, 10 + len(body), code) + body


def tpm_plain(params):
    return tpm_response(0x8001, 0, params)


def tpm_session(handles, params):
    return tpm_response(0x8002, 0, b"".join(struct.pack(">I", h) for h in handles) +
                        struct.pack(">I", len(params)) + params + tpm2b(b"") + b"\x01" + tpm2b(b""))


def ecc_area(attributes, symmetric=b"\x00\x10", x=bytes(32), y=bytes(32)):
    return (struct.pack(">HHI", 0x23, 0x0B, attributes) + tpm2b(b"") + symmetric +
            struct.pack(">HHH", 0x10, 0x03, 0x10) + tpm2b(x) + tpm2b(y))


unit_area = ecc_area(0x00060472, x=bytes(range(32)), y=bytes(range(32, 64)))
srk_area = ecc_area(0x00030472, symmetric=struct.pack(">HHH", 0x06, 128, 0x43),
                    x=bytes([7] * 32), y=bytes([8] * 32))
ticket = struct.pack(">HI", 0x8021, 0x40000001) + tpm2b(bytes(32))
seed("tpm_response_fuzz", "handles",
     b"\x00" + tpm_plain(b"\x00" + struct.pack(">III", 1, 2, 0x81000001) + struct.pack(">I", 0x81030000)))
seed("tpm_response_fuzz", "properties",
     b"\x01" + tpm_plain(b"\x01" + struct.pack(">II", 6, 2) + struct.pack(">IIII", 0x105, 0x49424D00, 0x106, 0x53572020)))
seed("tpm_response_fuzz", "read_public",
     b"\x02" + tpm_plain(tpm2b(unit_area) + tpm2b(b"\x00\x0b" + bytes(32)) + tpm2b(b"\x00\x0b" + bytes(32))))
seed("tpm_response_fuzz", "read_public_empty_handle", b"\x02" + tpm_response(0x8001, 0x18B))
seed("tpm_response_fuzz", "create_primary",
     b"\x03" + tpm_session([0x80000000], tpm2b(srk_area) + tpm2b(bytes(20)) + tpm2b(bytes(32)) + ticket +
                           tpm2b(b"\x00\x0b" + bytes(32))))
seed("tpm_response_fuzz", "create",
     b"\x04" + tpm_session([], tpm2b(bytes(126)) + tpm2b(unit_area) + tpm2b(bytes(20)) +
                           tpm2b(bytes(32)) + ticket))
seed("tpm_response_fuzz", "load", b"\x05" + tpm_session([0x80000001], tpm2b(b"\x00\x0b" + bytes(32))))
seed("tpm_response_fuzz", "evict_control", b"\x06" + tpm_session([], b""))
seed("tpm_response_fuzz", "evict_control_nv_defined", b"\x06" + tpm_response(0x8001, 0x14C))
seed("tpm_response_fuzz", "flush_context", b"\x07" + tpm_plain(b""))
seed("tpm_response_fuzz", "sign",
     b"\x08" + tpm_session([], struct.pack(">HH", 0x18, 0x0B) + tpm2b(bytes(range(32))) + tpm2b(bytes(range(1, 33)))))
seed("tpm_response_fuzz", "ecdh_zgen",
     b"\x09" + tpm_session([], tpm2b(tpm2b(bytes(32)) + tpm2b(bytes(32)))))
seed("tpm_response_fuzz", "create_scheme_refused", b"\x04" + tpm_response(0x8001, 0x2D2))
seed("tpm_response_fuzz", "start_auth_session",
     b"\x0a" + tpm_plain(struct.pack(">I", 0x03000000) + tpm2b(bytes(range(32)))))
seed("tpm_response_fuzz", "policy_secret",
     b"\x0b" + tpm_session([], tpm2b(b"") + struct.pack(">HI", 0x8023, 0x40000007) + tpm2b(b"")))
seed("tpm_response_fuzz", "policy_secret_bad_auth", b"\x0b" + tpm_response(0x8001, 0x9A2))

for target, files in seeds.items():
    base = {"device_url_fuzz": "src", "json_writer_fuzz": "src", "config_fuzz": "src",
            "reply_fuzz": "secure_element", "tpm_response_fuzz": "tpm", "transport_fuzz": "secure_element",
            "swi_symbols_fuzz": "secure_element", "key_bytes_fuzz": "keys",
            "public_key_fuzz": "keys", "der_signature_fuzz": "keys", "subject_fuzz": "keys",
            "key_string_fuzz": "keys", "hex_fuzz": "src",
            "chip_packet_fuzz": "sim"}[target]
    directory = os.path.join(base, "fuzz", "corpus", target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
