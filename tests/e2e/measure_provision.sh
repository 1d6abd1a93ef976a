#!/usr/bin/env bash
# How long `tarnwick provision` takes on a blank simulated chip, over each link, next to the sum of
# the waits the protocol itself imposes (wake hold-offs, execution waits, SWI symbol times and
# sleep flags). Not a test: it prints figures for a person to read.
#
# Usage: tests/e2e/measure_provision.sh [RUNS]      (default 10 runs per link)
# Environment: TARNWICK_BIN, TARNWICK_SIM as for run_e2e.py (default: the newest build/*/ copies).
#
# Two figures per link:
#   bus span   first to last bus event in the simulator's log (first wake to last sleep), i.e.
#              the provisioning itself without process start-up; broken down by gap kind, so an
#              overshoot can be placed (host between commands, wake hold-off, execution wait).
#              Seed 3 makes the first key compactable, so a run is the 74 commands of a normal
#              provisioning (a non-compactable key adds a GenKey pair).
#   process    hyperfine of "tarnwick-sim run -- tarnwick provision" minus the same with
#              "tarnwick --version": the whole command including its start-up and key printing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-10}"
find_built() { ls -t "$root"/build/*/"$2/$1" 2>/dev/null | head -n 1; }
bin="${TARNWICK_BIN:-$(find_built tarnwick src)}"
sim="${TARNWICK_SIM:-$(find_built tarnwick-sim sim)}"
echo "tarnwick: $bin"
echo "tarnwick-sim: $sim"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for link in i2c swi; do
  device=()
  [ "$link" = swi ] && device=(--device "{device}")
  for i in $(seq "$runs"); do
    "$sim" run --link "$link" --seed 3 --log "$work/$link.$i.log" -- "$bin" "${device[@]}" provision >/dev/null
  done
  python3 - "$link" "$work"/"$link".*.log <<'PY'
import re, statistics, sys
link, logs = sys.argv[1], sys.argv[2:]
# Waits the protocol imposes, in ms: the 1.5 ms wake hold-off per command, the execution wait of
# each opcode on this link, and on SWI 45 us per symbol of the prefixed command (8 per byte) and
# the 8-symbol sleep flag.
execwait = {0x02: 0.8, 0x12: 8.0, 0x17: 19.5, 0x40: 59.0 if link == "i2c" else 85.0}
cmd = re.compile(r"(?:w 60 \[03|swi command) ([0-9a-f]{2}) ([0-9a-f]{2})")
spans, mandated, ncmds, gaps = [], [], [], {}
for path in logs:
    events = []
    for line in open(path):
        m = re.match(r"\s*([0-9.]+) ms (.*)", line)
        if m:
            events.append((float(m.group(1)), m.group(2)))
    spans.append(events[-1][0] - events[0][0])
    total = 0.0
    commands = [cmd.search(e) for _, e in events]
    commands = [m for m in commands if m]
    for m in commands:
        count, op = int(m.group(1), 16), int(m.group(2), 16)
        total += 1.5 + execwait.get(op, 0.0)
        if link == "swi":
            total += (1 + count) * 8 * 0.045 + 8 * 0.045
    mandated.append(total)
    ncmds.append(len(commands))
    # Each gap is named after the event that ends it.
    for (t0, e0), (t1, e1) in zip(events, events[1:]):
        if cmd.search(e1): kind = "wake -> command"
        elif " r 60 " in e1 or "swi transmit" in e1: kind = "command -> reply"
        elif "w 60 [01]" in e1 or "swi sleep" in e1: kind = "reply -> sleep"
        elif "w 00 [00]" in e1 or "swi wake" in e1: kind = "sleep -> next wake"
        else: kind = "other"
        gaps.setdefault(kind, []).append(t1 - t0)
n = len(logs)
over = [s - m for s, m in zip(spans, mandated)]
med = statistics.median
print(f"{link}: {n} runs, {min(ncmds)}-{max(ncmds)} commands; bus span median {med(spans):.1f} ms "
      f"(min {min(spans):.1f}, max {max(spans):.1f}); mandated waits {med(mandated):.1f} ms; "
      f"overhead median {med(over):.1f} ms ({100 * med(over) / med(mandated):.1f}%), "
      f"min {min(over):.1f} ms ({100 * min(over) / med(mandated):.1f}%)")
for kind, values in sorted(gaps.items()):
    print(f"  {kind:20s} per run {sum(values) / n:7.1f} ms, median gap {med(values):6.3f} ms, "
          f"{len(values) / n:.0f} gaps per run")
PY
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
