#!/usr/bin/env bash
# Puts every declaration into the namespace of the folder it lives in and rewrites every use of the
# old names across the tree (sources, headers, tests, benchmarks, fuzz targets, tools). A rename by
# rules, not by file, so it can run again on code it has never seen; a second run changes nothing.
# scripts/check-format.sh holds the rule afterwards (a core module folder `m` declares
# `proxy_core::m`, a desktop module folder `m` declares `velmor_daveziz_lib::m`).
#
# The rules, in the order they run:
#  1. Files that sit in the wrong folder move: the removal operations are the configuration store's
#     (`config_store::remove_tenant` and its kin keep their names), so local_data/{removal,error}
#     move into config_store/ (error becomes reset_error), with every include path and the floor
#     list following.
#  2. `app_core::collect_customer_hits` is the program's application core, not the core's: its block
#     leaves records/customer.{hpp,cpp} for apps/desktop/app_core (customer_hits.{hpp,cpp}), and
#     `proxy_core::app_core::collect_customer_hits` becomes `velmor_daveziz_lib::app_core::...`.
#  3. A block in one of the moved files below opens its folder's namespace instead of the old one.
#     The names moved are those the table lists plus every name such a block declares today, so a
#     name added there later moves too.
#        upload/error.*            records -> upload
#        connectors/error.*        records -> connectors
#        cloud/error.*             records -> cloud
#        token_store/token_store.* cloud   -> token_store
#        util/utf8.*               json    -> util
#  4. Every qualified use `old::Name` (also `proxy_core::old::Name`, a namespace alias of `old`, in
#     using-declarations and comments) becomes `new::Name`; where `new::` would not be found from
#     the place (outside namespace proxy_core, without `using namespace proxy_core`), it becomes
#     `proxy_core::new::Name`. A name the old namespace only re-exported (`using records::TokenSet`
#     inside the old cloud block) is qualified by its own namespace instead.
#  5. Every unqualified use that found a moved name through the old namespace (code inside the old
#     namespace or one nested in it, or after a `using namespace` of it) is qualified the same way.
#  6. A forward declaration of a moved name in a block of the old namespace moves to a block of the
#     new one.
#  7. Two blocks of the same namespace that now follow each other are joined.
#  8. A module's error type is named after its module, as QueueError and ConfigStoreError are, never
#     a bare `Error`: async::Error, fsutil::Error, json::Error and updater::minisign::Error become
#     AsyncError, FsutilError, JsonError and MinisignError (qualified uses everywhere; unqualified ones
#     inside the namespace, after a using-declaration of it or a `using namespace` of its namespace).
#     Error types of their own keep the name of what failed (CloudAccessError, RefreshError, ResetError,
#     DavezizorError, ProxyError, CredentialError, ...).
#  Last, clang-format-16 lays out every file the script changed.
# What it cannot do: a moved name reached through argument-dependent lookup from outside, or a macro
# that pastes a namespace together; the build finds those.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-16 >/dev/null 2>&1 || { echo "clang-format-16 is missing" >&2; exit 1; }

python3 - "$@" <<'PY'
import os, re, subprocess, sys

CORE_INC = 'proxy-core/include/proxy_core'
CORE_SRC = 'proxy-core/src'
changed = set()

def git_files(*patterns):
    out = subprocess.run(['git', 'ls-files', '-co', '--exclude-standard', *patterns],
                         capture_output=True, text=True, check=True).stdout.split('\n')
    return sorted(f for f in out if f and os.path.isfile(f))

def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()

def write(path, text):
    if os.path.exists(path) and read(path) == text:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)
    changed.add(path)

CPP = ['*.hpp', '*.cpp', '*.h', '*.cc', '*.ipp', '*.inl']

# ---- code view: comments and literals blanked, same length, so positions match the text ----
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

def code_view(text):
    def blank(m):
        s = m.group(0)
        return ''.join(c if c == '\n' else ' ' for c in s)
    view = LITERAL.sub(blank, text)
    # preprocessor lines hold no names of ours that need qualifying
    return re.sub(r'(?m)^[ \t]*#.*$', lambda m: ' ' * len(m.group(0)), view)

