#!/usr/bin/env bash
# Tests of the shipped artifacts that scripts/release.sh leaves in build/release/dist:
# the static executables for x86-64 and aarch64, their .deb packages and the man page.
#
#   bash tests/release/run.sh [DIST]
#
# The aarch64 executable runs under qemu-aarch64-static (on an aarch64 host: natively). The
# chip simulator runs natively; it is taken from $TARNWICK_SIM, else from the default build tree
# (built there if missing). The end-to-end suites of tests/cli and tests/e2e then run against each
# executable through TARNWICK_BIN and TARNWICK_RUNNER.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dist=${1:-$root/build/release/dist}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
failures=()

# check NAME COMMAND...: runs COMMAND in a subshell; it prints why it failed, and its status is
# the verdict.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    record "$name" 0
  else
    record "$name" 1
    [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/       /'
  fi
}

# record NAME STATUS: counts one verdict and prints its line.
record() {
  if (($2 == 0)); then
    passed=$((passed + 1))
    echo "ok   $1"
  else
    failed=$((failed + 1))
    failures+=("$1")
    echo "FAIL $1${3:+ ($3)}"
  fi
}

# Explain a failed expectation and end the check (each check runs in its own subshell).
fail() {
  printf '%s\n' "$@"
  exit 1
}

expect_eq() { # WHAT EXPECTED ACTUAL
  [ "$2" == "$3" ] || fail "$1 differs" "--- expected" "$2" "--- actual" "$3"
}

# A key document as provision prints it: the key string and its three-word name.
expect_key_document() { # DOCUMENT
  awk 'NR==1 && $0!="{" {exit 1}
       NR==2 && $0!~/^  "key": "[1-9A-HJ-NP-Za-km-z]+",$/ {exit 1}
       NR==3 && $0!~/^  "name": "[a-z]+-[a-z]+-[a-z]+"$/ {exit 1}
       NR==4 && $0!="}" {exit 1}
       END {if (NR!=4) exit 1}' <<<"$1" || fail "provision printed no key document" "$1"
}

# expect_refusal WHAT ERROR ARCH ARGS...: the command exits 1 with nothing on standard output and
# exactly ERROR on standard error.
expect_refusal() {
  local what=$1 error=$2 out status=0
  shift 2
  out=$(run "$@" 2>"$work/refusal") || status=$?
  ((status == 1)) || fail "$what: exit status $status, not 1" "$out"
  [ -z "$out" ] || fail "$what: printed on standard output" "$out"
  expect_eq "$what: standard error" "$error" "$(cat "$work/refusal")"
}

version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# arch, Debian architecture, machine as file(1) names it
targets=(
  "x86_64  amd64 x86-64"
  "aarch64 arm64 ARM aarch64"
)

runner_for() {
  if [ "$1" = "$(uname -m)" ]; then
    echo ""
  else
    echo "qemu-$1-static"
  fi
}

# run ARCH ARGS...: runs the executable of ARCH the way a user on that machine would.
run() {
  local arch=$1
  shift
  local runner
  runner=$(runner_for "$arch")
  if [ -n "$runner" ]; then
    "$runner" "$dist/tarnwick-$arch" "$@"
  else
    "$dist/tarnwick-$arch" "$@"
  fi
}

# --- the executable itself --------------------------------------------------------------------

check_static_elf() { # ARCH MACHINE
  local exe=$dist/tarnwick-$1 desc
  [ -x "$exe" ] || fail "$exe missing or not executable"
  desc=$(file -b "$exe")
  [[ $desc == *"statically linked"* ]] || fail "file: not statically linked: $desc"
  [[ $desc == *", $2,"* ]] || fail "file: not a $2 executable: $desc"
  [[ $desc == *", stripped"* ]] || fail "file: not stripped: $desc"
  if readelf -lW "$exe" | grep -Eq 'INTERP|program interpreter'; then
    fail "readelf -l: has a program interpreter" "$(readelf -lW "$exe" | grep -A1 INTERP)"
  fi
  if readelf -dW "$exe" | grep -q '(NEEDED)'; then
    fail "readelf -d: needs shared libraries" "$(readelf -dW "$exe" | grep '(NEEDED)')"
  fi
}

