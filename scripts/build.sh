#!/usr/bin/env bash
# Configures and builds one flavour of Corvane; every command that builds
# (run, test, ThreadSanitizer, fuzz, bench) comes through here.
#
#   bash scripts/build.sh [FLAVOUR] [--dir DIR] [--target T...] [--keep-config] [cmake args...]
#
# FLAVOUR   folder        what it is
#   agent   build         the two programs only (no tests), no instrumentation
#   test    build-test    everything, with AddressSanitizer and UBSan
#   tsan    build-tsan    with ThreadSanitizer (name the targets)
#   fuzz    build-fuzz    the libFuzzer targets, with clang (CC/CXX at first configure)
#   bench   build-bench   Release, no tests: the programs and the bench programs
#   (none)  $BUILD_DIR or build, everything, with only the cmake args given
#
# --dir DIR      the build folder, from the caller's folder (default: BUILD_DIR,
#                from the tree's top, else the flavour's folder there)
# --target T...  build these targets instead of the flavour's
# --keep-config  a folder configured already keeps its configuration: cmake is
#                not run again with the flavour's options, so a bench or fuzz
#                run on a folder set up otherwise measures what is there
# cmake args     passed on (e.g. -DCMAKE_CXX_COMPILER_LAUNCHER=ccache), after
#                those in CORVANE_CMAKE_ARGS, which reaches every flavour
#                through the commands that call this one.
# BUILD_TYPE overrides the flavour's build type; CMAKE_BUILD_PARALLEL_LEVEL
# the number of jobs (default: the number of CPUs).
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."

flavour=""
case "${1:-}" in
  agent|test|tsan|fuzz|bench) flavour=$1; shift ;;
esac
dir=${BUILD_DIR:-}
targets=()
keep=0
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --dir)
      dir=${2:?--dir needs a folder}
      case "$dir" in /*) ;; *) dir=$caller_dir/$dir ;; esac
      shift 2 ;;
    --target)
      shift
      [ $# -gt 0 ] && [ "${1#-}" = "$1" ] || { echo "build: --target needs a name" >&2; exit 2; }
      while [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; do targets+=("$1"); shift; done ;;
    --keep-config) keep=1; shift ;;
    *) cmake_args+=("$1"); shift ;;
  esac
done

build_type=RelWithDebInfo
options=()
default_targets=()
compilers=()
case "$flavour" in
  agent)
    dir=${dir:-build}
    options=(-DCORVANE_TESTS=OFF -DCORVANE_SANITIZE=OFF -DCORVANE_TSAN=OFF -DCORVANE_FUZZ=OFF)
    default_targets=(corvane-service corvane-universal) ;;
  test)
    dir=${dir:-build-test}
    options=(-DCORVANE_SANITIZE=ON) ;;
  tsan)
    dir=${dir:-build-tsan}
    options=(-DCORVANE_TSAN=ON) ;;
  fuzz)
    dir=${dir:-build-fuzz}
    options=(-DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF)
    compilers=(CC=clang CXX=clang++)
    default_targets=(corvane-fuzz) ;;
  bench)
    dir=${dir:-build-bench}
    build_type=Release
    options=(-DCORVANE_TESTS=OFF)
    default_targets=(corvane-service corvane-universal corvane-bench) ;;
  "")
    dir=${dir:-build} ;;
esac
build_type=${BUILD_TYPE:-$build_type}
[ ${#targets[@]} -gt 0 ] || targets=("${default_targets[@]}")
# shellcheck disable=SC2206
extra=(${CORVANE_CMAKE_ARGS:-} "${cmake_args[@]}")

if [ $keep = 0 ] || [ ! -f "$dir/CMakeCache.txt" ] || [ ${#extra[@]} -gt 0 ]; then
  if [ $keep = 1 ] && [ -f "$dir/CMakeCache.txt" ]; then
    # Configured already: only what the caller asks for is changed.
    cmake -S . -B "$dir" "${extra[@]}" >/dev/null
  else
    # The compiler is chosen at the first configure only; cmake refuses to change it later.
    [ -f "$dir/CMakeCache.txt" ] && compilers=()
    env "${compilers[@]}" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$build_type" "${options[@]}" "${extra[@]}" >/dev/null
  fi
fi
target_args=()
[ ${#targets[@]} = 0 ] || target_args=(--target "${targets[@]}")
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${target_args[@]}"
