#!/usr/bin/env bash
# The agent as users meet it today: a site on the internet calls 127.0.0.1,
# and the browser asks the user first ("Local Network Access").
#
# As a desktop user of its own (not root), in a network namespace of its own
# where the page's site is a public address (203.0.113.10 on lo, HTTPS with a
# certificate of a test CA):
#   - scripts/install-agent.sh installs the test build's programs; its
#     autostart entry passes desktop-file-validate, and its Exec command, run
#     as a session runs it, starts an agent that answers "initialize" over
#     both transports and reaches the rig's pcscd (the runs below list and
#     sign on the simulated AKIS card through it);
#   - Firefox ESR's first start makes the profile under
#     ~/.config/mozilla/firefox, and scripts/trust-root.sh trusts the agent's
#     root there (and in Chromium's database);
#   - Chromium (DevTools) and Firefox ESR (WebDriver BiDi), through
#     puppeteer-core, open the example page with the site's "loopback-network"
#     permission granted, denied and at the prompt, over JSONP and the
#     WebSocket: the page shows its state and words for each, the WebSocket
#     connector does not reconnect while blocked, and a grant after the
#     prompt signs without Connect pressed again (driver.mjs);
#   - every signature made verifies: openssl cms -verify -cades, xmlsec1;
#   - scripts/install-agent.sh --remove ends the agent and removes it all.
# Needs root (useradd, runuser, unshare), the rig's pcscd, Chromium, Firefox
# ESR, node with puppeteer-core (npm ci in this folder), openssl, xmlsec1,
# certutil, desktop-file-validate. Exit status 77: skipped (reason printed).
set -uo pipefail

SOURCE=${CORVANE_SOURCE_DIR:?}
BUILD=${CORVANE_BINARY_DIR:?}
HERE=$SOURCE/tests/browser/lna
source "$SOURCE/tests/service/checks.sh"

# Where the rig must be up (CI), a missing part fails instead of skipping.
required=0
if [ "${CI:-}" = true ] || [ "${CORVANE_RIG_REQUIRED:-0}" = 1 ]; then required=1; fi
missing() {
  if [ $required = 1 ]; then echo "FAILED: $*"; exit 1; fi
  skip "$*"
}

[ "$(id -u)" = 0 ] || missing "needs root to create a desktop user and a network namespace"
for tool in useradd userdel runuser unshare ip node openssl xmlsec1 certutil desktop-file-validate curl; do
  command -v "$tool" >/dev/null || missing "$tool is not installed"
done
CHROMIUM=${CORVANE_CHROMIUM:-/usr/bin/chromium}
FIREFOX=${CORVANE_FIREFOX:-/usr/bin/firefox-esr}
[ -x "$CHROMIUM" ] || missing "$CHROMIUM is not installed (Debian package chromium)"
[ -x "$FIREFOX" ] || missing "$FIREFOX is not installed (Debian package firefox-esr)"
[ -f "$HERE/node_modules/puppeteer-core/package.json" ] ||
  missing "puppeteer-core is not installed in $HERE (bash scripts/install-deps.sh runs npm ci there)"
CARDSIM=$BUILD/tests/rig/corvane-cardsim-cli
for program in "$BUILD/bin/corvane-universal" "$BUILD/bin/corvane-service" "$CARDSIM"; do
  [ -x "$program" ] || { echo "FAILED: $program is not built"; exit 1; }
done
[ -S /run/pcscd/pcscd.comm ] || missing "the rig's pcscd is not running (tests/rig/pcscd-rig.sh start)"

PIN=482916
PUBLIC_ADDRESS=203.0.113.10
PAGE_PORT=8443
WORK=$(mktemp -d /tmp/corvane-lna.XXXXXX)
chmod 755 "$WORK"
USER_NAME="cvlna$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
USER_HOME=$WORK/home
card_pid=""