check_size() { # ARCH
  # The size bound of the shipped executables: a gateway's flash budget for the tool.
  local size limit=4200000
  size=$(stat -c %s "$dist/tarnwick-$1")
  echo "size $size bytes"
  ((size < limit)) || fail "tarnwick-$1 is $size bytes, limit $limit"
}

check_version_and_help() { # ARCH
  local out
  out=$(run "$1" --version) || fail "--version failed"
  expect_eq "--version" "tarnwick $version" "$out"
  out=$(run "$1" --help) || fail "--help failed"
  for sub in info key provision config test bench; do
    grep -Eq "^  $sub( |$)" <<<"$out" || fail "--help does not list $sub" "$out"
  done
}

# One key-file session: provision creates the key, key reads back the same document, info and
# config report the file, and the self-test runs all three tests.
check_key_file_session() { # ARCH
  local arch=$1 key=$work/keyfile-$1 prov out
  rm -f "$key"
  prov=$(run "$arch" --device "$key" provision) || fail "provision failed"
  expect_key_document "$prov"
  [ -s "$key" ] || fail "provision left no key file"

  out=$(run "$arch" --device "file://localhost$key" key) || fail "key failed"
  expect_eq "key after provision" "$prov" "$out"

  out=$(run "$arch" --device "$key" info) || fail "info failed"
  expect_eq "info" $'{\n  "type": "ed25519",\n  "path": "'"$key"$'"\n}' "$out"

  out=$(run "$arch" --device "$key" config) || fail "config failed"
  expect_eq "config" $'{\n  "path": "'"$key"$'"\n}' "$out"

  out=$(run "$arch" --device "$key" test) || fail "test exited non-zero"
  grep -q '"miner_key('"$key"')"' <<<"$out" || fail "test: no miner_key entry" "$out"
  grep -q '"error": "invalid curve error"' <<<"$out" || fail "test: ed25519 ecdh did not fail" "$out"

  out=$(run "$arch" --device "$key" bench -i 3) || fail "bench failed"
  grep -q '"iterations": 3,' <<<"$out" || fail "bench: wrong report" "$out"

  local err
  if out=$(run "$arch" --device "tcp://$key" info 2>"$work/err"); then
    fail "a bad --device was accepted"
  fi
  err=$(cat "$work/err")
  [ -z "$out" ] || fail "a bad --device printed on standard output" "$out"
  [[ $err == "error: Invalid value for '--device <device>': invalid device url \"tcp://$key\""* ]] ||
    fail "bad --device: unexpected message" "$err"
}

# The executables of both machines must read each other's key files to the same document.
check_key_file_across_machines() {
  local key=$work/shared-key a b
  rm -f "$key"
  a=$(run x86_64 --device "$key" provision) || fail "x86_64 provision failed"
  b=$(run aarch64 --device "$key" key) || fail "aarch64 key failed"
  expect_eq "aarch64 reading the x86_64 key file" "$a" "$b"
  a=$(run aarch64 --device "$key" provision) || fail "aarch64 provision failed"
  b=$(run x86_64 --device "$key" key) || fail "x86_64 key failed"
  expect_eq "x86_64 reading the aarch64 key file" "$a" "$b"
}

# --- against the chip simulator ----------------------------------------------------------------

find_sim() {
  if [ -n "${TARNWICK_SIM:-}" ]; then
    echo "$TARNWICK_SIM"
    return
  fi
  local sim=$root/build/default/sim/tarnwick-sim
  if [ ! -x "$sim" ]; then
    cmake --preset default >/dev/null && cmake --build --preset default --target tarnwick-sim >&2 ||
      return 1
  fi
  echo "$sim"
}

# sim_run LINK STATE ARCH ARGS...: runs the executable against the simulated chip kept in STATE.
sim_run() {
  local link=$1 state=$2 arch=$3
  shift 3
  local runner device=()
  runner=$(runner_for "$arch")
  [ "$link" = swi ] && device=(--device '{device}')
  # Seed 3 makes the first key compactable: without a seed one chip in 64 draws six that are not.
  "$sim" run --link "$link" --state "$state" --seed 3 -- $runner "$dist/tarnwick-$arch" "${device[@]}" "$@"
}

