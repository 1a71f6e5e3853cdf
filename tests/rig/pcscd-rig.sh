#!/usr/bin/env bash
# Starts and stops the pcscd of the PC/SC test rig: virtual vpcd readers, one
# of them behind our PIN-pad driver, as tests/rig/cardsim/rig-readers.h lists.
#
#   scripts/private-ns.sh bash -c 'BUILD_DIR=<build dir> tests/rig/pcscd-rig.sh start && ...'
#   BUILD_DIR=<build dir> tests/rig/pcscd-rig.sh start|stop|status
#
# The rig's pcscd is a pcscd of its own, never the machine's: it starts only
# where /run/pcscd is a private mount (scripts/private-ns.sh makes one, and
# scripts/test.sh runs the suite in it), since Debian's pcscd always serves
# /run/pcscd/pcscd.comm and would otherwise take the socket of the machine's
# pcscd or pcscd.socket. The script never stops, kills, restarts or
# reconfigures a pcscd, socket or service it did not start.
#
# start  builds $BUILD_DIR/rig/reader.conf.d (one copy of a driver per reader
#        entry, as pcscd needs), starts `pcscd --foreground -c <that dir>` in a
#        mount namespace where the USB reader drivers and USB devices are
#        hidden (it reaches only the rig's virtual readers, never a real
#        reader of the machine), logging to $BUILD_DIR/rig/pcscd.log (mode
#        0600; APDUs only with CORVANE_RIG_APDU_LOG=1), waits until it serves
#        /run/pcscd/pcscd.comm and records its PID in $BUILD_DIR/rig/pcscd.pid.
#        A start that fails leaves nothing running. Needs root and a built rig
#        (targets corvane-cardsim-cli and corvane-pinpad).
# stop   stops the pcscd recorded in that build dir's PID file, once it is
#        checked to be that rig's pcscd in this mount namespace (SIGTERM,
#        then SIGKILL); nothing else.
# status tells whether it runs and lists the readers.
set -euo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
RIG_DIR="$BUILD_DIR/rig"
CONF_DIR="$RIG_DIR/reader.conf.d"
DRIVER_DIR="$RIG_DIR/drivers"
PID_FILE="$RIG_DIR/pcscd.pid"
LOG_FILE="$RIG_DIR/pcscd.log"
CLI="$BUILD_DIR/tests/rig/corvane-cardsim-cli"
PINPAD="$BUILD_DIR/tests/rig/libcorvane-pinpad.so"
VPCD=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
USB_DRIVERS=/usr/lib/pcsc/drivers
COMM=/run/pcscd/pcscd.comm

say() { echo "pcscd-rig: $*"; }
die() { echo "pcscd-rig: $*" >&2; exit 1; }

alive() {
  [ -d /proc/"$1" ] && [ "$(awk '{print $3}' /proc/"$1"/stat 2>/dev/null)" != Z ]
}

# True when PID is this build dir's rig pcscd, seen in this mount namespace:
# named pcscd, started with this rig's reader folder, and sharing our mounts
# (so also our /run/pcscd).
is_ours() {
  local pid=$1
  [[ "$pid" =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = pcscd ] || return 1
  tr '\0' '\n' < /proc/"$pid"/cmdline 2>/dev/null |
    awk -v conf="$CONF_DIR" 'prev == "-c" && $0 == conf {found = 1} {prev = $0} END {exit !found}' || return 1
  # The pcscd runs in a mount namespace of its own below ours: its /run/pcscd
  # is ours when the socket it serves is the one we see.
  [ "$(stat -Lc %d:%i /proc/"$pid"/root/run/pcscd 2>/dev/null)" = "$(stat -Lc %d:%i /run/pcscd)" ]
}

# The PID of this rig's live pcscd recorded in the PID file, or nothing.
recorded_pid() {
  [ -f "$PID_FILE" ] || return 0
  local pid
  pid=$(cat "$PID_FILE" 2>/dev/null || true)
  if is_ours "$pid"; then echo "$pid"; fi
}

stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  say "pcscd $pid did not stop on SIGTERM; sending SIGKILL"
  kill -KILL "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
}

build_conf() {
  [ -x "$CLI" ] || die "$CLI missing: build the rig first (cmake --build $BUILD_DIR --target corvane-cardsim-cli corvane-pinpad)"
  [ -f "$PINPAD" ] || die "$PINPAD missing: build the rig first (target corvane-pinpad)"
  [ -f "$VPCD" ] || die "$VPCD missing: install vsmartcard-vpcd"
  rm -rf "$CONF_DIR" "$DRIVER_DIR"
  mkdir -p "$CONF_DIR" "$DRIVER_DIR"
  # pcscd reads the folder and loads the drivers as root: nobody else may change them.
  chmod 700 "$RIG_DIR" "$CONF_DIR" "$DRIVER_DIR"
  # One file keeps the entries, and so the reader order, as written.
  ASAN_OPTIONS=detect_leaks=0 "$CLI" reader-conf "$DRIVER_DIR" > "$CONF_DIR/corvane-rig"
  local lib
  while read -r lib; do
    case "$(basename "$lib")" in
      libcorvane-pinpad-*) cp "$PINPAD" "$lib"; cp "$VPCD" "$lib.vpcd" ;;
      *) cp "$VPCD" "$lib" ;;
    esac
  done < <(awk '$1 == "LIBPATH" {print $2}' "$CONF_DIR/corvane-rig")
}

