#!/usr/bin/env bash
# Builds the program (with the web front end when its sources are there) and starts it.
#
#   bash scripts/run.sh [arguments for the program]
#
# Installs the missing Debian packages that building and running it needs first (as root; not the
# test toolchain, which scripts/test.sh installs), builds velmor-daveziz with the default preset
# (which builds the front end with npm when apps/desktop/ui has a package.json) and starts it.
# Without a display server it says so and stops; without a session bus it starts one for the
# program, so that the single-instance rule holds.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh run
else
  echo "Hinweis: nicht als root gestartet, fehlende Pakete werden nicht installiert (scripts/install-deps.sh run als root)."
fi

# The build builds the web front end itself (with npm); without its sources the program gets the
# placeholder page.
ui=apps/desktop/ui
placeholder=()
if [ -f "$ui/package.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm fehlt: die Oberfläche kann nicht gebaut werden." >&2
    exit 1
  fi
else
  echo "Keine Oberfläche unter $ui: das Programm zeigt eine Platzhalterseite."
  placeholder=(-DVELMOR_UI_PLACEHOLDER=ON)
fi

cmake --preset default "${placeholder[@]}" >/dev/null
cmake --build --preset default -j 4 --target velmor-daveziz
program=build/default/apps/desktop/lib/velmor-daveziz

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kein Bildschirm verfügbar (weder DISPLAY noch WAYLAND_DISPLAY gesetzt): das Programm wurde gebaut,"
  echo "kann hier aber nicht starten. Auf einem Rechner mit Bildschirm: $program"
  echo "Ohne Bildschirm zum Ausprobieren: xvfb-run -a dbus-run-session -- $program"
  exit 1
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  exec dbus-run-session -- "$program" "$@"
fi
exec "$program" "$@"
