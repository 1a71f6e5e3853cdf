#!/usr/bin/env bash
# Installs the agent for the user who runs it, once, so that it is there in
# every graphical login without a terminal:
#
#   bash scripts/install-agent.sh               build (as run-agent.sh does), install, start now
#   bash scripts/install-agent.sh --no-start    the same, but start it only at the next login
#   bash scripts/install-agent.sh --from DIR    install the programs of DIR (e.g. build/bin) instead of building
#   bash scripts/install-agent.sh --remove      end the installed agent and remove all that was installed
#
# The programs go to ~/.local/share/corvane/bin/ (their logs below it, in
# bin/logs/, as in the build folder), and the desktop session's autostart
# entry ~/.config/autostart/corvane-agent.desktop starts corvane-universal
# there at each login (which starts corvane-service beside itself). An
# autostart entry runs inside the user's active session: where pcscd admits
# only processes of an active session (pcsc-lite built with polkit), the
# agent still reaches the card readers. Nothing is installed for other users
# and nothing needs root: run it as yourself. Started through sudo, it works
# for the user who called sudo, as that user.
set -euo pipefail

say() { echo "corvane: $*"; }
fail() { echo "corvane: $*" >&2; exit 1; }

source_dir=$(cd "$(dirname "$0")/.." && pwd)

start=1
remove=0
from=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-start) start=0 ;;
    --remove) remove=1 ;;
    --from) [ $# -ge 2 ] || fail "--from needs a folder"; from=$(realpath -m "$2"); shift ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument $1 (see --help)" ;;
  esac
  shift
done

if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  user_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  [ -n "$user_home" ] || fail "no home folder known for $SUDO_USER"
  say "started through sudo: installing for $SUDO_USER, as $SUDO_USER"
  args=()
  [ $start = 1 ] || args+=(--no-start)
  [ $remove = 0 ] || args+=(--remove)
  [ -z "$from" ] || args+=(--from "$from")
  exec runuser -u "$SUDO_USER" -- env -u SUDO_USER -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR \
    HOME="$user_home" USER="$SUDO_USER" LOGNAME="$SUDO_USER" bash "$source_dir/scripts/install-agent.sh" "${args[@]}"
fi
[ "$(id -u)" != 0 ] || fail "install the agent as the desktop user who signs with it, not as root"
[ -n "${HOME:-}" ] && [ -d "$HOME" ] || fail "HOME (${HOME:-not set}) is not a folder"
[ "$(stat -c %u "$HOME")" = "$(id -u)" ] || fail "HOME ($HOME) is not $(id -un)'s: run this as that user"

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
install_dir=$data_home/corvane
bin_dir=$install_dir/bin
autostart=$config_home/autostart/corvane-agent.desktop
programs=(corvane-universal corvane-service)

# PIDs of this user's processes whose program file lies in the install folder
# (by the file, not by the name: a process name is cut to 15 characters).
installed_pids() {
  local pid exe
  for pid in $(pgrep -u "$(id -u)" 2>/dev/null || true); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    case "$exe" in "$bin_dir"/*) echo "$pid" ;; esac
  done
}

# Ends the installed agent (corvane-universal first: it would start another
# corvane-service), bounded; SIGKILL for what outlives SIGTERM.
stop_installed() {
  local pids pid i
  pids=$(installed_pids)
  [ -n "$pids" ] || return 0
  say "ending the installed agent (PID $(echo $pids))"
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for i in $(seq 1 100); do
    [ -n "$(installed_pids)" ] || return 0
    sleep 0.1
  done
  for pid in $(installed_pids); do kill -KILL "$pid" 2>/dev/null || true; done
}

if [ $remove = 1 ]; then
  stop_installed
  removed=0
  if [ -e "$autostart" ]; then
    rm -f "$autostart"
    rmdir --ignore-fail-on-non-empty "$(dirname "$autostart")" 2>/dev/null || true
    say "removed $autostart"
    removed=1
  fi
  if [ -e "$install_dir" ]; then rm -rf "$install_dir"; say "removed $install_dir (programs and logs)"; removed=1; fi
  [ $removed = 1 ] || say "nothing of the agent was installed for $(id -un)"
  say "left in place: ~/.config/Corvane/ (the agent's settings, also written by run-agent.sh) and the trusted root in the browsers"
  exit 0
fi

# ---- the programs ------------------------------------------------------------------

if [ -z "$from" ]; then
  # The run command's build: the same folder, options and targets.
  command -v cmake >/dev/null || fail "cmake is missing: once, as root: bash scripts/install-deps.sh --run"
  umask 077
  cmake -S "$source_dir" -B "$source_dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF \
    -DCORVANE_SANITIZE=OFF -DCORVANE_TSAN=OFF -DCORVANE_FUZZ=OFF >/dev/null
  cmake --build "$source_dir/build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${programs[@]}"
  from=$source_dir/build/bin
fi
for program in "${programs[@]}"; do
  [ -x "$from/$program" ] || fail "no program $from/$program"
done

# Private to the user, as the build folder is: the programs carry the
# server's key.
umask 077
mkdir -p "$bin_dir/logs"
chmod 700 "$install_dir" "$bin_dir"
stop_installed
for program in "${programs[@]}"; do
  # A new file renamed over the old one: a program still running keeps its own.
  cp "$from/$program" "$bin_dir/.$program.new"
  chmod 700 "$bin_dir/.$program.new"
  mv -f "$bin_dir/.$program.new" "$bin_dir/$program"
done
say "installed ${programs[*]} into $bin_dir (logs in $bin_dir/logs)"

# ---- the autostart entry ------------------------------------------------------------

# One argument of an Exec key: quoted, with the characters the Desktop Entry
# Specification reserves inside quotes escaped, then "%" doubled and every
# backslash doubled again for the string value.
exec_argument() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\`/\\\`}
  text=${text//\$/\\\$}
  text=${text//%/%%}
  text=${text//\\/\\\\}
  printf '"%s"' "$text"
}

mkdir -p "$(dirname "$autostart")"
umask 022
cat >"$autostart.new" <<EOF
[Desktop Entry]
Type=Application
Name=Corvane signing agent
Comment=Lets web pages sign with your smart card through the Corvane agent on this computer
Exec=$(exec_argument "$bin_dir/corvane-universal")
Terminal=false
NoDisplay=true
X-GNOME-Autostart-enabled=true
EOF
mv -f "$autostart.new" "$autostart"
say "autostart entry $autostart: the agent starts in each graphical login"

if [ $start = 0 ]; then
  say "not started now (--no-start); it starts at your next login"
  exit 0
fi

# ---- start it now, as the next login will -----------------------------------------

# Another program on the ports (an agent started with run-agent.sh, say)
# keeps them; the installed one would end at once.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_open 16356 || port_open 16357; then
  say "another agent already serves 127.0.0.1:16356/16357 (one started with run-agent.sh?); end it, then log in again"
  say "or run: setsid -f $(printf '%q' "$bin_dir/corvane-universal")"
  exit 0
fi
setsid -f "$bin_dir/corvane-universal" </dev/null >/dev/null 2>&1
for _ in $(seq 1 300); do
  if port_open 16356 && port_open 16357; then
    say "agent started: wss://127.0.0.1:16356 and https://127.0.0.1:16357 (remove it with: bash scripts/install-agent.sh --remove)"
    exit 0
  fi
  sleep 0.1
done
fail "the agent did not start listening within 30 s; see $bin_dir/logs/"
