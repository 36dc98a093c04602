#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...].
# The prefix is made on first use, once even when many tests start at the same moment. Wine's own
# messages are kept off the tests' output, and Wine installs neither Mono nor Gecko into it.
#
# The programs run as on a German practice's PC, whose user profile has an umlaut and a space:
# TEMP, TMP, APPDATA and LOCALAPPDATA lie below C:\users\Müller Praxis. Wine sets APPDATA anew at
# each start from the shell folders "AppData" and "Local AppData", and TEMP from the user's
# environment key, so the profile is written into the prefix's registry (a prefix made before gets
# it at its next use). A path that passes through the ANSI code page then misses its file.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
profile_dir='Müller Praxis'
if [[ ! -f "$prefix/system.reg" ]]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [[ ! -f "$prefix/system.reg" ]]; then
      "$wine" wineboot --init >/dev/null 2>&1
      "$wineserver" -w
    fi
  ) 9>"$prefix.lock"
fi
if [[ "$(cat "$prefix/velmor-profile" 2>/dev/null)" != "$profile_dir" ]]; then
  (
    flock 9
    if [[ "$(cat "$prefix/velmor-profile" 2>/dev/null)" != "$profile_dir" ]]; then
      mkdir -p "$prefix/drive_c/users/$profile_dir/AppData/Roaming" "$prefix/drive_c/users/$profile_dir/AppData/Local/Temp"
      # regedit takes a UTF-16 file as it is, where a command line would pass the Unix locale.
      reg="$prefix/velmor-profile.reg"
      home="C:\\\\users\\\\$profile_dir\\\\AppData"
      printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
        '[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders]' \
        "\"AppData\"=\"$home\\\\Roaming\"" "\"Local AppData\"=\"$home\\\\Local\"" '' \
        '[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders]' \
        "\"AppData\"=\"$home\\\\Roaming\"" "\"Local AppData\"=\"$home\\\\Local\"" '' \
        '[HKEY_CURRENT_USER\Environment]' \
        "\"TEMP\"=\"$home\\\\Local\\\\Temp\"" "\"TMP\"=\"$home\\\\Local\\\\Temp\"" |
        iconv -f UTF-8 -t UTF-16 >"$reg"
      "$wine" regedit /S 'Z:'"${reg//\//\\}" >/dev/null 2>&1
      "$wineserver" -w
      echo "$profile_dir" >"$prefix/velmor-profile"
    fi
  ) 9>"$prefix.lock"
fi
# Now and then, under a full test run's load, Wine ends a program at once with an error and no
# output at all (about one start in 700; the cause lies in Wine and was not found). A program that
# ends in error within a quarter of a second is therefore started once more: a real failure fails
# again, and the output shows both runs.
started=$(date +%s%N)
status=0
"$wine" "$@" || status=$?
if [[ "$status" -ne 0 && $(($(date +%s%N) - started)) -lt 250000000 ]]; then
  echo "wine-run.sh: Wine ended $(basename "$1") at once (exit $status); starting it once more" >&2
  exec "$wine" "$@"
fi
exit "$status"
