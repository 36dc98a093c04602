#!/usr/bin/env bash
# Refuses a path made from a narrow text in the program's sources. A std::string, string_view or
# char pointer holds UTF-8 here (a setting, a stored row, a name from a device or the cloud, the
# environment), but std::filesystem::path and the file streams read a narrow text in the ANSI code
# page on Windows, so "Müller" names another folder there. Such a text becomes a path through
# util::path_from_utf8 only. Literals and constexpr names (ASCII folder names) may be joined as they
# are. Left out: the helper itself, the code of systems whose paths are bytes (linux/ and posix/
# folders, *_linux.cpp, the GTK shell), and the tools that run at build or test time only.
#
# The rule is an AST match (clang-query) over a built tree's compile database, which sees what a
# text search cannot: a string handed to a parameter of type path, emplaced into a vector of paths,
# or given to a designated member.
# Usage: scripts/check-path-text.sh [build dir, default build/ci] [file regex]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
only=${2:-}
query=clang-query-16
command -v "$query" >/dev/null 2>&1 || { echo "$query is missing (clang-tidy-16 brings it: scripts/install-deps.sh)" >&2; exit 1; }
[[ -f "$build/compile_commands.json" ]] || { echo "no $build/compile_commands.json: configure first" >&2; exit 1; }

db="$build/path-text"
mkdir -p "$db"
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$(pwd)" "$only" <<'EOF'
import json, re, shlex, sys
src, dst, root, only = sys.argv[1:]
dropped = ("-fcoroutines", "-Werror", "-Wall", "-Wextra", "-Wpedantic")
exempt = re.compile(r'(^|/)(tests|bench|fuzz|tools|build|linux|posix)/|_linux\.cpp$|^apps/desktop/shell/|^proxy-core/src/util/path_text\.cpp$')
out = []
for entry in json.load(open(src)):
    path = entry["file"]
    if not path.startswith(root + "/") or not path.endswith(".cpp"): continue
    rel = path[len(root) + 1:]
    if exempt.search(rel) or (only and not re.search(only, path)): continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    entry.pop("command", None)
    # -w: only the rule speaks here; the compiler's own warnings are the -Werror build's, with g++.
    entry["arguments"] = args[:1] + ["-w"] + [a for a in args[1:] if a not in dropped and not a.startswith("-Wno-")]
    out.append(entry)
json.dump(out, open(dst, "w"), indent=1)
print(f"path text check: {len(out)} files", file=sys.stderr)
EOF

# narrow: a text of char that is not a literal nor a constexpr name (nor a string made of one).
cat >"$db/rule.txt" <<'EOF'
set output diag
let fixed anyOf(stringLiteral(), declRefExpr(to(varDecl(isConstexpr()))))
let narrow expr(hasType(hasUnqualifiedDesugaredType(anyOf(recordType(hasDeclaration(classTemplateSpecializationDecl(hasAnyName("::std::basic_string", "::std::basic_string_view"), hasTemplateArgument(0, refersToType(asString("char")))))), pointerType(pointee(isAnyCharacter())), arrayType(hasElementType(isAnyCharacter()))))), unless(ignoringImplicit(fixed)), unless(ignoringImplicit(cxxFunctionalCastExpr(hasSourceExpression(ignoringImplicit(anyOf(fixed, cxxConstructExpr(hasArgument(0, ignoringImplicit(fixed))))))))))
let pathclass cxxRecordDecl(hasName("::std::filesystem::__cxx11::path"))
let fileclass cxxRecordDecl(hasAnyName("::std::basic_ifstream", "::std::basic_ofstream", "::std::basic_fstream", "::std::basic_filebuf"))
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(anyOf(pathclass, fileclass)))), hasArgument(0, ignoringImplicit(narrow)), unless(isExpansionInSystemHeader()))
match cxxOperatorCallExpr(hasAnyOverloadedOperatorName("=", "/=", "+="), hasArgument(0, hasType(hasUnqualifiedDesugaredType(recordType(hasDeclaration(pathclass))))), hasArgument(1, ignoringImplicit(narrow)), unless(isExpansionInSystemHeader()))
match cxxMemberCallExpr(callee(cxxMethodDecl(anyOf(allOf(hasAnyName("append", "concat", "assign", "replace_filename", "replace_extension"), ofClass(pathclass)), allOf(hasName("open"), ofClass(fileclass))))), hasArgument(0, ignoringImplicit(narrow)), unless(isExpansionInSystemHeader()))
match cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName("emplace_back", "emplace_front", "emplace", "try_emplace", "emplace_hint"), ofClass(classTemplateSpecializationDecl(hasTemplateArgument(0, refersToType(hasUnqualifiedDesugaredType(recordType(hasDeclaration(pathclass))))))))), hasAnyArgument(ignoringImplicit(narrow)), unless(isExpansionInSystemHeader()))
EOF

start=$(date +%s)
# clang 16 reads this g++ 12 code with the adjustments .clang-tidy names.
python3 -c 'import json, sys; print("\0".join(e["file"] for e in json.load(open(sys.argv[1]))), end="")' "$db/compile_commands.json" |
  xargs -0 -n 1 -P "${TIDY_JOBS:-$(nproc)}" "$query" -p "$db" -f "$db/rule.txt" --extra-arg=-std=c++2b \
    --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L --extra-arg=-DASIO_HAS_CO_AWAIT=1 \
    >"$db/matches.txt" 2>&1 || { cat "$db/matches.txt" >&2; echo "path text check: clang-query failed" >&2; exit 1; }
# A header's line shows once, however many units include it.
# (No match is the good case: grep's "nothing found" must not end the script under pipefail.)
found=$({ grep -E '^[^ ].*: note: "root" binds here' "$db/matches.txt" || true; } | sed 's/: note: "root" binds here//' | sort -u |
  while IFS=: read -r file line col; do
    printf '%s:%s:%s: %s\n' "${file#"$(pwd)"/}" "$line" "$col" "$(sed -n "${line}p" "$file" | sed 's/^ *//')"
  done)
if [[ -n "$found" ]]; then
  echo "$found" >&2
  echo "a narrow text made into a path (above): use util::path_from_utf8, $(( $(date +%s) - start )) s" >&2
  exit 1
fi
echo "path text check: no narrow text made into a path, $(( $(date +%s) - start )) s"
