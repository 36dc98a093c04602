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
    if not re.search(r'\.(hpp|cpp|h|cc|ipp|inl|inc)$', path) or '/tests/' in path:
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

# Error names say whose they are. An error type is called <What>Error. <What> is its module's name
# in CamelCase for the module's own error (QueueError, JsonError, HttpError, GdtError), or, in a
# module whose failures come in kinds with names of their own, the thing that fails (RefreshError
# and CloudAccessError in cloud, ProxyError in upload, DavezizorError in connectors, CredentialError
# in platform, ResetError in config_store). A name of another module's form is never declared, nor
# aliased, outside that module: the name tells where the type lives.
# And no function of the program's sources runs longer than 80 lines, from the line of its opening
# brace to that of its closing one, the block layer's .inc files included: a longer one is split
# into named steps. Lambdas count with the function they stand in.
python3 - <<'PY' || status=$?
import os, re, subprocess, sys
files = subprocess.run(['git', 'ls-files', '-co', '--exclude-standard', 'proxy-core/include', 'proxy-core/src',
                        'gdt/include', 'gdt/src', 'apps/desktop'], capture_output=True, text=True, check=True).stdout.split()
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
DECLARED = re.compile(r'\b(?:(?:class|struct|enum\s+class|enum)\s+(\w*Error)\s*[{:]|using\s+(\w*Error)\s*=)')
LIMIT = 80
# What may stand between a parameter list's ")" and the body's "{".
AFTER_PARAMETERS = re.compile(r'\)\s*(?:(?:const|noexcept|override|final|mutable)\s*|->\s*[\w:<>,\s&*]+)*$')
NOT_FUNCTIONS = {'if', 'for', 'while', 'switch', 'catch', 'return'}

def camel(name):
    return ''.join(part.capitalize() for part in name.split('_'))

# Every module by the CamelCase form of its name: the core's folders, the GDT library, the desktop's.
modules = {camel(m): m for m in os.listdir('proxy-core/include/proxy_core')}
modules['Gdt'] = 'gdt'
for m in os.listdir('apps/desktop'):
    if os.path.isdir(f'apps/desktop/{m}/include/velmor_daveziz_lib'):
        for ns in os.listdir(f'apps/desktop/{m}/include/velmor_daveziz_lib'):
            modules[camel(ns)] = ns

def module_of(path):
    parts = path.split('/')
    if parts[0] == 'proxy-core':
        return parts[3] if parts[1] == 'include' else parts[2]
    if parts[0] == 'gdt':
        return 'gdt'
    if 'velmor_daveziz_lib' in parts:
        return parts[parts.index('velmor_daveziz_lib') + 1]
    return parts[3] if parts[2] == 'src' else parts[2]

def opens_function(before):
    m = AFTER_PARAMETERS.search(before)
    if not m:
        return False
    depth, k = 0, m.start()
    while k >= 0:
        depth += (before[k] == ')') - (before[k] == '(')
        if depth == 0:
            break
        k -= 1
    head = before[:k].rstrip()
    name = re.search(r'[\w:~]+$', head)
    return name is not None and name.group(0) not in NOT_FUNCTIONS and not head.endswith(']')

bad = []
for path in files:
    if not re.search(r'\.(hpp|cpp|h|cc|ipp|inl|inc)$', path) or '/tests/' in path or '/ui/' in path:
        continue
    view = LITERAL.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), open(path, encoding='utf-8').read())
    home = module_of(path)
    for m in DECLARED.finditer(view):
        name = m.group(1) or m.group(2)
        owner = modules.get(name[:-len('Error')])
        if owner is not None and owner != home:
            bad.append(f'{path}:{view.count(chr(10), 0, m.start()) + 1}: {name} is the error of {owner}, '
                       f'declared in {home} (an error type named after a module lives in that module)')
    stack, body = [], None
    for m in re.finditer(r'[{}]', view):
        line = view.count('\n', 0, m.start()) + 1
        if m.group(0) == '{':
            stack.append(line)
            if body is None and opens_function(view[max(0, m.start() - 400):m.start()]):
                body = len(stack)
        elif stack:
            start = stack.pop()
            if body is not None and len(stack) + 1 == body:
                if line - start + 1 > LIMIT:
                    bad.append(f'{path}:{start}: a function of {line - start + 1} lines (split it into named '
                               f'steps of at most {LIMIT})')
                body = None
for b in bad:
    print(b, file=sys.stderr)
if bad:
    sys.exit(1)
PY

bash scripts/ui-packages.sh
cd apps/desktop/ui
npm run --silent lint || status=$?
exit "$status"
