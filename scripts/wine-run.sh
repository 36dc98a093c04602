#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...].
# The prefix is made on first use, once even when many tests start at the same moment. Wine's own
# messages are kept off the tests' output, and Wine installs neither Mono nor Gecko into it.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [[ ! -f "$prefix/system.reg" ]]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [[ ! -f "$prefix/system.reg" ]]; then
      "$wine" wineboot --init >/dev/null 2>&1
      wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
      "$wineserver" -w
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