# Provision over I2C with the x86-64 executable, then read the key back over both links and
# with both executables: every reader must print the provisioned document.
check_chip_session() {
  local state=$work/chip.bin prov out
  rm -f "$state"
  prov=$(sim_run i2c "$state" x86_64 provision) || fail "x86_64 provision over I2C failed" "$prov"
  grep -Eq '^  "key": "[1-9A-HJ-NP-Za-km-z]+",$' <<<"$prov" || fail "no key document" "$prov"

  out=$(sim_run i2c "$state" x86_64 config) || fail "x86_64 config over I2C failed" "$out"
  [ "$(grep -c '"locked": true' <<<"$out")" = 2 ] || fail "zones not both locked" "$out"

  out=$(sim_run swi "$state" aarch64 key) || fail "aarch64 key over SWI failed" "$out"
  expect_eq "aarch64 key over SWI" "$prov" "$out"
  out=$(sim_run swi "$state" x86_64 key) || fail "x86_64 key over SWI failed" "$out"
  expect_eq "x86_64 key over SWI" "$prov" "$out"

  out=$(sim_run swi "$state" aarch64 info) || fail "aarch64 info over SWI failed" "$out"
  grep -q '"serial": "[0-9a-f]\{18\}"' <<<"$out" || fail "info: no serial" "$out"
}

# --- against a TPM simulator ------------------------------------------------------------------

# start_swtpm DIR: a fresh swtpm on the Unix socket DIR/s, already started (as a kernel node's TPM
# is), its control socket at DIR/s.ctrl where tpm2-tools looks for it. It is stopped when the
# check's subshell exits.
start_swtpm() {
  local dir=$1 i
  mkdir -p "$dir/state"
  swtpm socket --tpm2 --tpmstate dir="$dir/state" --server type=unixio,path="$dir/s" \
    --ctrl type=unixio,path="$dir/s.ctrl" --flags not-need-init,startup-clear \
    >"$dir/swtpm.log" 2>&1 &
  swtpm_pid=$!
  trap 'kill "$swtpm_pid" 2>/dev/null; wait "$swtpm_pid" 2>/dev/null' EXIT
  # The socket file appears at bind, a moment before swtpm listens: wait for a connection.
  for i in $(seq 500); do
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
      "$dir/s" 2>/dev/null && return 0
    kill -0 "$swtpm_pid" 2>/dev/null || break
    sleep 0.01
  done
  fail "swtpm did not open $dir/s" "$(cat "$dir/swtpm.log")"
}

# The status document of the TPM unit on SOCKET.
tpm_status_doc() { # STATE SOCKET KEY NAME (KEY and NAME as JSON values)
  printf '{\n  "state": "%s",\n  "path": "%s",\n  "handle": "0x81030000",\n  "key": %s,\n  "name": %s\n}' \
    "$1" "$2" "$3" "$4"
}

# One unit with a TPM, on a fresh swtpm: empty, provisioned, its key read back alike by tarnwick
# and by tpm2-tools, a signature that openssl verifies, and the refusals of a malformed handle
# (before anything is sent) and of an empty one (from the TPM's answer).
check_tpm_session() { # ARCH
  local arch=$1 dir=$work/tpm-$1 device prov key name out sig
  start_swtpm "$dir"
  device="tpm://localhost$dir/s"

  out=$(run "$arch" --device "$device" status) || fail "status on an empty TPM failed" "$out"
  expect_eq "status before provision" "$(tpm_status_doc empty "$dir/s" null null)" "$out"

  # One run in 64 draws six keys in a row that have no compact form and refuses with kind
  # key-not-compact, leaving the handle empty; a station runs it again, and so does this.
  local tries=0
  until prov=$(run "$arch" --error-format json --device "$device" provision 2>"$dir/provision.err"); do
    tries=$((tries + 1))
    grep -q '"kind":"key-not-compact"' "$dir/provision.err" && ((tries < 3)) ||
      fail "provision failed" "$prov" "$(cat "$dir/provision.err")"
  done
  expect_key_document "$prov"
  key=$(sed -n 's/^  "key": "\(.*\)",$/\1/p' <<<"$prov")
  name=$(sed -n 's/^  "name": "\(.*\)"$/\1/p' <<<"$prov")
  out=$(run "$arch" --device "$device" key) || fail "key failed" "$out"
  expect_eq "key after provision" "$prov" "$out"
  out=$(run "$arch" --device "$device" status) || fail "status failed" "$out"
  expect_eq "status after provision" "$(tpm_status_doc provisioned "$dir/s" "\"$key\"" "\"$name\"")" "$out"

  out=$(run "$arch" --device "$device" pubkey) || fail "pubkey failed" "$out"
  python3 -c 'import json, sys; d = json.load(sys.stdin); assert d["key"] == sys.argv[1]
