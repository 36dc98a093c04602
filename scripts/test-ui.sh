#!/usr/bin/env bash
# Builds the web front end's bundle (apps/desktop/ui/dist, which the desktop program embeds) and runs
# its tests: Vitest on happy-dom, then the browser walks in Debian's chromium against the built
# bundle. Installs what is missing first: Node.js, npm and chromium from Debian only when absent
# (never a downloaded browser), the npm packages exactly as the committed lock file has them.
set -euo pipefail
cd "$(dirname "$0")/../apps/desktop/ui"

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
# A plain font, so that screenshots show text on a machine without a desktop.
dpkg-query -W -f='${Status}' fonts-dejavu-core 2>/dev/null | grep -q 'install ok installed' || missing+=(fonts-dejavu-core)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

# Vite 8 needs Node.js 20.19 or later; Debian 12's own nodejs package is older.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "Node.js $(node --version) is too old for the front end's build: 20.19 or later is needed" >&2
  exit 1
fi

# The packages, when missing or stale (a C++ build that ran first has installed them already).
bash ../../../scripts/ui-packages.sh
npm run build

mkdir -p test-results
status=0
npx vitest run --reporter=default --reporter=json --outputFile.json=test-results/unit.json || status=$?
npx vitest run --config vitest.browser.config.ts --reporter=default --reporter=json \
  --outputFile.json=test-results/browser.json || status=$?

# One closing line for both runs.
node -e '
  const fs = require("fs");
  let passed = 0, failed = 0;
  for (const f of ["test-results/unit.json", "test-results/browser.json"]) {
    if (!fs.existsSync(f)) { failed += 1; continue; }
    const r = JSON.parse(fs.readFileSync(f, "utf8"));
    passed += r.numPassedTests; failed += r.numFailedTests;
  }
  console.log(`ui: ${passed} passed, ${failed} failed`);
'
exit "$status"
