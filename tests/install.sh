#!/bin/sh
# `make install` into a temporary prefix: the files land where they belong, the installed vorn runs, the man
# page renders without warnings, the bash completion loads and completes, the zsh completion is valid zsh.
# Usage: install.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

make -s -C "$src" install BUILD="$build" PREFIX="$prefix" >/dev/null || fail "make install failed"
for file in bin/vorn bin/vorn-mcp share/man/man1/vorn.1 share/man/man1/vorn-mcp.1 share/bash-completion/completions/vorn share/zsh/site-functions/_vorn \
            share/vorn/codex/hooks.json share/vorn/codex/config.toml; do
  [ -s "$prefix/$file" ] || fail "missing $prefix/$file"
done
[ -x "$prefix/bin/vorn" ] || fail "bin/vorn is not executable"
[ "$("$prefix/bin/vorn" --version)" = "vorn 1.9.1" ] || fail "the installed vorn does not run"
[ "$("$prefix/bin/vorn-mcp" --version)" = "vorn-mcp 1.9.1" ] || fail "the installed vorn-mcp does not run"
# Codex's files name the installed executables, and nothing is left to fill in.
grep -q "\"'$prefix/bin/vorn' hook-check\"" "$prefix/share/vorn/codex/hooks.json" || fail "hooks.json does not run the installed vorn"
grep -q "^command = \"$prefix/bin/vorn-mcp\"$" "$prefix/share/vorn/codex/config.toml" || fail "config.toml does not start the installed vorn-mcp"
! grep -q "@" "$prefix/share/vorn/codex/hooks.json" "$prefix/share/vorn/codex/config.toml" || fail "a placeholder is left"

# Codex's files for executables under an awkward path: each hook command, run by the shell as Codex runs it, starts
# exactly that executable with its one argument, and nothing in the path is run.
odd="$prefix/it's \"odd\" \\ \$(touch pwned) & \`touch pwned\`"
mkdir -p "$odd"
printf '#!/bin/sh\nprintf "ran %%s\\n" "$*"\n' > "$odd/vorn" && chmod 755 "$odd/vorn"
cmake -D "VORN=$odd/vorn" -D "VORN_MCP=$odd/vorn-mcp" -D "OUT=$prefix/odd-codex" -P "$src/codex/configure.cmake" ||
  fail "configure.cmake failed"
if command -v node >/dev/null; then
  ran=$(cd "$prefix" && node -e '
    const { execFileSync } = require("node:child_process");
    const hooks = JSON.parse(require("node:fs").readFileSync("odd-codex/hooks.json", "utf8")).hooks;
    for (const groups of Object.values(hooks))
      for (const h of groups[0].hooks) process.stdout.write(execFileSync("sh", ["-c", h.command], { encoding: "utf8" }));
  ') || fail "odd-codex/hooks.json is not JSON, or a command failed"
  [ "$ran" = "ran plugin-session-start
ran hook-prompt
ran hook-check
ran hook-check
ran hook-check
ran cleanup-session" ] || fail "the hooks ran: $ran"
  [ ! -e "$prefix/pwned" ] || fail "the path was run by the shell"
fi
if command -v python3 >/dev/null && python3 -c 'import tomllib' 2>/dev/null; then
  python3 -c 'import sys, tomllib; c = tomllib.load(open(sys.argv[1], "rb")); sys.exit(c["mcp_servers"]["vorn"]["command"] != sys.argv[2])' \
    "$prefix/odd-codex/config.toml" "$odd/vorn-mcp" || fail "odd-codex/config.toml does not name vorn-mcp"
fi

if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/vorn.1" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$prefix/share/man/man1/vorn.1" 2>/dev/null | grep -q "vorn new-alarm" || fail "man -l shows no vorn new-alarm"
fi

bash -c '
  . "$1"
  complete -p vorn >/dev/null || exit 1
  complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _vorn; echo "${COMPREPLY[*]}"; }
  [ "$(complete_line vorn se)" = "setup send session-resume" ] || exit 2
  [ "$(complete_line vorn hook)" = "" ] || exit 3
  [ "$(complete_line vorn live sta)" = "start" ] || exit 4
  [ "$(complete_line vorn help live list)" = "list list-psyches" ] || exit 6
  [ "$(complete_line vorn help live list "")" = "" ] || exit 7
  [ "$(complete_line vorn ask --)" = "--help" ] || exit 5
' _ "$prefix/share/bash-completion/completions/vorn" || fail "bash completion misbehaves (step $?)"

if command -v zsh >/dev/null; then
  zsh -n "$prefix/share/zsh/site-functions/_vorn" || fail "the zsh completion is not valid zsh"
fi
echo "install: ok ($prefix)"
