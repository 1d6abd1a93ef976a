"""What the chip hears while a blank chip is provisioned, command by command."""

from e2e_support import (PROVISIONED_CONFIG, BusLog, case, expect, expect_result, once_each,
                         verified_zone, zone_crc)

# A blank chip's provisioning as the chip sees it, each command's count, opcode, param1 and param2:
# Info, which names the part; the zone read once; only what differs written (three words of block
# 0, blocks 1 and 3 whole); read back; the configuration zone locked with the CRC of what was read
# back ({crc}); one key, its public key taken from GenKey's own reply (seed 3: compactable at
# once); the data zone locked last, so that a locked data zone always holds a key.
BLANK_CHIP_TRAFFIC = (
    ["07 30 00 00 00"]
    + ["07 02 80 00 00", "07 02 80 08 00", "07 02 80 10 00", "07 02 80 18 00"]
    + ["0b 12 00 05 00", "0b 12 00 06 00", "0b 12 00 07 00", "27 12 80 08 00", "27 12 80 18 00"]
    + ["07 02 80 00 00", "07 02 80 08 00", "07 02 80 10 00", "07 02 80 18 00"]
    + ["07 17 00 {crc}", "07 40 04 00 00", "07 17 81 00 00"])


def provision_traffic(link):
    chip = link.chip()
    log = link.path("bus.log")
    expect_result("provision", chip.run("provision", seed=3, log=log), 0, err=b"")
    crc = zone_crc(verified_zone(chip))
    want = [h.format(crc=f"{crc & 0xFF:02x} {crc >> 8:02x}") for h in BLANK_CHIP_TRAFFIC]
    sent = once_each(link, [p[:14] for p in BusLog(log).packets()])
    expect("commands of a blank chip's provisioning", sent, want)
    expect("config", chip.run("config").out, PROVISIONED_CONFIG)


CASES = [case("provision_traffic", provision_traffic)]
