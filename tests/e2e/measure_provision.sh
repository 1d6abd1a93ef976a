#!/usr/bin/env bash
# What `tarnwick provision` costs on a blank simulated chip, over each link, with the chip at its
# default speed and at --slow (the chip maker's maximum times): the commands sent, per kind; the
# bus span; how far the span exceeds what the chip itself imposes; and the wait per command kind.
# Not a test: it prints figures for a person to read.
#
# Usage: tests/e2e/measure_provision.sh [RUNS]      (default 5 runs per link and speed)
# Environment: TARNWICK_BIN, TARNWICK_SIM as for run_e2e.py (default: the newest build/*/ copies).
#
# Figures per link and speed, medians over the runs:
#   commands   command packets the chip took, per opcode. Seed 3 makes the first key compactable.
#   bus span   first to last bus event in the simulator's log (first wake to last sleep): the
#              provisioning itself without process start-up.
#   chip time  what the chip imposes: per command its wake hold-off (1.5 ms) and its busy time
#              (the simulator's execution time of the opcode at that speed), on SWI also the
#              symbols of the command and of the sleep flag (45 us each). "over" is the bus span
#              minus that, per command.
#   wait       per command kind, from the command packet to the reply the host read (median),
#              and the reads (I2C) or transmit flags (SWI) it took to get it.
#   process    (with hyperfine) the whole command including start-up, at default speed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-5}"
find_built() { ls -t "$root"/build/*/"$2/$1" 2>/dev/null | head -n 1; }
bin="${TARNWICK_BIN:-$(find_built tarnwick src)}"
sim="${TARNWICK_SIM:-$(find_built tarnwick-sim sim)}"
echo "tarnwick: $bin"
echo "tarnwick-sim: $sim"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for speed in default slow; do
  speed_option=()
  [ "$speed" = slow ] && speed_option=(--slow)
  for link in i2c swi; do
    device=()
    [ "$link" = swi ] && device=(--device "{device}")
    for i in $(seq "$runs"); do
      "$sim" run --link "$link" --seed 3 "${speed_option[@]}" --log "$work/$link.$speed.$i.log" \
        -- "$bin" "${device[@]}" provision >/dev/null
    done
    python3 - "$link" "$speed" "$work/$link.$speed".*.log <<'PY'
import re, statistics, sys
link, speed, logs = sys.argv[1], sys.argv[2], sys.argv[3:]
# The simulator's execution times in ms (ExecTimes::fast and ExecTimes::slow in sim/src/chip.cpp).
BUSY = {"default": {0x30: 0.1, 0x02: 0.15, 0x12: 2, 0x17: 5, 0x1B: 3, 0x16: 2, 0x40: 15, 0x41: 15,
                    0x43: 7},
        "slow": {0x30: 5, 0x02: 5, 0x12: 45, 0x17: 35, 0x1B: 23, 0x16: 20, 0x40: 115, 0x41: 115,
                 0x43: 75}}[speed]
NAMES = {0x30: "Info", 0x02: "Read", 0x12: "Write", 0x17: "Lock", 0x1B: "Random", 0x16: "Nonce",
         0x40: "GenKey", 0x41: "Sign", 0x43: "ECDH"}
SYMBOL = 0.045
command = re.compile(r"(?:w 60 \[03|swi command) ([0-9a-f]{2}) ([0-9a-f]{2})")
poll = re.compile(r"r 60 (?:\[.*\]|\([0-9]+ bytes\)) -> |swi transmit")
answered = re.compile(r"r 60 \[.*\] -> ok|swi transmit [0-9a-f]")
med = statistics.median
spans, chip_times, counts = [], [], []
waits, polls = {}, {}
for path in logs:
    events = []
    for line in open(path):
        m = re.match(r"\s*([0-9.]+) ms (.*)", line)
        if m:
            events.append((float(m.group(1)), m.group(2)))
    spans.append(events[-1][0] - events[0][0])
    total, kinds, current = 0.0, {}, None
    for t, e in events:
        m = command.search(e)
        if m:
            count, op = int(m.group(1), 16), int(m.group(2), 16)
            kinds[op] = kinds.get(op, 0) + 1
            total += 1.5 + BUSY.get(op, 0.0)
            if link == "swi":
                total += (1 + count) * 8 * SYMBOL + 8 * SYMBOL
            current, sent, tries = op, t, 0
        elif current is not None and poll.search(e):
            tries += 1
            if answered.search(e):
                waits.setdefault(current, []).append(t - sent)
                polls.setdefault(current, []).append(tries)
                current = None
    chip_times.append(total)
    counts.append(kinds)
n = len(logs)
ops = sorted({op for kinds in counts for op in kinds}, key=lambda op: list(NAMES).index(op))
per_kind = ", ".join(f"{NAMES[op]} {med([k.get(op, 0) for k in counts]):g}" for op in ops)
ncmds = [sum(k.values()) for k in counts]
over = [(s - c) / k for s, c, k in zip(spans, chip_times, ncmds)]
print(f"{link} {speed}: {n} runs, {med(ncmds):g} commands ({per_kind})")
print(f"  bus span median {med(spans):.1f} ms (min {min(spans):.1f}, max {max(spans):.1f}); "
      f"chip time {med(chip_times):.1f} ms; over it {med(over):.2f} ms per command "
      f"(min {min(over):.2f})")
print("  wait, command to reply (median ms, reads or flags): " + ", ".join(
    f"{NAMES[op]} {med(waits[op]):.2f} ({med(polls[op]):g})" for op in ops if op in waits))
PY
  done
done

if command -v hyperfine >/dev/null; then
  for link in i2c swi; do
    dev=""
    [ "$link" = swi ] && dev="--device {device}"
    hyperfine -N -w 1 -r "$runs" --export-json "$work/$link.json" \
      "$sim run --link $link --seed 3 -- $bin $dev provision" \
      "$sim run --link $link --seed 3 -- $bin $dev --version" >/dev/null
    python3 - "$link" "$work/$link.json" <<'PY'
import json, sys
link, path = sys.argv[1], sys.argv[2]
r = json.load(open(path))["results"]
p, v = r[0], r[1]
print(f"{link}: process provision {p['mean']*1e3:.1f} ± {p['stddev']*1e3:.1f} ms, "
      f"--version {v['mean']*1e3:.1f} ± {v['stddev']*1e3:.1f} ms, "
      f"difference {(p['mean'] - v['mean'])*1e3:.1f} ms")
PY
  done
fi