NS_TOKEN = re.compile(r'\b(?:inline\s+)?namespace\b\s*([A-Za-z_][\w:]*)?\s*(\{|=)|[{}]')

def namespace_spans(view):
    """(start, end, full name) of every namespace block; anonymous ones are named '<outer>::'."""
    spans, stack = [], []
    for m in NS_TOKEN.finditer(view):
        s = m.group(0)
        if s == '{':
            stack.append(None)
        elif s == '}':
            if stack:
                top = stack.pop()
                if top is not None:
                    spans.append((top[0], m.end(), top[1]))
        elif m.group(2) == '=':
            continue
        else:
            outer = next((x[1] for x in reversed(stack) if x is not None), '')
            name = m.group(1) or ''
            full = (outer + '::' + name) if outer else name
            stack.append((m.start(), full))
    return spans

def context_at(spans, pos):
    best = ''
    best_start = -1
    for start, end, name in spans:
        if start <= pos < end and start > best_start:
            best, best_start = name, start
    return best

# ---- 1. the removal operations are the configuration store's ----
FILE_MOVES = [
    (f'{CORE_INC}/local_data/removal.hpp', f'{CORE_INC}/config_store/removal.hpp'),
    (f'{CORE_INC}/local_data/error.hpp', f'{CORE_INC}/config_store/reset_error.hpp'),
    (f'{CORE_SRC}/local_data/removal.cpp', f'{CORE_SRC}/config_store/removal.cpp'),
    (f'{CORE_SRC}/local_data/error.cpp', f'{CORE_SRC}/config_store/reset_error.cpp'),
]
INCLUDE_MOVES = [
    ('proxy_core/local_data/removal.hpp', 'proxy_core/config_store/removal.hpp'),
    ('proxy_core/local_data/error.hpp', 'proxy_core/config_store/reset_error.hpp'),
]
for src, dst in FILE_MOVES:
    if os.path.exists(src) and not os.path.exists(dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        subprocess.run(['git', 'mv', src, dst], check=True)
        changed.add(dst)
for d in (f'{CORE_INC}/local_data', f'{CORE_SRC}/local_data'):
    if os.path.isdir(d) and not os.listdir(d):
        os.rmdir(d)
for path in git_files(*CPP, '*.cmake', '*.sh', '*.txt'):
    if path == 'scripts/rename-namespaces.sh':
        continue
    text = read(path)
    new = text
    for old, repl in INCLUDE_MOVES:
        new = new.replace(old, repl)
    if path == 'proxy-core/CMakeLists.txt':
        new = re.sub(r'(?m)^(set\(floor_storage_modules [^)\n]*?) local_data\b', r'\1', new)
    write(path, new)

# ---- 2. collect_customer_hits belongs to the program's application core ----
CUSTOMER_HPP = f'{CORE_INC}/records/customer.hpp'
CUSTOMER_CPP = f'{CORE_SRC}/records/customer.cpp'
HITS_HPP = 'apps/desktop/app_core/include/velmor_daveziz_lib/app_core/customer_hits.hpp'
HITS_CPP = 'apps/desktop/app_core/src/customer_hits.cpp'
APP_CORE_CMAKE = 'apps/desktop/app_core/CMakeLists.txt'

def take_block(text, ns):
    """Cuts the first top-level block `namespace ns { ... }` (with the blank line before it) out of text."""
    view = code_view(text)
    for start, end, name in namespace_spans(view):
        if name == ns:
            body_start = text.index('{', start) + 1
            body_end = view.rindex('}', start, end)
            tail = re.match(r'[ \t]*//[^\n]*', text[end:])
            cut_end = end + (tail.end() if tail else 0)
            cut_start = start
            while cut_start > 1 and text[cut_start - 1] == '\n' and text[cut_start - 2] == '\n':
                cut_start -= 1
            return text[:cut_start] + text[cut_end:], text[body_start:body_end].strip('\n')
    return text, None

def desktop_body(body):
    return re.sub(r'(?<![\w:])records::', 'proxy_core::records::', body)

if os.path.exists(CUSTOMER_HPP):
    hpp, decl = take_block(read(CUSTOMER_HPP), 'proxy_core::app_core')
    if decl is not None and not os.path.exists(HITS_HPP):
        write(HITS_HPP, '// The hits the command search_customers returns for the customers a search found: one\n'
              '// CustomerHit per CustomerRecord, field for field, in the same order.\n'
              '#pragma once\n\n#include <vector>\n\n#include "proxy_core/records/customer.hpp"\n\n'
              'namespace velmor_daveziz_lib::app_core {\n\n' + desktop_body(decl) +
              '\n\n}  // namespace velmor_daveziz_lib::app_core\n')
    if decl is not None:
        hpp = hpp.replace(' Also here: app_core::collect_customer_hits, the field-for-field conversion that the\n'
                          '// command search_customers returns.', '')
        write(CUSTOMER_HPP, hpp.rstrip('\n') + '\n')
if os.path.exists(CUSTOMER_CPP):
    cpp, defn = take_block(read(CUSTOMER_CPP), 'proxy_core::app_core')
    if defn is not None and not os.path.exists(HITS_CPP):
        write(HITS_CPP, '#include "velmor_daveziz_lib/app_core/customer_hits.hpp"\n\n#include <utility>\n\n'
              'namespace velmor_daveziz_lib::app_core {\n\n' + desktop_body(defn) +
              '\n\n}  // namespace velmor_daveziz_lib::app_core\n')
    if defn is not None:
        write(CUSTOMER_CPP, cpp.rstrip('\n') + '\n')
if os.path.exists(HITS_CPP) and os.path.exists(APP_CORE_CMAKE):
    cmake = read(APP_CORE_CMAKE)
    if 'src/customer_hits.cpp' not in cmake:
        cmake = cmake.replace('  src/assignment.cpp\n', '  src/assignment.cpp\n  src/customer_hits.cpp\n', 1)
        write(APP_CORE_CMAKE, cmake)
for path in git_files(*CPP):
    if path in (HITS_HPP, HITS_CPP):
        continue
    text = read(path)
    spans = namespace_spans(code_view(text))
    def hits_name(m):
        ctx = context_at(spans, m.start())
        if ctx == 'velmor_daveziz_lib::app_core' or ctx.startswith('velmor_daveziz_lib::app_core::'):
            return 'collect_customer_hits'
        return 'velmor_daveziz_lib::app_core::collect_customer_hits'
    new = re.sub(r'\bproxy_core::app_core::collect_customer_hits\b', hits_name, text)
    if new != text and \
            '"velmor_daveziz_lib/app_core/customer_hits.hpp"' not in new:
        lines = new.split('\n')
        project = [i for i, l in enumerate(lines) if re.match(r'#include "(proxy_core|velmor_daveziz_lib)/', l)]
        line = '#include "velmor_daveziz_lib/app_core/customer_hits.hpp"'
        if project:
            # after the last project include that sorts before it, or before the first one
            before = [i for i in project[1:] if lines[i] < line] or [project[0]]
            lines.insert(before[-1] + 1, line)
        else:
            lines.insert(0, line)
        new = '\n'.join(lines)
    write(path, new)

# ---- 3. which names move, from which namespace to which ----
class Move:
    def __init__(self, old, new, files, names, reexports=()):
        self.old, self.new, self.files = old, new, files
        self.names = set(names)
        self.reexports = dict(reexports)  # name -> namespace it really belongs to

def in_(folder, stem):
    return [f'{CORE_INC}/{folder}/{stem}.hpp', f'{CORE_SRC}/{folder}/{stem}.cpp']

MOVES = [
    Move('records', 'upload', in_('upload', 'error'), ['HttpError', 'ProxyError', 'kReonboardingRequired']),
    Move('records', 'connectors', in_('connectors', 'error'), ['DavezizorError']),
    Move('records', 'cloud', in_('cloud', 'error'),
         ['CloudAccessError', 'RefreshError', 'refresh_error_from_status', 'answer_error_text', 'debug_quoted']),
    Move('cloud', 'token_store', in_('token_store', 'token_store'),
         ['BindingReadError', 'BindingStore', 'TokenStore', 'kTokenSetUser', 'kLegacyInstallationTokenUser',
          'kTokenStoreLogTarget'], reexports={'StoredBinding': 'records', 'TokenSet': 'records'}),
    Move('json', 'util', in_('util', 'utf8'),
         ['is_valid_utf8', 'utf8_sequence_length', 'to_valid_utf8', 'next_code_point', 'is_unicode_space',
          'append_utf8']),
]

def top_level_text(body):
    """The body with the contents of nested braces, parentheses and brackets blanked."""
    out, depth = [], 0
    for c in body:
        if c in '{([':
            depth += 1
            out.append(c if depth == 1 else ' ')
        elif c in '})]':
            out.append(c if depth == 1 else ' ')
            depth -= 1
        else:
            out.append(c if depth == 0 else ' ')
    return ''.join(out)

KEYWORDS = {'operator', 'return', 'if', 'for', 'while', 'switch', 'sizeof', 'decltype', 'static_assert',
            'alignof', 'noexcept', 'requires', 'template', 'typename', 'const', 'constexpr', 'inline', 'auto'}

def declared_names(body):
    """Names a namespace block declares at its own level (types, aliases, functions, constants)."""
    names = set()
    for stmt in re.split(r'(?<=[;}])', top_level_text(body)):
        stmt = stmt.strip()
        if not stmt or stmt.startswith(('namespace', '}', 'friend', 'static_assert')):
            continue
        if re.match(r'using\s+[\w:]+::\w+\s*;', stmt):
            continue  # a re-export: it keeps its own namespace
        m = (re.search(r'\b(?:class|struct|union|enum(?:\s+class)?)\s+([A-Za-z_]\w*)\s*(?:final\s*)?[{:;]', stmt) or
             re.search(r'\busing\s+([A-Za-z_]\w*)\s*=', stmt) or
             re.search(r'([A-Za-z_]\w*)\s*\(\s*\)(?:\s*(?:const|noexcept|->[^{;]*))*\s*[{;]', stmt))
        if not m and re.search(r'\b(?:constexpr|const|inline|extern)\b', stmt):
            m = re.search(r'([A-Za-z_]\w*)\s*(?:=[^=]|\{\s*\}\s*;|;)', stmt)
        if m and m.group(1) not in KEYWORDS:
            names.add(m.group(1))
    return names

for mv in MOVES:
    for path in mv.files:
        if not os.path.exists(path) or not path.endswith('.hpp'):
            continue
        text = read(path)
        view = code_view(text)
        for start, end, name in namespace_spans(view):
            if name in (f'proxy_core::{mv.old}', f'proxy_core::{mv.new}'):
                body = view[view.index('{', start) + 1:view.rindex('}', start, end)]
                if name == f'proxy_core::{mv.new}' and not any(
                        n in body for n in mv.names):  # a block that was never moved
                    continue
                mv.names |= declared_names(body)
    # a name the old namespace still declares elsewhere stays where it is
    mv.names -= set(mv.reexports)

# ---- 3. the moved files open their folder's namespace ----
def join_adjacent(text, ns):
    pattern = re.compile(r'\n\}\s*//\s*namespace ' + re.escape(ns) + r'[ \t]*\n\s*\nnamespace ' +
                         re.escape(ns) + r'\s*\{\n')
    return pattern.sub('\n', text)

for mv in MOVES:
    old_ns, new_ns = f'proxy_core::{mv.old}', f'proxy_core::{mv.new}'
    for path in mv.files:
        if not os.path.exists(path):
            continue
        text = read(path)
        text = re.sub(r'(?m)^namespace ' + re.escape(old_ns) + r'\s*\{', f'namespace {new_ns} {{', text)
        text = re.sub(r'(?m)^\}\s*//\s*namespace ' + re.escape(old_ns) + r'\b', f'}}  // namespace {new_ns}', text)
        write(path, join_adjacent(text, new_ns))

# ---- 4.-6. every use, in every C++ file of the tree ----
def qualify(mv, name):
    return mv.reexports.get(name, mv.new)

def rewrite_uses(path, text):
    touched = {}
    for mv in MOVES:
        old_ns = f'proxy_core::{mv.old}'
        names = mv.names | set(mv.reexports)
        if not any(n in text for n in names):
            continue
        view = code_view(text)
        spans = namespace_spans(view)
        uses_pc = [m.start() for m in re.finditer(r'\busing\s+namespace\s+(?:::)?proxy_core\s*;', view)]
        aliases = {a for a in re.findall(r'\bnamespace\s+(\w+)\s*=\s*(?:::)?' + re.escape(old_ns) + r'\s*;', view)}
        aliases.add(mv.old)
        directives = [m.start() for m in re.finditer(
            r'\busing\s+namespace\s+(?:(?:::)?proxy_core::)?' + re.escape(mv.old) + r'\s*;', view)
            if m.group(0).find('proxy_core') >= 0 or context_at(spans, m.start()).startswith('proxy_core')]
        new_directive = re.search(r'\busing\s+namespace\s+(?:(?:::)?proxy_core::)?' + re.escape(mv.new) + r'\s*;', view)

        # a file moved out of the same old namespace still reached this name through it
        siblings = [f'proxy_core::{other.new}' for other in MOVES
                    if other is not mv and other.old == mv.old and path in other.files]

        def in_old(ctx):
            return any(ctx == ns or ctx.startswith(ns + '::') for ns in [old_ns, *siblings])

        def prefix(pos, target):
            ctx = context_at(spans, pos)
            if ctx.startswith('proxy_core') or any(p < pos for p in uses_pc) or \
                    re.search(r'\bnamespace\s+' + target + r'\s*=\s*(?:::)?proxy_core::' + target + r'\s*;', view):
                return f'{target}::'
            return f'proxy_core::{target}::'

        edits = []  # (start, end, replacement)
        # qualified uses, comments included
        qual = re.compile(r'(?<![\w:])((?:::)?proxy_core::)?(' + '|'.join(map(re.escape, sorted(aliases))) +
                          r')::(' + '|'.join(map(re.escape, sorted(names))) + r')\b')
        for m in qual.finditer(text):
            name, target = m.group(3), qualify(mv, m.group(3))
            ctx = context_at(spans, m.start())
            if view[m.start()] != text[m.start()]:  # in a comment: the short name reads best
                repl = f'{m.group(1) or ""}{target}::{name}'
            elif target == mv.new and ctx in (f'proxy_core::{mv.new}', f'proxy_core::{mv.new}::'):
                # now a name of the namespace the code stands in: a using-declaration of it goes
                line_start = text.rfind('\n', 0, m.start()) + 1
                line_end = text.find('\n', m.end())
                line_end = len(text) if line_end < 0 else line_end + 1
                if re.fullmatch(r'\s*using\s+' + re.escape(m.group(0)) + r'\s*;\s*', text[line_start:line_end]):
                    edits.append((line_start, line_end, ''))
                    continue
                repl = name
            elif m.group(1):
                repl = f'{m.group(1)}{target}::{name}'
            else:
                repl = prefix(m.start(), target) + name
            edits.append((m.start(), m.end(), repl))
        # an earlier `proxy_core::x::` with a namespace alias, e.g. pc::records::X
        alias_pc = re.compile(r'(?<![\w:])(\w+)::' + re.escape(mv.old) + r'::(' +
                              '|'.join(map(re.escape, sorted(names))) + r')\b')
        for m in alias_pc.finditer(text):
            if m.group(1) == 'proxy_core' or any(s <= m.start() < e for s, e, _ in edits):
                continue
            if re.search(r'\bnamespace\s+' + m.group(1) + r'\s*=\s*(?:::)?proxy_core\s*;', view):
                edits.append((m.start(), m.end(), f'{m.group(1)}::{qualify(mv, m.group(2))}::{m.group(2)}'))
        # unqualified uses that were found through the old namespace
        through_directive = []
        if path not in mv.files:
            unq = re.compile(r'(?<![\w:.~])(?<!->)(' + '|'.join(map(re.escape, sorted(names))) + r')\b')
            for m in unq.finditer(view):
                pos, name = m.start(), m.group(1)
                if any(s <= pos < e for s, e, _ in edits):
                    continue
                ctx = context_at(spans, pos)
                if ctx == f'proxy_core::{mv.new}' or ctx.startswith(f'proxy_core::{mv.new}::'):
                    continue
                if not in_old(ctx):
                    if not new_directive and any(d < pos for d in directives):
                        through_directive.append(pos)
                    continue
                # found through a using-declaration of its own (rewritten above)
                if re.search(r'\busing\s+[\w:]*::' + name + r'\s*;', view):
                    continue
                before = view[:pos].rstrip()
                if re.search(r'\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(?:\w+\s*,\s*)?$', before):
                    continue  # a test's name, not a use
                # a declaration (a forward one in the old namespace moves below), not a use
                if re.search(r'\b(?:class|struct|enum)$', before) and not re.search(r'\bfriend\s+(?:class|struct)$', before):
                    continue
                edits.append((pos, m.end(), prefix(pos, qualify(mv, name)) + name))
        if through_directive:
            # names reached through `using namespace old`: the new namespace is opened beside it, or
            # instead of it where the file includes nothing of the old folder
            keep_old = f'"proxy_core/{mv.old}/' in text
            for m in re.finditer(r'\busing\s+namespace\s+((?:(?:::)?proxy_core::)?)' + re.escape(mv.old) + r'\s*;', view):
                if m.start() not in directives:
                    continue
                directive = f'using namespace {m.group(1)}{mv.new};'
                line_end = text.find('\n', m.end())
                edits.append((line_end + 1, line_end + 1, directive + '\n'))
        for s, e, r in sorted(edits, reverse=True):
            text = text[:s] + r + text[e:]
        text = move_forward_declarations(text, mv)
        if edits:
            touched[mv.old] = touched.get(mv.old, set()) | aliases
    for old, aliases in touched.items():
        if f'"proxy_core/{old}/' in text:
            continue
        # the old namespace is no longer declared by anything the file includes: a directive or an
        # alias naming it goes (its names were rewritten or opened beside it above)
        text = re.sub(r'(?m)^[ \t]*using\s+namespace\s+(?:(?:::)?proxy_core::)?' + re.escape(old) + r'\s*;[ \t]*\n', '', text)
        for alias in aliases:
            if not re.search(r'\b' + alias + r'::', code_view(text)):
                text = re.sub(r'(?m)^[ \t]*namespace\s+' + alias + r'\s*=\s*(?:::)?proxy_core::' + re.escape(old) +
                              r'\s*;[ \t]*\n', '', text)
    return text

def move_forward_declarations(text, mv):
    old_ns, new_ns = f'proxy_core::{mv.old}', f'proxy_core::{mv.new}'
    fwd = re.compile(r'(?m)^namespace ' + re.escape(old_ns) + r'\s*\{\n((?:\s*(?:class|struct)\s+\w+\s*;\n)+)\}[^\n]*\n')
    def split(m):
        decls = re.findall(r'(?:class|struct)\s+(\w+)\s*;', m.group(1))
        moved = [d for d in decls if d in mv.names]
        if not moved:
            return m.group(0)
        kept = [l for l in m.group(1).split('\n') if l.strip() and re.search(r'\b(\w+)\s*;', l).group(1) not in moved]
        lines = [l for l in m.group(1).split('\n') if l.strip() and re.search(r'\b(\w+)\s*;', l).group(1) in moved]
        out = ''
        if kept:
            out += f'namespace {old_ns} {{\n' + '\n'.join(kept) + '\n}\n'
        out += f'namespace {new_ns} {{\n' + '\n'.join(lines) + '\n}\n'
        return out
    text = fwd.sub(split, text)
    # a forward declaration among other code of the old namespace: it moves in front of that block
    while True:
        view = code_view(text)
        spans = namespace_spans(view)
        found = None
        for m in re.finditer(r'(?m)^[ \t]*(?:class|struct)\s+(\w+)\s*;[ \t]*\n', view):
            if m.group(1) in mv.names and context_at(spans, m.start()) == old_ns:
                found = m
                break
        if not found:
            return text
        start = max(s for s, e, n in spans if n == old_ns and s <= found.start() < e)
        line_start = text.rfind('\n', 0, start) + 1
        decl = found.group(0).strip()
        text = (text[:line_start] + f'namespace {new_ns} {{\n{decl}\n}}\n' + text[line_start:found.start()] +
                text[found.end():])

for path in git_files(*CPP):
    text = read(path)
    write(path, rewrite_uses(path, text))

# ---- 8. a module's error type is named after its module, never a bare `Error` ----
TYPE_RENAMES = [  # (namespace, old name, new name)
    ('proxy_core::async', 'Error', 'AsyncError'),
    ('proxy_core::fsutil', 'Error', 'FsutilError'),
    ('proxy_core::json', 'Error', 'JsonError'),
    ('velmor_daveziz_lib::updater::minisign', 'Error', 'MinisignError'),
]

def rename_type(path, text, ns, old, new):
    leaf = ns.split('::')[-1]
    if old not in text:
        return text
    view = code_view(text)
    spans = namespace_spans(view)
    aliases = {leaf} | set(re.findall(r'\bnamespace\s+(\w+)\s*=\s*(?:::)?' + re.escape(ns) + r'\s*;', view))
    edits = []
    qual = re.compile(r'(?<![\w])((?:\w+::)*)(' + '|'.join(map(re.escape, sorted(aliases))) + r')::' + old + r'\b')
    for m in qual.finditer(text):
        edits.append((m.start(), m.end(), f'{m.group(1)}{m.group(2)}::{new}'))
    using_decl = re.search(r'\busing\s+(?:\w+::)*(?:' + '|'.join(map(re.escape, sorted(aliases))) + r')::' + old + r'\s*;', view)
    directive = re.search(r'\busing\s+namespace\s+(?:(?:::)?' + re.escape(ns.rsplit('::', 1)[0]) + r'::)?' + leaf +
                          r'\s*;', view) if '::' in ns else None
    opened_at = min([m.end() for m in (using_decl, directive) if m] or [len(view) + 1])
    for m in re.finditer(r'(?<![\w:.~])(?<!->)' + old + r'\b', view):
        pos = m.start()
        ctx = context_at(spans, pos)
        inside = ctx == ns or ctx.startswith(ns + '::')
        if not inside and pos < opened_at:
            continue
        before = view[:pos].rstrip()
        if re.search(r'\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(?:\w+\s*,\s*)?$', before):
            continue
        if any(s <= pos < e for s, e, _ in edits):
            continue
        edits.append((pos, m.end(), new))
    for s, e, r in sorted(edits, reverse=True):
        text = text[:s] + r + text[e:]
    return text

for path in git_files(*CPP):
    text = read(path)
    new_text = text
    for ns, old, new in TYPE_RENAMES:
        new_text = rename_type(path, new_text, ns, old, new)
    write(path, new_text)

# ---- 7. layout ----
cpp_changed = sorted(p for p in changed if re.search(r'\.(hpp|cpp|h|cc|ipp|inl)$', p) and os.path.exists(p))
if cpp_changed:
    subprocess.run(['clang-format-16', '-i', '--style=file', *cpp_changed], check=True)
print(f'rename-namespaces: {len(changed)} files changed')
for mv in MOVES:
    print(f'  {mv.old} -> {mv.new}: ' + ' '.join(sorted(mv.names)) +
          (' (re-exports qualified by their own namespace: ' + ' '.join(sorted(mv.reexports)) + ')' if mv.reexports else ''))
PY
