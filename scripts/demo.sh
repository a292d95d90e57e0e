#!/usr/bin/env bash
# The main job's demonstration: a PKCS#11 library driven by pkcs11-tool on
# one virtual token, the result checked by openssl.
#
#   scripts/demo.sh <PKCS#11 library> <virtual token build folder>
#
# The virtual token build folder is <build>/tests/vtoken: the token daemon
# (vtokend), its plug tool (vtplug) and the libusb stand-in (standin/), all
# test-only. The daemon runs on a socket in a private temporary folder and
# ends with this script, whatever way it ends. pkcs11-tool finds the token
# through the stand-in (LD_LIBRARY_PATH); the library is the one given.
#
# Steps: list the slots; initialise the token (SO PIN) and its user PIN;
# change the initial user PIN; log in with the new one and generate an
# RSA-2048 pair in a container; sign with SHA256-RSA-PKCS on the token; read
# the public key back and verify the signature with openssl (and see openssl
# refuse altered data). The SO PIN is the build's default one, the user PINs
# are the virtual token's test PINs; none is printed, and none is on a
# command line (other users see those): pkcs11-tool reads them from its
# environment (its "env:" form). Exits non-zero on the first failure. Every
# step is time-limited (KV_DEMO_STEP_LIMIT seconds, default 300) and runs
# while this script waits on it, so that Ctrl-C or a TERM ends the step and
# the script at once.
#
# The token library keeps a user's shared state in the user's folder
# /dev/shm/com.kvane.ipc.<uid>/, which it offers no way to move, and leaves
# the PIN cache's secret (pincache.key) there for later processes. So that
# the user's folder stays as it was, the demonstration runs with a /dev/shm
# of its own: a mount namespace with a fresh tmpfs there (for a user other
# than root, inside a user namespace that maps the user to itself, with no
# capability left once it is mounted). Where the system allows neither, it
# runs on the shared /dev/shm and at its end removes what it added to the
# user's folder: the PIN cache's secret when there was none, the folder when
# there was none and it is empty. Its processes have no display: a dialog
# service started from here would keep its objects in the folder for as
# long as it runs (it runs on after the last process that used it).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <PKCS#11 library> <virtual token build folder>" >&2
  exit 2
fi

