#!/usr/bin/env bash
# The card rig on a desktop: the machine's own pcscd, its socket and anything
# else named pcscd stay as they are whatever the rig does. In private
# namespaces of its own (a stand-in machine: its own /run, PIDs and network),
# with a "desktop" pcscd serving /run/pcscd/pcscd.comm (started with a reader
# folder that looks like another tree's rig) and another program named pcscd:
#   1. the rig's start outside private namespaces refuses, and starts, stops
#      and kills nothing; its stop, with and without a build dir, touches
#      neither;
#   2. inside scripts/private-ns.sh the rig serves its own readers to a
#      client there, from a pcscd that sees no USB reader driver, logs no
#      APDU into a log of mode 0600, and is gone after its stop;
#   3. a start that fails (another pcscd owns the private socket; the rig not
#      built) leaves nothing running and the other pcscd as it was;
#   4. a run ended at once (its command killed; SIGTERM or SIGHUP to
#      scripts/private-ns.sh; unshare killed) leaves no rig pcscd behind.
# After each step the desktop pcscd and the other program still run with the
# same PIDs, and the socket is the same one. Needs root (namespaces), pcscd
# and vpcd; exit status 77: skipped.
set -uo pipefail

SOURCE=${CORVANE_SOURCE_DIR:?the source tree}
BINARY=${CORVANE_BINARY_DIR:?the build folder}
source "$SOURCE/tests/service/checks.sh"
unavailable() {
  if [ "${CORVANE_RIG_REQUIRED:-0}" = 1 ] || [ "${CI:-}" = true ]; then
    echo "FAILED: $* (the rig is required here)"
    exit 1
  fi
  skip "$*"
}
[ "$(id -u)" = 0 ] || unavailable "needs root for private namespaces"
command -v pcscd >/dev/null || unavailable "pcscd is not installed"
[ -f /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || unavailable "vsmartcard-vpcd is not installed"
if [ "${CORVANE_RIG_SAFETY_MACHINE:-0}" != 1 ]; then
  unshare --mount --net --pid --fork --mount-proc true 2>/dev/null || unavailable "unshare cannot make private namespaces here"
  # The stand-in machine; the script is PID 1 there, so nothing it started
  # outlives it, and the machine's own pcscd is out of its reach.
  exec env CORVANE_RIG_SAFETY_MACHINE=1 unshare --mount --net --pid --fork --mount-proc --propagation private \
    bash "$0" "$@"
fi
ip link set lo up
# The stand-in machine's /run, where /run/pcscd is a plain folder as on a desktop.
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -m 755 /run/pcscd

WORK=$(mktemp -d /tmp/corvane-rig-safety.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
RIG="$SOURCE/tests/rig/pcscd-rig.sh"
PRIVATE_NS="$SOURCE/scripts/private-ns.sh"
# A build dir of the rig's own: the suite's rig, running beside this test,
# keeps its reader folder.
BUILD="$WORK/build"
mkdir -p "$BUILD/tests/rig"
cp "$BINARY/tests/rig/corvane-cardsim-cli" "$BINARY/tests/rig/libcorvane-pinpad.so" "$BUILD/tests/rig/" ||
  { echo "FAILED: the rig is not built in $BINARY (corvane-cardsim-cli, corvane-pinpad)"; exit 1; }
CLI="$BUILD/tests/rig/corvane-cardsim-cli"
export ASAN_OPTIONS=detect_leaks=0

alive() { [ -d /proc/"$1" ] && [ "$(awk '{print $3}' /proc/"$1"/stat 2>/dev/null)" != Z ]; }
# Waits up to 20 s for COMMAND to succeed.
wait_for() {
  local i
  for i in $(seq 1 400); do "$@" && return 0; sleep 0.05; done
  return 1
}

# A pcscd of this test, with no reader driver of the machine in its view (it
# must not take a real reader from the machine's pcscd): sole-pcscd FOLDER.
cat > "$WORK/sole-pcscd" <<'EOF2'
#!/bin/sh
exec unshare --mount --propagation private sh -c '
  mount -t tmpfs -o ro tmpfs /usr/lib/pcsc/drivers
  exec pcscd --foreground -c "$0"' "$1"
EOF2
chmod 755 "$WORK/sole-pcscd"
# The desktop's pcscd, with a reader folder named as another tree's rig would be.
mkdir -p "$WORK/other-tree/build/rig/reader.conf.d"
"$WORK/sole-pcscd" "$WORK/other-tree/build/rig/reader.conf.d" </dev/null >"$WORK/desktop.log" 2>&1 &
DESKTOP=$!
wait_for test -S /run/pcscd/pcscd.comm || { echo "FAILED: the desktop pcscd did not start"; cat "$WORK/desktop.log"; exit 1; }
COMM_ID=$(stat -c %i /run/pcscd/pcscd.comm)
# Another program that happens to be named pcscd.
cp "$(command -v sleep)" "$WORK/pcscd"
"$WORK/pcscd" 3600 &
NAMESAKE=$!
wait_for test "$(cat /proc/$NAMESAKE/comm 2>/dev/null)" = pcscd

# Processes named pcscd other than the two above (zombies left out).
others() {
  local pid
  for pid in $(pgrep -x pcscd); do
    [ "$pid" = "$DESKTOP" ] || [ "$pid" = "$NAMESAKE" ] || ! alive "$pid" || echo "$pid"
  done
}
untouched() {
  local what=$1
  check "$what: the desktop pcscd runs on (PID $DESKTOP)" alive "$DESKTOP"
  check "$what: the other program named pcscd runs on (PID $NAMESAKE)" alive "$NAMESAKE"
  check "$what: /run/pcscd/pcscd.comm is the desktop's socket still" \
    test "$(stat -c %i /run/pcscd/pcscd.comm 2>/dev/null)" = "$COMM_ID"
}
nothing_left() {
  local what=$1 left
  left=$(others | tr '\n' ' ')
  check "$what: no other pcscd runs${left:+ (left: $left)}" test -z "$left"
}

# 1. Outside private namespaces.
BUILD_DIR=$BUILD "$RIG" start >"$WORK/outside.out" 2>&1
check "start refuses outside private namespaces" test $? -ne 0
cat "$WORK/outside.out"
untouched "after start"
nothing_left "after start"
BUILD_DIR=$BUILD "$RIG" stop >/dev/null 2>&1
(unset BUILD_DIR; cd "$WORK/other-tree" && "$RIG" stop >/dev/null 2>&1)
untouched "after stop with and without a build dir"

# 2. Inside scripts/private-ns.sh.
"$PRIVATE_NS" bash -c '
  set -e
  BUILD_DIR=$0 "$1" start
  pid=$(cat "$0/rig/pcscd.pid")
  "$2" readers > "$0/readers.txt"
  tr "\0" " " < /proc/$pid/cmdline > "$0/cmdline.txt"
  ls -A /proc/$pid/root/usr/lib/pcsc/drivers > "$0/drivers.txt"
  stat -c %a "$0/rig/pcscd.log" > "$0/log-mode.txt"
  BUILD_DIR=$0 "$1" stop
  [ ! -d /proc/$pid ] || [ "$(awk "{print \$3}" /proc/$pid/stat)" = Z ]' "$BUILD" "$RIG" "$CLI" >"$WORK/inside.out" 2>&1
check "inside private namespaces: started, served and stopped" test $? = 0
cat "$WORK/inside.out"
check "a client inside lists the rig's readers" grep -q "Corvane Rig Reader A 00 00" "$BUILD/readers.txt"
check "the rig's pcscd logs no APDU unless asked" eval '! grep -Eq -- "--apdu|--debug" "$BUILD/cmdline.txt"'
check "the rig's pcscd sees no USB reader driver" test ! -s "$BUILD/drivers.txt"
check "the rig's log is readable by root only" test "$(cat "$BUILD/log-mode.txt" 2>/dev/null)" = 600
untouched "after a private run"
nothing_left "after a private run"

# 3. Failing starts.
"$PRIVATE_NS" bash -c '
  mkdir -p "$0/no-readers"
  "$2" "$0/no-readers" </dev/null >/dev/null 2>&1 &
  squatter=$!
  for i in $(seq 1 400); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done
  [ -S /run/pcscd/pcscd.comm ] || { echo "the other pcscd did not start"; exit 1; }
  if BUILD_DIR=$0 "$1" start; then echo "started beside another pcscd"; exit 1; fi
  kill -0 $squatter || { echo "the other pcscd was stopped"; exit 1; }
  [ "$(pgrep -x pcscd)" = "$squatter" ] || { echo "left running: $(pgrep -x pcscd)"; exit 1; }
  [ ! -e "$0/rig/pcscd.pid" ] || { echo "a PID was recorded"; exit 1; }
  if BUILD_DIR=$0/nothing-built "$1" start; then echo "started without a build"; exit 1; fi
  [ "$(pgrep -x pcscd)" = "$squatter" ] || { echo "left running: $(pgrep -x pcscd)"; exit 1; }' \
  "$BUILD" "$RIG" "$WORK/sole-pcscd" >"$WORK/failing.out" 2>&1
check "a failing start leaves nothing running and the other pcscd as it was" test $? = 0
cat "$WORK/failing.out"
untouched "after failing starts"
nothing_left "after failing starts"

# 4. Killed runs.
"$PRIVATE_NS" bash -c 'BUILD_DIR=$0 "$1" start && kill -KILL $$' "$BUILD" "$RIG" >"$WORK/killed.out" 2>&1
nothing_left "after the command in private namespaces was killed"
# A run that is ended from outside, once its rig is up: ended SIGNAL TARGET,
# TARGET "script" (scripts/private-ns.sh) or "unshare" (its child).
ended() {
  local signal=$1 target=$2 run victim
  "$PRIVATE_NS" bash -c 'BUILD_DIR=$0 "$1" start && echo ready && exec sleep 3600' "$BUILD" "$RIG" \
    >"$WORK/ended.out" 2>&1 &
  run=$!
  if ! wait_for grep -q '^ready' "$WORK/ended.out"; then
    fail "the rig did not start in private namespaces: $(cat "$WORK/ended.out")"
    kill -KILL "$run"
  else
    victim=$run
    [ "$target" = script ] || victim=$(cat /proc/$run/task/$run/children)
    kill -"$signal" $victim
    check "after SIG$signal to $target, the run ends and its rig pcscd with it" \
      wait_for eval '! alive '"$run"' && test -z "$(others)"'
  fi
  wait "$run" 2>/dev/null
  : > "$WORK/ended.out"
}
ended TERM script
ended HUP script
ended KILL unshare
untouched "after killed runs"

kill "$NAMESAKE" "$DESKTOP" 2>/dev/null
echo "$failures check(s) failed"
[ $failures = 0 ]
