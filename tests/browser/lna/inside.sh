#!/usr/bin/env bash
# The part of run.sh inside its own network (and mount) namespace: the agent
# installed and started as the user's session would, the browsers, the checks.
set -uo pipefail
source "$(dirname "$0")/../../service/checks.sh"

ip link set lo up
ip addr add "$PUBLIC_ADDRESS/32" dev lo
# Nothing of the machine's own settings takes part: no browser policy, no
# system-wide agent settings, a /var/tmp of its own.
for folder in /etc/chromium/policies/managed /etc/xdg; do
  if [ -d "$folder" ]; then mount -t tmpfs tmpfs "$folder"; fi
done
mount -t tmpfs -o mode=1777 tmpfs /var/tmp

as_user() {
  runuser -u "$USER_NAME" -- env -i HOME="$USER_HOME" USER="$USER_NAME" LOGNAME="$USER_NAME" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"
}
SRC=$WORK/src
BIN=$USER_HOME/.local/share/corvane/bin
ENTRY=$USER_HOME/.config/autostart/corvane-agent.desktop

# The user's processes running a program of the installed folder.
agent_pids() {
  local pid
  for pid in $(pgrep -u "$USER_NAME" 2>/dev/null || true); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in "$BIN"/*) echo "$pid" ;; esac
  done
}

# ---- install, and start the agent as a login would -----------------------------------

as_user bash "$SRC/scripts/install-agent.sh" --from "$WORK/programs" --no-start >"$WORK/install.out" 2>&1
check "install-agent.sh --no-start installs as the user" test $? = 0
cat "$WORK/install.out"
check "the programs are in ~/.local/share/corvane/bin" test -x "$BIN/corvane-universal" -a -x "$BIN/corvane-service"
check "their log folder is below them" test -d "$BIN/logs"
check "nothing installed is another user's" test -z "$(find "$USER_HOME" ! -user "$USER_NAME" -print -quit)"
check "the autostart entry exists" test -f "$ENTRY"
desktop-file-validate "$ENTRY" >"$WORK/validate.out" 2>&1
check "the autostart entry passes desktop-file-validate" test $? = 0 -a ! -s "$WORK/validate.out"
cat "$WORK/validate.out"
check "--no-start started nothing" test -z "$(pgrep -u "$USER_NAME" 2>/dev/null)"

mapfile -t exec_json < <(node "$SRC/lna/desktop-exec.mjs" "$ENTRY")
exec_args=()
for arg in "${exec_json[@]}"; do exec_args+=("$(node -e 'process.stdout.write(JSON.parse(process.argv[1]))' "$arg")"); done
check "the Exec command is the installed corvane-universal" test "${exec_args[*]:-}" = "$BIN/corvane-universal"
# A session starts it with no terminal: no standard input, output unread.
runuser -u "$USER_NAME" -- env -i HOME="$USER_HOME" USER="$USER_NAME" LOGNAME="$USER_NAME" \
  PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 setsid -f "${exec_args[@]}" </dev/null >/dev/null 2>&1

jsonp_initialize() {
  curl -s --max-time 5 --cacert "$WORK/build/tls/root.pem" \
    "https://127.0.0.1:16357/?callback=cb&parameters=eyJhY3Rpb24iOiJpbml0aWFsaXplIn0%3D" 2>/dev/null |
    grep -q '^cb(\[{"responseCode": "0"'
}
ok=0
for _ in $(seq 1 600); do
  if jsonp_initialize; then ok=1; break; fi
  sleep 0.1
done
check "the agent started by the Exec command answers \"initialize\" over JSONP" test $ok = 1
as_user node "$SRC/lna/ws-initialize.mjs" "$WORK/build/tls/root.pem" >"$WORK/ws.out" 2>&1
check "... and over the WebSocket" test $? = 0
cat "$WORK/ws.out"
running=$(for pid in $(agent_pids); do basename "$(readlink "/proc/$pid/exe")"; done | sort | tr '\n' ' ')
check "both programs run as the user, from the installed folder ($running)" \
  test "$running" = "corvane-service corvane-universal "

# ---- Firefox's first start, then the trust command ------------------------------------

as_user timeout 120 "$FIREFOX" --headless --screenshot "$WORK/out/first-start.png" about:blank >"$WORK/firefox-first.out" 2>&1
PROFILES_INI=$USER_HOME/.config/mozilla/firefox/profiles.ini
check "Firefox made its profile under ~/.config/mozilla/firefox" test -f "$PROFILES_INI" -a ! -e "$USER_HOME/.mozilla/firefox"
# The profile Firefox ESR opens: its install section's default.
profile_path=$(awk -F= '/^\[Install/ {inst = 1; next} /^\[/ {inst = 0} inst && $1 == "Default" {print $2; exit}' "$PROFILES_INI")
FIREFOX_PROFILE=$USER_HOME/.config/mozilla/firefox/$profile_path
check "its profile has its NSS database" test -n "$profile_path" -a -f "$FIREFOX_PROFILE/cert9.db"

as_user bash "$SRC/scripts/trust-root.sh" "$WORK/build" >"$WORK/trust.out" 2>&1
check "trust-root.sh passes" test $? = 0
cat "$WORK/trust.out"
check "it names Firefox's profile database" grep -qF "$FIREFOX_PROFILE (Firefox)" "$WORK/trust.out"
check "it does not say that it found no Firefox profile" bash -c "! grep -q 'no Firefox profile' '$WORK/trust.out'"
check "Firefox's database holds the agent's root" \
  bash -c "certutil -L -d 'sql:$FIREFOX_PROFILE' -n 'Corvane local root' -a | openssl x509 -noout -fingerprint -sha256 | grep -qF \"\$(openssl x509 -in '$WORK/build/tls/root.pem' -noout -fingerprint -sha256)\""
# The site's own CA, as a public site's would be: trusted in both browsers.
for db in "$USER_HOME/.pki/nssdb" "$FIREFOX_PROFILE"; do
  as_user certutil -A -d "sql:$db" -n "Corvane test site CA" -t "C,," -i "$WORK/page-ca.pem"
done

# ---- the browsers ---------------------------------------------------------------------

cat >"$WORK/driver.json" <<EOF
{
  "origin": "https://$PUBLIC_ADDRESS:$PAGE_PORT",
  "host": "$PUBLIC_ADDRESS",
  "port": $PAGE_PORT,
  "webDir": "$SRC/web",
  "pageCert": "$WORK/page.pem",
  "pageKey": "$WORK/page.key",
  "pin": "$PIN",
  "out": "$WORK/out",
  "chromium": { "path": "$CHROMIUM", "home": "$USER_HOME" },
  "firefox": { "path": "$FIREFOX", "home": "$USER_HOME", "profile": "$FIREFOX_PROFILE" }
}
EOF
chmod a+r "$WORK/driver.json"
(cd "$SRC/lna" && as_user node driver.mjs "$WORK/driver.json")
check "the browser runs pass (driver.mjs)" test $? = 0

# ---- every signature made verifies ----------------------------------------------------

CARD_CA=$WORK/card/ca.pem
sets=0
verified=0
for cades in "$WORK"/out/*-cades.der; do
  [ -e "$cades" ] || continue
  name=${cades%-cades.der}
  sets=$((sets + 1))
  good=1
  openssl cms -verify -cades -binary -inform DER -in "$cades" -CAfile "$CARD_CA" -out "$name-cades.out" \
    >"$name-cms.txt" 2>&1 || good=0
  grep -q "CAdES Verification successful" "$name-cms.txt" || good=0
  cmp -s "$name-cades.out" "$name-text.bin" || good=0
  for xml in "$name-enveloping.xml" "$name-enveloped.xml"; do
    xmlsec1 --verify --trusted-pem "$CARD_CA" --id-attr:Id "http://uri.etsi.org/01903/v1.3.2#:SignedProperties" \
      "$xml" >"$xml.verify" 2>&1 || good=0
  done
  if [ $good = 1 ]; then verified=$((verified + 1)); else fail "the signatures of $(basename "$name") verify"; cat "$name-cms.txt"; fi
done
echo "# $verified of $sets signature sets verified (CAdES with openssl, XAdES enveloping and enveloped with xmlsec1)"
# Chromium: granted and prompt-then-granted on both transports; Firefox the
# same, its WebSocket passing at every state.
check "at least 8 signature sets were made, each verified" test $sets -ge 8 -a $verified = $sets

# ---- one command removes it -------------------------------------------------------------

as_user bash "$SRC/scripts/install-agent.sh" --remove >"$WORK/remove.out" 2>&1
check "install-agent.sh --remove passes" test $? = 0
cat "$WORK/remove.out"
check "the agent has ended" test -z "$(agent_pids)"
check "the programs and logs are gone" test ! -e "$USER_HOME/.local/share/corvane"
check "the autostart entry is gone" test ! -e "$ENTRY"

echo "$failures check(s) failed"
[ $failures = 0 ]
