#!/usr/bin/env bash
# Fails when a C++ source is not laid out as .clang-format says (clang-format-16 --dry-run) or the
# front end fails its lint (npm run lint: ESLint, then Prettier's check). Changes nothing;
# scripts/format.sh fixes the layout.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-16 >/dev/null 2>&1 || { echo "clang-format-16 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
status=0
bash scripts/cpp-sources.sh | xargs -0 -n 32 -P "$(nproc)" clang-format-16 --dry-run -Werror --style=file || status=$?
[[ "$status" -eq 0 ]] || echo "C++ layout differs from .clang-format: run scripts/format.sh" >&2

# One namespace per module folder. Under proxy-core/{include/proxy_core,src}/<path>/ a file declares
# proxy_core::<path> (a platform folder linux/, posix/ or win/ adds nothing), under gdt/{include/gdt,src}
# gdt; a desktop header under include/velmor_daveziz_lib/<m>/ declares velmor_daveziz_lib::<m>, a
# desktop source under apps/desktop/<m>/src (or apps/desktop/src/<m>) that of its header of the same
# name, else velmor_daveziz_lib::<m>. Namespaces nested in that one, anonymous ones and those of other
# libraries (std, fmt, SQLite) may open too; another of the project's own only for forward declarations.
# No error type is called just `Error`.
python3 - <<'PY' || status=$?
import os, re, subprocess, sys
files = subprocess.run(['git', 'ls-files', '-co', '--exclude-standard', 'proxy-core/include', 'proxy-core/src',
                        'gdt/include', 'gdt/src', 'apps/desktop'], capture_output=True, text=True, check=True).stdout.split()
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
TOKEN = re.compile(r'\b(?:inline\s+)?namespace\b\s*([A-Za-z_][\w:]*)?\s*(\{|=)|[{}]')
OWN = ('proxy_core', 'velmor_daveziz_lib', 'gdt')
PLATFORM = {'linux', 'posix', 'win'}

def expected(path):
    parts = path.split('/')
    if parts[0] == 'proxy-core':
        rest = parts[3:-1] if parts[1] == 'include' else parts[2:-1]
        return '::'.join(['proxy_core'] + [p for p in rest if p not in PLATFORM])
    if parts[0] == 'gdt':
        return 'gdt'
    if 'tests' in parts or 'tools' in parts or 'ui' in parts:
        return None
    if 'velmor_daveziz_lib' in parts:
        return 'velmor_daveziz_lib::' + parts[parts.index('velmor_daveziz_lib') + 1]
    module = parts[3] if parts[2] == 'src' else parts[2]
    stem = os.path.splitext(parts[-1])[0]
    include = f'apps/desktop/{module}/include/velmor_daveziz_lib'
    if os.path.isdir(include):
        for ns in sorted(os.listdir(include)):
            if os.path.exists(f'{include}/{ns}/{stem}.hpp'):
                return f'velmor_daveziz_lib::{ns}'
    return f'velmor_daveziz_lib::{module}'

bad = []
for path in files:
    if not re.search(r'\.(hpp|cpp|h|cc|ipp|inl)$', path) or '/tests/' in path:
        continue
    want = expected(path)
    if want is None:
        continue
    view = LITERAL.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), open(path, encoding='utf-8').read())
    stack = []
    for m in TOKEN.finditer(view):
        if m.group(0) == '{':
            stack.append(None)
        elif m.group(0) == '}':
            if stack:
                stack.pop()
        elif m.group(2) == '{':
            outer = next((x for x in reversed(stack) if x is not None), '')
            name = m.group(1) or ''
            full = f'{outer}::{name}' if outer else name
            stack.append(full)
            if not name or full == want or full.startswith(want + '::') or outer:
                continue
            if full.split('::')[0] not in OWN:
                continue
            body = view[m.end():]
            depth, end = 1, 0
            for i, c in enumerate(body):
                depth += (c == '{') - (c == '}')
                if depth == 0:
                    end = i
                    break
            if re.fullmatch(r'\s*(?:(?:class|struct)\s+\w+\s*;\s*|enum\s+class\s+\w+\s*:\s*[\w:]+\s*;\s*)*', body[:end]):
                continue  # forward declarations only
            line = view.count('\n', 0, m.start()) + 1
            bad.append(f'{path}:{line}: namespace {full} in a folder of {want}')
    # an error type says whose it is: never a bare `Error`
    for m in re.finditer(r'\b(?:class|struct|enum\s+class|enum)\s+Error\s*[{:]', view):
        bad.append(f'{path}:{view.count(chr(10), 0, m.start()) + 1}: an error type named Error (name it after its module)')
for b in bad:
    print(b, file=sys.stderr)
if bad:
    print('Each file declares its folder\'s namespace, and no error type is a bare Error (scripts/rename-namespaces.sh)', file=sys.stderr)
    sys.exit(1)
PY

bash scripts/ui-packages.sh
cd apps/desktop/ui
npm run --silent lint || status=$?
exit "$status"
