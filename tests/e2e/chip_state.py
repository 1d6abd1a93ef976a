"""The simulator's state file (tarnwick-sim --state): the one place outside the simulator that
knows its layout, so that a case can read what a run left on the chip or change it between runs.

Layout (sim/src/eeprom.cpp writes and reads it): the 8-byte magic "TWSIMEE1", the configuration
zone (128 bytes), the OTP zone (64), the data zone (slots 0-7 of 36 bytes, slot 8 of 416, slots
9-15 of 72), then per slot a byte 1 or 0 (a generated key or none) and the 32-byte private scalar.
"""

MAGIC = b"TWSIMEE1"
CONFIG_SIZE = 128
OTP_SIZE = 64
SLOT_SIZES = (36,) * 8 + (416,) + (72,) * 7
SCALAR_SIZE = 32
SIZE = len(MAGIC) + CONFIG_SIZE + OTP_SIZE + sum(SLOT_SIZES) + len(SLOT_SIZES) * (1 + SCALAR_SIZE)

CONFIG = len(MAGIC)  # offset of the configuration zone in the file
KEYS = len(MAGIC) + CONFIG_SIZE + OTP_SIZE + sum(SLOT_SIZES)  # offset of the first slot's key

# Configuration-zone bytes: LockValue (data zone) and LockConfig; 0x55 is unlocked.
LOCK_VALUE = 86
LOCK_CONFIG = 87
UNLOCKED = 0x55
# The key configuration words, two bytes per slot.
KEY_CONFIG = 96


class ChipState:
    """One state file's bytes, checked against the layout when read."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.bytes = bytearray(f.read())
        if len(self.bytes) != SIZE or self.bytes[:len(MAGIC)] != MAGIC:
            raise ValueError(f"{path}: not a chip state file ({len(self.bytes)} bytes)")

    def config(self, offset):
        return self.bytes[CONFIG + offset]

    def locked_zones(self):
        """"none", "config" or "both" (a locked data zone counts as both: the chip locks the data
        zone only after the configuration zone)."""
        if self.config(LOCK_VALUE) != UNLOCKED:
            return "both"
        return "config" if self.config(LOCK_CONFIG) != UNLOCKED else "none"

    def set_config(self, offset, value):
        """Replaces one byte of the configuration zone."""
        self.bytes[CONFIG + offset] = value

    def config_zone(self):
        """The 128 bytes of the configuration zone."""
        return bytes(self.bytes[CONFIG:CONFIG + CONFIG_SIZE])

    def set_key_config(self, slot, word):
        """Replaces a slot's key configuration word, given as the driver reports it (first byte
        high), e.g. 0x3300."""
        at = CONFIG + KEY_CONFIG + 2 * slot
        self.bytes[at:at + 2] = word.to_bytes(2, "big")

    def slot_key(self, slot):
        """The private scalar of the key the chip generated in a slot, as an integer (the file
        holds it big-endian), or None when the slot holds no generated key."""
        at = KEYS + slot * (1 + SCALAR_SIZE)
        if self.bytes[at] != 1:
            return None
        return int.from_bytes(self.bytes[at + 1:at + 1 + SCALAR_SIZE], "big")

    def forget_key(self, slot):
        """Leaves the slot without a key, as a chip whose slot never had one made."""
        at = KEYS + slot * (1 + SCALAR_SIZE)
        self.bytes[at:at + 1 + SCALAR_SIZE] = bytes(1 + SCALAR_SIZE)

    def save(self):
        with open(self.path, "wb") as f:
            f.write(self.bytes)


def locked_zones(path):
    return ChipState(path).locked_zones()