# The pcscd of a start that did not finish; only that process, our own child.
starting=""
abandon_start() {
  [ -n "$starting" ] || return 0
  alive "$starting" && stop_pid "$starting"
  wait "$starting" 2>/dev/null || true
  starting=""
}

start() {
  [ "$(id -u)" = 0 ] || die "pcscd must run as root"
  command -v pcscd >/dev/null || die "pcscd not installed"
  command -v unshare >/dev/null || die "unshare (util-linux) not installed"
  local pid
  pid=$(recorded_pid)
  if [ -n "$pid" ]; then
    say "already running (PID $pid, config $CONF_DIR)"
    return 0
  fi
  mountpoint -q /run/pcscd ||
    die "/run/pcscd is the machine's: the rig runs its pcscd only beside its own /run/pcscd (run it inside scripts/private-ns.sh, as scripts/test.sh does)"
  mkdir -p "$RIG_DIR"
  rm -f "$PID_FILE"
  build_conf
  # A socket there now is another pcscd's (it refuses to start and we say
  # so) or one left by a pcscd that was killed (the new one replaces it):
  # readiness is a socket other than that one.
  local before=""
  [ -S "$COMM" ] && before=$(stat -c %i "$COMM")
  local options=(--foreground)
  if [ "${CORVANE_RIG_APDU_LOG:-0}" = 1 ]; then
    # Every APDU, a VERIFY's PIN included: for a developer who asks.
    options+=(--apdu --debug)
    say "logging every APDU into $LOG_FILE (CORVANE_RIG_APDU_LOG=1)"
  fi
  rm -f "$LOG_FILE"
  : > "$LOG_FILE"
  chmod 600 "$LOG_FILE"
  # Its own session, so the caller's process group being signalled leaves it
  # alone; its own mount namespace, where the USB reader drivers and the USB
  # devices are empty folders, so it serves no real reader (a second pcscd
  # claiming the machine's reader would take it from the machine's pcscd).
  # unshare and sh exec into pcscd: the PID is pcscd's. Its socket must be
  # open to every user, as the machine's is.
  setsid unshare --mount --propagation private sh -c '
    set -e
    mount -t tmpfs -o ro,mode=755 tmpfs "$1"
    if [ -d /dev/bus/usb ]; then mount -t tmpfs -o ro,mode=755 tmpfs /dev/bus/usb; fi
    shift
    umask 022
    exec "$@"' sh "$USB_DRIVERS" pcscd "${options[@]}" -c "$CONF_DIR" < /dev/null >> "$LOG_FILE" 2>&1 &
  pid=$!
  # Until it is recorded, an interrupted or failed start stops it again.
  starting=$pid
  trap 'abandon_start' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  local i ready=0
  for i in $(seq 1 200); do
    if [ -S "$COMM" ] && [ "$(stat -c %i "$COMM" 2>/dev/null)" != "$before" ] && is_ours "$pid"; then
      ready=1
      break
    fi
    alive "$pid" || break
    sleep 0.05
  done
  if [ $ready = 0 ]; then
    tail -20 "$LOG_FILE" >&2 || true
    die "pcscd did not start (log: $LOG_FILE)"
  fi
  echo "$pid" > "$PID_FILE"
  starting=""
  trap - EXIT INT TERM HUP
  say "pcscd started (PID $pid, config $CONF_DIR, log $LOG_FILE)"
}

stop() {
  local pid
  pid=$(recorded_pid)
  rm -f "$PID_FILE"
  if [ -z "$pid" ]; then
    say "no rig pcscd of $BUILD_DIR runs here"
    return 0
  fi
  stop_pid "$pid"
  say "pcscd $pid stopped"
}

status() {
  local pid
  pid=$(recorded_pid)
  if [ -z "$pid" ]; then
    say "not running from $BUILD_DIR"
    return 1
  fi
  say "running (PID $pid, config $CONF_DIR, log $LOG_FILE)"
  if [ -x "$CLI" ]; then ASAN_OPTIONS=detect_leaks=0 "$CLI" readers || true; fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: BUILD_DIR=<build dir> $0 start|stop|status" >&2; exit 2 ;;
esac
