#!/usr/bin/env bash
# Runs a command (as root) in mount, PID and network namespaces of its own, as
# the test command runs the suite:
#   - a loopback of its own: the ports 16356/16357 of the tests are free
#     whatever agent the machine runs, and none of the machine's is reached;
#   - its own /run/pcscd (an empty tmpfs): the test rig's pcscd makes its socket
#     there, while the machine's pcscd, its socket and pcscd.socket stay out of
#     sight and untouched;
#   - its own /var/tmp and /etc/xdg, where the programs keep their machine-wide
#     lock and settings.
# Nothing else is hidden: files, users and devices are the machine's. Keeps
# the working directory. When the command ends, the kernel ends every process
# still running in the namespace (the rig's pcscd, card simulators, agents);
# the private mounts go with them.
#
#   scripts/private-ns.sh CMD [ARGS...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "private-ns: needs root (namespaces and mounts)" >&2; exit 1; }
command -v unshare >/dev/null || { echo "private-ns: unshare (util-linux) is not installed" >&2; exit 1; }

# The namespace's first process is a small shell that runs the command and
# hands on SIGTERM and SIGHUP, whether sent to it (the kernel delivers to a
# namespace's first process only signals it handles) or to this script
# (unshare ignores them). Ctrl-C reaches the command directly, from the
# terminal (a shell starts a command in the background with SIGINT ignored:
# env gives it back). Should unshare itself be killed, that shell is sent
# SIGTERM.
unshare --mount --pid --net --fork --kill-child=SIGTERM --mount-proc --propagation private \
  bash -c '
  set -e
  ip link set lo up
  mkdir -p /run/pcscd && mount -t tmpfs -o mode=755 tmpfs /run/pcscd
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
  mkdir -p /etc/xdg && mount -t tmpfs -o mode=755 tmpfs /etc/xdg
  cd "$0"
  set +e
  env --default-signal=INT,QUIT "$@" <&0 &
  child=$!
  trap "kill -TERM $child 2>/dev/null" TERM
  trap "kill -HUP $child 2>/dev/null" HUP
  trap "" INT
  while :; do
    wait "$child"
    status=$?
    kill -0 "$child" 2>/dev/null || exit $status
  done' "$PWD" "$@" <&0 &
namespace=$!
# unshare's one child, the namespace's first process (seen from here).
hand_on() {
  local first
  first=$(cat /proc/$namespace/task/$namespace/children 2>/dev/null || true)
  [ -z "$first" ] || kill -"$1" $first 2>/dev/null || true
}
trap 'hand_on TERM' TERM
trap 'hand_on HUP' HUP
trap '' INT
while :; do
  status=0
  wait "$namespace" || status=$?
  kill -0 "$namespace" 2>/dev/null || exit $status
done