# This script again, in a namespace with a /dev/shm of its own (the tmpfs
# "kvdemo"), when the system allows one.
if [ -z "${KV_DEMO_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare --mount --propagation private)
    drop=()
  else
    namespace=(unshare --user --map-current-user --keep-caps --mount --propagation private)
    drop=(setpriv --inh-caps=-all --ambient-caps=-all)
  fi
  mount_shm='mount -t tmpfs -o mode=1777 kvdemo /dev/shm'
  # The trial mounts in a namespace that ends with it; unshare runs nothing
  # where it cannot make the namespace.
  if "${namespace[@]}" sh -c "$mount_shm" >/dev/null 2>&1; then
    KV_DEMO_NAMESPACE=1 exec "${namespace[@]}" sh -c "$mount_shm"' && exec "$@"' sh \
      "${drop[@]}" bash "$0" "$@"
  fi
fi
user_folder=/dev/shm/com.kvane.ipc.$(id -u)
own_shm=""
had_folder=""
had_secret=""
# The last of the mounts on /dev/shm is the one in use.
if [ "$(findmnt -n -o SOURCE --mountpoint /dev/shm 2>/dev/null | tail -n 1)" = kvdemo ]; then
  own_shm=1
  echo "== a /dev/shm of its own: $user_folder stays as it is"
else
  echo "demo: no /dev/shm of its own here; what the demonstration adds to $user_folder" \
       "is removed at its end" >&2
  if [ -e "$user_folder" ] || [ -L "$user_folder" ]; then had_folder=1; fi
  if [ -e "$user_folder/pincache.key" ]; then had_secret=1; fi
fi
# Without a display the dialog service that the library starts ends at once.
unset DISPLAY WAYLAND_DISPLAY
library=$1
vtoken=$2
limit=${KV_DEMO_STEP_LIMIT:-300}
daemon_wait=10  # seconds for the daemon to start or to end

fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

[ -f "$library" ] || fail "no PKCS#11 library at $library"
for program in "$vtoken/vtokend" "$vtoken/vtplug"; do
  [ -x "$program" ] || fail "no virtual token program at $program"
done
[ -e "$vtoken/standin/libusb-1.0.so.0" ] || fail "no libusb stand-in in $vtoken/standin"
for tool in pkcs11-tool openssl timeout; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done

# The token is initialised with the SO PIN it has: a fresh token gets its
# application with the build's default PINs from the library's first look at
# it, so the SO PIN is the build's default one, which the build keeps in an
# owner-only file of its tree (the virtual token's build folder is
# <build>/tests/vtoken). It is read here without a program, so that it is on
# no command line.
passwords="$vtoken/../../common/KvConfigPasswords.txt"
so_pin=""
if [ -r "$passwords" ]; then
  while IFS='=' read -r name value; do
    if [ "$name" = KV_DEFAULT_SO_PIN ]; then so_pin=$value; fi
  done <"$passwords"
fi
[ -n "$so_pin" ] || fail "no default SO PIN in $passwords (the build of the virtual token)"
# The virtual token's test PINs (test-only).
initial_pin=123456
user_pin=24681357
label=Demo
id=$(printf '%s#1' "$label" | od -An -tx1 | tr -d ' \n')  # the key of container Demo

work=$(mktemp -d "${TMPDIR:-/tmp}/kvdemo.XXXXXX")
daemon_pid=""
step_pid=""  # the running step (its timeout process)

# Ends the running step and the daemon (asked first, killed when it does not
# end in time) and removes the private folder, on every way out.
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  trap '' PIPE  # a reader or daemon gone must not cut the clean-up short
  set +e
  if [ -n "$step_pid" ]; then
    # timeout hands the signal on to its command (and kills it after -k).
    kill -TERM "$step_pid" 2>/dev/null
    wait "$step_pid" 2>/dev/null
  fi
  if [ -n "$daemon_pid" ]; then
    echo quit 1>&"$daemon_in" 2>/dev/null || true
    local line status=0
    # Its output ends when it exits; a silent one is killed.
    while :; do
      read -r -t "$daemon_wait" -u "$daemon_out" line || { status=$?; break; }
    done
    if [ "$status" -gt 128 ]; then
      echo "demo: the token daemon did not end; killing it" >&2
      kill -KILL "$daemon_pid" 2>/dev/null || true
    fi
    wait "$daemon_pid" 2>/dev/null || true
    echo "== token daemon stopped"
  fi
  rm -rf "$work"
  # On the shared /dev/shm: what the library added to the user's folder,
  # now that none of the demonstration's processes is left. (Another process
  # of the user that made the secret meanwhile loses it: the PINs it cached
  # are asked for again.)
  if [ -z "$own_shm" ] && [ -d "$user_folder" ] && [ ! -L "$user_folder" ] && [ -O "$user_folder" ]; then
    [ -n "$had_secret" ] || rm -f -- "$user_folder/pincache.key"
    [ -n "$had_folder" ] || rmdir -- "$user_folder" 2>/dev/null
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 141' PIPE

# Runs a command within the time limit $1 (seconds), both its outputs into
# the file $2; returns its status. The command runs in the background while
# this script waits for it: a trapped signal ends that wait at once (a
# command in the foreground would hold the signal back until it ended, and
# timeout keeps its command out of the terminal's Ctrl-C), and the clean-up
# ends the command.
limited() {
  local seconds=$1 out=$2 rc=0
  shift 2
  timeout -k 10 "$seconds" "$@" >"$out" 2>&1 </dev/null &
  step_pid=$!
  wait "$step_pid" || rc=$?
  step_pid=""
  return "$rc"
}

# Runs one step within the time limit; prints its output (through the
# filter named in $show, cat by default), or the output and the step's name
# on failure.
show=cat
step() {
  local what=$1 out="$work/step.out"
  shift
  echo "== $what"
  if ! limited "$limit" "$out" "$@"; then
    sed 's/^/   /' "$out" >&2
    fail "$what"
  fi
  "$show" <"$out" | sed 's/^/   /'
}

# pkcs11-tool on the given library and the virtual token; the PINs reach it
# in its environment only, as env:KV_DEMO_SO_PIN, env:KV_DEMO_INITIAL_PIN and
# env:KV_DEMO_USER_PIN.
p11() {
  local what=$1
  shift
  KV_DEMO_SO_PIN=$so_pin KV_DEMO_INITIAL_PIN=$initial_pin KV_DEMO_USER_PIN=$user_pin \
    LD_LIBRARY_PATH="$vtoken/standin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    step "$what" pkcs11-tool --module "$library" "$@"
}

# A slot list without the slots that hold no token, and their count.
present_slots() {
  awk '/^Slot / { head = $0; next }
       /^  \(empty\)/ { empty++; head = ""; next }
       head != "" { print head; head = "" }
       { print }
       END { if (empty) printf "(%d more slots without a token)\n", empty }'
}

# The daemon, with its input and output on pipes of this script: "quit" on
# its input ends it, and it also ends when this script dies.
socket="$work/bus.sock"
coproc VTOKEND { exec "$vtoken/vtokend" "$socket" "$$"; }
exec {daemon_in}>&"${VTOKEND[1]}" {daemon_out}<&"${VTOKEND[0]}"
daemon_pid=$VTOKEND_PID
ready=""
read -r -t "$daemon_wait" -u "$daemon_out" ready || true
[ "$ready" = ready ] || fail "the token daemon did not start"
export KV_VTOKEN_SOCKET="$socket"
echo "== token daemon started"

if ! limited "$daemon_wait" "$work/plug.out" "$vtoken/vtplug" "$socket" token; then
  sed 's/^/   /' "$work/plug.out" >&2
  fail "plugging the token"
fi
echo "== one virtual token plugged (device $(cat "$work/plug.out"))"

show=present_slots p11 "slots (pkcs11-tool -L)" -L
p11 "initialising the token, label $label (SO PIN)" --init-token --label "$label" \
  --so-pin env:KV_DEMO_SO_PIN
p11 "setting the initial user PIN (SO login)" --login --login-type so --so-pin env:KV_DEMO_SO_PIN \
  --init-pin --new-pin env:KV_DEMO_INITIAL_PIN
p11 "changing the initial user PIN (pkcs11-tool --change-pin)" --change-pin \
  --pin env:KV_DEMO_INITIAL_PIN --new-pin env:KV_DEMO_USER_PIN
show=present_slots p11 "slots after initialisation" -L
p11 "login; RSA-2048 key pair into container $label (id $id)" --login --pin env:KV_DEMO_USER_PIN \
  --keypairgen --key-type rsa:2048 --label "$label" --id "$id" --usage-sign

data="$work/data.txt"
printf 'Signed by the virtual token on %s\n' "$(date -u +%FT%TZ)" >"$data"
p11 "login; signing $(basename "$data") with SHA256-RSA-PKCS on the token" --login \
  --pin env:KV_DEMO_USER_PIN -s -m SHA256-RSA-PKCS --id "$id" -i "$data" -o "$work/data.sig"
p11 "reading the public key (--read-object --type pubkey)" --login --pin env:KV_DEMO_USER_PIN \
  --read-object --type pubkey --id "$id" -o "$work/pub.der"
step "converting the public key (openssl pkey)" \
  openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem"
step "verifying the signature (openssl dgst -sha256 -verify)" \
  openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/data.sig" "$data"

printf 'altered\n' >>"$data"
echo "== openssl must refuse the signature over altered data"
# Refused is status 1 with openssl's own verdict; any other end (an error,
# the time limit) proves nothing.
refusal=0
limited "$limit" "$work/refusal.out" openssl dgst -sha256 -verify "$work/pub.pem" \
  -signature "$work/data.sig" "$data" || refusal=$?
if [ "$refusal" -ne 1 ] || ! grep -qx 'Verification failure' "$work/refusal.out"; then
  sed 's/^/   /' "$work/refusal.out" >&2
  fail "openssl did not refuse the signature over altered data (status $refusal)"
fi
echo "   refused"
echo "== demonstration passed: the token's signature verifies with openssl"
