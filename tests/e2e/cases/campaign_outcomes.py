"""How the fault campaign (campaign.py) counts a unit, for faults whose outcome is not left to
the draw: each case runs one unit with the fault given."""

import campaign
from e2e_support import case, expect


def moved_chip(link):
    """A changed configuration word 4 (its first byte is I2C_Address) moves the chip to another
    address before the lock: no rerun at the usual address reaches it, and the campaign counts it
    as moved, having found it at its new address."""
    # One Info and a few reads at most: the draws that scale with the calibration are not made.
    ctx = campaign.Context(link.programs, seed=1, refault=0.0,
                           calibration={link.name: {"commands": ["info"], "seconds": 1.0}})
    fault = {"type": "change-word", "options": {"change_word_before_lock": 4}}
    record = campaign.unit(link.name, 0, ctx, first_faults=[fault])
    expect("outcome", record["outcome"], "moved")
    # 0xC0 with its bits inverted is 0x3F: address 0x1F.
    expect("address and state there", (record["checks"]["address"], record["checks"]["state"]),
           (0x1F, "blank"))


CASES = [
    case("campaign_moved_chip", moved_chip, links=("i2c",), cost=20),
]