sys.stdout.write(d["pem"])' "$key" <<<"$out" >"$dir/pubkey.pem" || fail "pubkey: not the key's document" "$out"
  tpm2_readpublic -Q -T "swtpm:path=$dir/s" -c 0x81030000 -f pem -o "$dir/tools.pem" ||
    fail "tpm2_readpublic could not read the key"
  cmp -s "$dir/pubkey.pem" "$dir/tools.pem" ||
    fail "pubkey's PEM is not the key tpm2_readpublic reads" "$(cat "$dir/pubkey.pem" "$dir/tools.pem")"

  printf 'a message signed by the unit\n' >"$dir/message"
  out=$(run "$arch" --device "$device" sign --file "$dir/message") || fail "sign failed" "$out"
  sig=$(sed -n 's/^  "signature": "\([0-9a-f]*\)"$/\1/p' <<<"$out")
  [ -n "$sig" ] || fail "sign printed no signature" "$out"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$sig" >"$dir/sig.der"
  openssl dgst -sha256 -verify "$dir/pubkey.pem" -signature "$dir/sig.der" "$dir/message" >/dev/null ||
    fail "openssl does not verify the signature" "$out"

  expect_refusal "malformed handle" "error: Invalid value for '--device <device>': invalid device url \"$device?handle=0x80000000\": handle 0x80000000 is outside the owner's persistent handles 0x81000000-0x817fffff" \
    "$arch" --device "$device?handle=0x80000000" status
  expect_refusal "empty handle" "Error: the unit is not provisioned: TPM handle 0x81030001 holds no key yet; run provision" \
    "$arch" --device "$device?handle=0x81030001" key
}

# --- the packages and the man page -------------------------------------------------------------

check_deb() { # ARCH DEBARCH
  local arch=$1 debarch=$2 deb=$dist/tarnwick_${version}_$2.deb field
  [ -f "$deb" ] || fail "$deb missing"
  expect_eq "Package" tarnwick "$(dpkg-deb -f "$deb" Package)"
  expect_eq "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
  expect_eq "Architecture" "$debarch" "$(dpkg-deb -f "$deb" Architecture)"
  for field in Maintainer Section Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field"
  done
  for field in Depends Pre-Depends Recommends; do
    [ -z "$(dpkg-deb -f "$deb" "$field")" ] || fail "a static executable needs no $field"
  done
  local files
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort)
  expect_eq "package contents" "./usr/bin/tarnwick
./usr/share/bash-completion/completions/tarnwick
./usr/share/doc/tarnwick/changelog.Debian.gz
./usr/share/doc/tarnwick/copyright
./usr/share/lintian/overrides/tarnwick
./usr/share/man/man1/tarnwick.1.gz
./usr/share/zsh/vendor-completions/_tarnwick" "$files"
  local x=$work/deb-$arch
  dpkg-deb -x "$deb" "$x"
  cmp "$x/usr/bin/tarnwick" "$dist/tarnwick-$arch" || fail "packaged executable differs from dist"
  [ -x "$x/usr/bin/tarnwick" ] || fail "packaged executable has no execute bit"
  gzip -dc "$x/usr/share/man/man1/tarnwick.1.gz" | cmp - docs/tarnwick.1 || fail "packaged man page differs"
  cmp "$x/usr/share/doc/tarnwick/copyright" packaging/copyright || fail "packaged copyright differs"
  local runner
  runner=$(runner_for "$arch")
  bash tests/release/check_completion.sh "$x/usr/share/bash-completion/completions/tarnwick" \
    "$x/usr/share/zsh/vendor-completions/_tarnwick" $runner "$x/usr/bin/tarnwick" ||
    fail "packaged shell completion"
  # Debian's own checks: any error (an override needs its reason in packaging/) fails the release.
  local report
  report=$(lintian --allow-root --fail-on error --tag-display-limit 0 "$deb" 2>&1) ||
    fail "lintian reports errors for $deb" "$report"
}

