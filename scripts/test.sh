#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and UBSan, starts the
# test card readers (pcscd with virtual readers) and runs the whole test suite,
# then the ThreadSanitizer pass and the fixed fuzz runs.
# Arguments go to ctest (and then skip the two extra passes).
#
# As root, everything after the build runs inside scripts/private-ns.sh: the
# suite's pcscd, agents and ports are its own, and the machine's pcscd, its
# readers and a running agent are left alone. However the run ends (failure,
# Ctrl-C, SIGTERM), the rig's pcscd is stopped and nothing started here runs
# on. Not as root (or where namespaces cannot be made) there is no rig: its
# tests skip, or fail where CORVANE_RIG_REQUIRED=1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-test}
inside=${CORVANE_TEST_PRIVATE_NS:-0}
if [ "$inside" != 1 ]; then
  [ "${SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh
  BUILD_DIR=$BUILD_DIR bash scripts/build.sh test
  if [ "$(id -u)" != 0 ]; then
    echo "test: not root: no private namespaces and no card rig (the tests that need it skip)"
  elif ! unshare --mount --pid --net --fork true 2>/dev/null; then
    echo "test: unshare cannot make private namespaces here: no card rig (the tests that need it skip)"
  else
    exec env CORVANE_TEST_PRIVATE_NS=1 BUILD_DIR="$BUILD_DIR" bash scripts/private-ns.sh bash scripts/test.sh "$@"
  fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/support/lsan.supp}

rig_started=0
finish() {
  if [ $rig_started = 1 ]; then BUILD_DIR=$BUILD_DIR tests/rig/pcscd-rig.sh stop || true; fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Inside the namespaces a step runs as a child waited for, so that a signal
# is acted on at once; leaving the namespace ends what is still running.
# Outside, in the foreground, as Ctrl-C must reach it there.
step() {
  if [ "$inside" = 1 ]; then
    "$@" &
    wait $!
  else
    "$@"
  fi
}

if [ "$inside" = 1 ]; then
  if BUILD_DIR=$BUILD_DIR tests/rig/pcscd-rig.sh start; then rig_started=1; fi
fi
status=0
step bash -c 'cd "$0" && exec ctest --output-on-failure -j"$(nproc)" "$@"' "$BUILD_DIR" "$@" || status=$?
# The concurrent cases once more under ThreadSanitizer, then the fuzz targets
# (clang build), each over its committed corpus and a fixed number of inputs
# from a fixed seed, so that the same commit always passes or always fails.
# CORVANE_QUICK=1 skips both.
if [ "${CORVANE_QUICK:-0}" != 1 ] && [ $# -eq 0 ]; then
  step bash scripts/tsan.sh || status=$?
  if [ -x fuzz/run.sh ]; then step bash fuzz/run.sh --fixed build-fuzz || status=$?; fi
fi
exit $status
