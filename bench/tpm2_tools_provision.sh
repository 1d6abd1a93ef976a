#!/usr/bin/env bash
# What `tarnwick provision` does on a TPM, done with tpm2-tools commands as an operator would
# script it: the storage primary from the same template, the unit key under it (P-256, sign and
# decrypt, scheme NULL, fixedTPM, fixedParent, sensitiveDataOrigin, userWithAuth, noDA), loaded,
# made persistent at HANDLE, its public key read back as PEM. A simulator's socket has no resource
# manager and holds three transient objects, and every tool run leaves the objects it loaded
# behind, so the script flushes them where the next step would run out of slots, and at the end.
#
#   bench/tpm2_tools_provision.sh SOCKET HANDLE WORKDIR
#
# SOCKET is swtpm's data socket (its control socket at SOCKET.ctrl), WORKDIR takes the context
# files and the key as WORKDIR/key.pem.
set -euo pipefail
socket=$1 handle=$2 work=$3
tcti=(-T "swtpm:path=$socket")

tpm2_createprimary -Q "${tcti[@]}" -C o -g sha256 -G ecc256:aes128cfb \
  -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt' \
  -c "$work/primary.ctx"
tpm2_flushcontext "${tcti[@]}" -t
tpm2_create -Q "${tcti[@]}" -C "$work/primary.ctx" -g sha256 -G ecc256:null \
  -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|sign|decrypt' \
  -u "$work/key.pub" -r "$work/key.priv"
tpm2_load -Q "${tcti[@]}" -C "$work/primary.ctx" -u "$work/key.pub" -r "$work/key.priv" \
  -c "$work/key.ctx"
tpm2_flushcontext "${tcti[@]}" -t
tpm2_evictcontrol -Q "${tcti[@]}" -C o -c "$work/key.ctx" "$handle"
tpm2_readpublic -Q "${tcti[@]}" -c "$handle" -f pem -o "$work/key.pem"
tpm2_flushcontext "${tcti[@]}" -t