# The man page must render cleanly and name every command and option the program offers.
check_man_page() {
  local page=docs/tarnwick.1 warnings help subs sub opt
  warnings=$(groff -t -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warnings" "$warnings"
  help=$(run x86_64 --help) || fail "--help failed"
  subs=$(awk '/^Subcommands:/ {on=1; next} on && /^  [a-z]/ {print $1} on && /^$/ {on=0}' <<<"$help")
  [ -n "$subs" ] || fail "no subcommands in --help" "$help"
  for sub in $subs; do
    grep -Eq "^(\.BR? $sub( |\$)|\\\\fB$sub\\\\fR)" "$page" || fail "man page has no entry for $sub"
    for opt in $(run x86_64 "$sub" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u); do
      case $opt in --help | --version) continue ;; esac
      grep -Fq -- "\\-\\-${opt#--}" "$page" || fail "man page does not document $sub $opt"
    done
  done
  for opt in $(grep -Eo -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -Fq -- "\\-\\-${opt#--}" "$page" || fail "man page does not document $opt"
  done
}

# --- the end-to-end suites against the shipped executables -------------------------------------

# The key-file cases (tests/cli) on both executables; the simulator cases (tests/e2e: the
# simulated chip, and swtpm on the tpm link) on both, where run_e2e.py keeps the emulated
# executable to the single-wire and tpm links (qemu-user does not pass i2c-dev ioctls through). The four suites run side by side, as they spend most of their time
# waiting on the simulated chip or on process start-up; each keeps its own directories, and its
# report is shown whole when it has ended. One verdict per suite.
run_suites() {
  local arch bin runner i names=() logs=() pids=()
  start_suite() { # NAME COMMAND...
    local log=$work/suite-${#names[@]}.log
    names+=("$1")
    logs+=("$log")
    shift
    "$@" >"$log" 2>&1 &
    pids+=($!)
  }
  for arch in x86_64 aarch64; do
    bin=$dist/tarnwick-$arch
    runner=$(runner_for "$arch")
    start_suite "$arch: key-file end-to-end suite (tests/cli)" \
      env TARNWICK_BIN="$bin" TARNWICK_RUNNER="$runner" python3 tests/cli/run_cli_tests.py
    if [ -n "$sim" ]; then
      start_suite "$arch: simulated-chip end-to-end suite (tests/e2e)" \
        env TARNWICK_BIN="$bin" TARNWICK_RUNNER="$runner" TARNWICK_SIM="$sim" python3 tests/e2e/run_e2e.py
    fi
  done
  for i in "${!names[@]}"; do
    local status=0
    wait "${pids[$i]}" || status=$?
    echo "---- ${names[$i]}"
    sed 's/^/       /' "${logs[$i]}"
    record "${names[$i]}" "$status" "exit status $status"
  done
}

# ------------------------------------------------------------------------------------------------

if [ ! -d "$dist" ]; then
  echo "no artifacts in $dist: run scripts/release.sh first" >&2
  exit 1
fi

for t in "${targets[@]}"; do
  read -r arch debarch machine <<<"$t"
  check "$arch: static executable without interpreter" check_static_elf "$arch" "$machine"
  check "$arch: stripped size under 4,200,000 bytes" check_size "$arch"
  check "$arch: --version and --help" check_version_and_help "$arch"
  check "$arch: key-file provision, key, info, config, test, bench" check_key_file_session "$arch"
  check "$arch: .deb metadata and contents" check_deb "$arch" "$debarch"
done
check "key files read alike on both machines" check_key_file_across_machines
check "man page renders and documents every command and option" check_man_page

if sim=$(find_sim) && [ -x "$sim" ]; then
  check "simulated chip: I2C on x86_64, SWI on both" check_chip_session
else
  sim=
  check "chip simulator available" fail "could not build tarnwick-sim"
fi

for t in "${targets[@]}"; do
  read -r arch _ <<<"$t"
  check "$arch: TPM on swtpm: status, provision, key, pubkey, sign verified by openssl, bad handles" \
    check_tpm_session "$arch"
done

run_suites

echo
if ((failed)); then
  printf 'failed: %s\n' "${failures[@]}"
fi
echo "release: $passed passed, $failed failed"
((failed == 0))
