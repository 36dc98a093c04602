#!/usr/bin/env bash
# Builds the floor shells that bench/footprint_measure.py measures the program against, from
# /work/shared/tools/shell-floor (its README describes them), into OUT:
#   OUT/bare/minimal_shell    the empty shell with its tray icon: a page that does nothing at idle
#   OUT/polls/minimal_shell   the same page polling like the program's Overview: two bridge calls
#                             every 3 s, their answers put where the page shows them (an answer equal
#                             to the shown one renders nothing), so that what the program adds at
#                             idle over the two polls it must make shows apart from the polls
#   OUT/ages/minimal_shell    the polling page that also writes ten ages in seconds at every beat,
#                             as the Overview's five account cards do ("vor N Sekunden"), so that
#                             one render a beat, which those ages ask for, shows apart as well
# The Vue runtime is the front end's own (apps/desktop/ui/node_modules, after npm ci).
#
#   bench/floor_shell.sh OUT [SHELL_FLOOR_DIR]
set -euo pipefail
OUT=$(mkdir -p "$1" && cd "$1" && pwd)
FLOOR=${2:-/work/shared/tools/shell-floor}
HERE=$(cd "$(dirname "$0")" && pwd)
VUE="$HERE/../apps/desktop/ui/node_modules/vue/dist/vue.runtime.global.prod.js"
[ -f "$VUE" ] || { echo "no $VUE: run npm ci in apps/desktop/ui first" >&2; exit 1; }
for variant in bare polls ages; do
  mkdir -p "$OUT/$variant"
  cp "$FLOOR/gen_page.py" "$OUT/$variant/gen_page.py"
  if [ "$variant" != bare ]; then
    # After the first answered call the page polls; the shell answers every message type.
    python3 - "$OUT/$variant/gen_page.py" "$variant" <<'PY'
import sys
path, variant = sys.argv[1], sys.argv[2]
text = open(path).read()
anchor = '  send({type:"ready",t:Date.now(),reply:r});\n'
assert anchor in text, "the floor's page changed: no ready call to poll after"
poll = ('  setInterval(function(){\n'
        '   send({type:"get_link_status"}).then(function(a){window.__setIpc("link: "+JSON.stringify(a))});\n'
        '   send({type:"get_overview_counters"}).then(function(a){window.__setCounters(JSON.stringify(a))});\n'
        '  },3000);\n')
text = text.replace(anchor, anchor + poll)
anchor = ' window.__setIpc=function(s){ipc.value=s};\n'
assert anchor in text, "the floor's page changed: no ipc line to show the answers in"
text = text.replace(anchor, anchor + ' var counters=ref("");window.__setCounters=function(s){counters.value=s};\n')
anchor = '_h("div",{class:"ipc",id:"ipc"},ipc.value)'
assert anchor in text
text = text.replace(anchor, anchor + ',_h("div",{class:"ipc"},counters.value)')
if variant == "ages":
    # The page text is a %-format of the generator: a literal percent sign is written twice.
    anchor = '   send({type:"get_overview_counters"})'
    assert anchor in text
    text = text.replace(anchor, '   window.__setAges(Math.floor(Date.now()/1000));\n' + anchor)
    anchor = ' var counters=ref("");'
    assert anchor in text
    text = text.replace(anchor, anchor + 'var ages=ref(0);window.__setAges=function(s){ages.value=s};')
    anchor = ',_h("div",{class:"ipc"},counters.value)'
    assert anchor in text
    text = text.replace(anchor, anchor + ',...[0,1,2,3,4,5,6,7,8,9].map(function(i){'
                        'return _h("div",{class:"ipc"},"vor "+((ages.value+i)%%60)+" Sekunden")})')
open(path, "w").write(text)
PY
  fi
  python3 "$OUT/$variant/gen_page.py" "$VUE" "$OUT/$variant"
  make -s -C "$FLOOR" GEN="$OUT/$variant"
done
echo "floors: $OUT/bare/minimal_shell $OUT/polls/minimal_shell $OUT/ages/minimal_shell"