cleanup() {
  [ -z "$card_pid" ] || kill "$card_pid" 2>/dev/null
  local pid
  for pid in $(pgrep -u "$USER_NAME" 2>/dev/null || true); do kill -KILL "$pid" 2>/dev/null; done
  [ -z "$card_pid" ] || wait "$card_pid" 2>/dev/null
  userdel "$USER_NAME" >/dev/null 2>&1
  if [ "${CORVANE_KEEP_LNA_TEST:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

useradd -M -d "$USER_HOME" -s /bin/bash "$USER_NAME" 2>"$WORK/useradd.err" ||
  missing "useradd cannot create a user here: $(cat "$WORK/useradd.err")"
mkdir -m 755 "$USER_HOME"
chown "$USER_NAME:" "$USER_HOME"

# What the user runs is readable by the user: copies of the scripts, the
# page, the driver and its modules, the test build's programs and root.
mkdir -p "$WORK/src/scripts" "$WORK/src/web" "$WORK/src/lna" "$WORK/programs" "$WORK/build/tls" "$WORK/out" "$WORK/card"
cp "$SOURCE/scripts/install-agent.sh" "$SOURCE/scripts/trust-root.sh" "$WORK/src/scripts/"
cp "$SOURCE/web/example.html" "$SOURCE/web/example.js" "$SOURCE/web/corvane-connector.js" "$WORK/src/web/"
cp -r "$HERE/driver.mjs" "$HERE/desktop-exec.mjs" "$HERE/ws-initialize.mjs" "$HERE/package.json" "$HERE/node_modules" "$WORK/src/lna/"
cp "$BUILD/bin/corvane-universal" "$BUILD/bin/corvane-service" "$WORK/programs/"
cp "$BUILD/tls/root.pem" "$WORK/build/tls/root.pem"
chmod -R a+rX "$WORK/src" "$WORK/programs" "$WORK/build"
chown "$USER_NAME:" "$WORK/out"

# Runs a command as the desktop user in a login-like environment.
as_user() {
  runuser -u "$USER_NAME" -- env -i HOME="$USER_HOME" USER="$USER_NAME" LOGNAME="$USER_NAME" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"
}

# ---- the page's site: a test CA and a certificate for the public address ------------

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/page-ca.key" -out "$WORK/page-ca.pem" -days 2 \
  -subj "/CN=Corvane test site CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout "$WORK/page.key" -out "$WORK/page.csr" -subj "/CN=$PUBLIC_ADDRESS" >/dev/null 2>&1
printf 'subjectAltName=IP:%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' "$PUBLIC_ADDRESS" >"$WORK/page.ext"
openssl x509 -req -in "$WORK/page.csr" -CA "$WORK/page-ca.pem" -CAkey "$WORK/page-ca.key" -set_serial 7 -days 2 \
  -extfile "$WORK/page.ext" -out "$WORK/page.pem" >/dev/null 2>&1
[ -s "$WORK/page.pem" ] || { echo "FAILED: the site's certificate cannot be made"; exit 1; }
chmod a+r "$WORK/page.pem" "$WORK/page.key" "$WORK/page-ca.pem"

# ---- the card: the simulated AKIS card in the rig's reader ---------------------------

"$CARDSIM" run --profile akis1 --pin "$PIN" --key-type both --out "$WORK/card" >"$WORK/card.log" 2>&1 &
card_pid=$!
for _ in $(seq 1 300); do
  grep -q "card inserted" "$WORK/card.log" && break
  kill -0 "$card_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "card inserted" "$WORK/card.log" || { echo "FAILED: the simulated card was not inserted"; cat "$WORK/card.log"; exit 1; }
[ -s "$WORK/card/ca.pem" ] || { echo "FAILED: no CA of the card"; exit 1; }

# ---- everything else in a network namespace of its own -------------------------------

export USER_NAME USER_HOME WORK PIN PUBLIC_ADDRESS PAGE_PORT CHROMIUM FIREFOX
unshare --net --mount --fork --propagation private bash "$HERE/inside.sh"
status=$?
echo "# the simulated card's log (end):"
tail -5 "$WORK/card.log"
exit $status
