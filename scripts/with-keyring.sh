#!/usr/bin/env bash
# Runs a command against a throw-away keyring: a private session bus (dbus-run-session) with its
# own gnome-keyring-daemon, unlocked with the password "test", whose files live in a temporary
# HOME. The user's real keyring and session bus are never touched, also when run as root.
#
#   with-keyring.sh COMMAND...                  private bus + unlocked gnome-keyring
#   with-keyring.sh --without-keyring COMMAND... private bus on which no Secret Service exists
#                                               (bus activation switched off)
#
# The command sees VELMOR_TEST_KEYRING=gnome-keyring (or =none). When no session bus can be started
# at all, the command runs with VELMOR_TEST_KEYRING_SKIP set to the reason (the tests skip and say
# so) and the script exits with 77, which CTest reports as "skipped".
set -euo pipefail

mode=gnome-keyring
if [ "${1:-}" = "--without-keyring" ]; then
  mode=none
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--without-keyring] COMMAND..." >&2
  exit 2
fi

skip() {
  local reason=$1
  shift
  echo "with-keyring.sh: $reason; the keyring tests are skipped" >&2
  set +e
  VELMOR_TEST_KEYRING_SKIP="$reason" "$@"
  rc=$?
  [ "$rc" -eq 0 ] && exit 77
  exit "$rc"
}

if [ "${_VELMOR_KEYRING_INNER:-}" != 1 ]; then
  # Outer half: make the sandbox and start the private bus, then re-enter this script inside it.
  command -v dbus-run-session >/dev/null || skip "dbus-run-session is not installed" "$@"
  sandbox=$(mktemp -d "${TMPDIR:-/tmp}/velmor-keyring-XXXXXX")
  trap 'rm -rf "$sandbox"' EXIT
  mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/config" "$sandbox/cache" "$sandbox/run"
  chmod 700 "$sandbox/run"
  # A bus without service directories: nothing can be activated, so no Secret Service appears on
  # it, and in the keyring mode a second, locked gnome-keyring can't be activated behind our back.
  cat >"$sandbox/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$sandbox/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  if ! HOME="$sandbox/home" dbus-run-session --config-file="$sandbox/bus.conf" -- true 2>"$sandbox/bus.err"; then
    skip "no session bus could be started ($(tr '\n' ' ' <"$sandbox/bus.err"))" "$@"
  fi
  set +e
  env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
    HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" \
    XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/run" \
    _VELMOR_KEYRING_INNER=1 _VELMOR_KEYRING_SANDBOX="$sandbox" _VELMOR_KEYRING_MODE="$mode" \
    dbus-run-session --config-file="$sandbox/bus.conf" -- bash "$0" "$@"
  exit $?
fi

# Inner half: runs on the private bus.
sandbox=$_VELMOR_KEYRING_SANDBOX
mode=$_VELMOR_KEYRING_MODE
unset _VELMOR_KEYRING_INNER _VELMOR_KEYRING_SANDBOX _VELMOR_KEYRING_MODE
# The bus refuses autolaunch elsewhere; make sure nothing below falls back to another bus.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "with-keyring.sh: no bus address inside dbus-run-session" >&2; exit 1; }

if [ "$mode" = none ]; then
  VELMOR_TEST_KEYRING=none exec "$@"
fi

daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

printf '%s' test >"$sandbox/password"
gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$sandbox/run/keyring" \
  <"$sandbox/password" >"$sandbox/daemon.out" 2>"$sandbox/daemon.err" &
daemon_pid=$!

owned=false
for _ in $(seq 1 100); do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
       --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    owned=true
    break
  fi
  sleep 0.1
done
if [ "$owned" != true ]; then
  echo "with-keyring.sh: gnome-keyring-daemon did not come up on the private bus" >&2
  cat "$sandbox/daemon.err" >&2 || true
  exit 1
fi

set +e
VELMOR_TEST_KEYRING=gnome-keyring "$@"
rc=$?
set -e
exit "$rc"
