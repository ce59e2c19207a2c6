#!/bin/sh
# The Windows zip holds what a user needs, its plugin's hooks run the plugin's own vorn.exe, and the vorn.exe in it
# runs (under Wine here). Usage: windows-zip.sh ZIP (Wine's variables in the environment).
set -eu
zip=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "windows-zip: $*" >&2; exit 1; }

cd "$scratch" && cmake -E tar xf "$zip"
for file in vorn/vorn.exe vorn/vorn-mcp.exe vorn/README.md vorn/LICENSE vorn/THIRD-PARTY-NOTICES \
            vorn/claude-marketplace/.claude-plugin/marketplace.json \
            vorn/claude-marketplace/plugins/kiv/.claude-plugin/plugin.json \
            vorn/claude-marketplace/plugins/kiv/hooks/hooks.json vorn/claude-marketplace/plugins/kiv/bin/vorn.exe; do
  [ -s "$file" ] || fail "missing $file"
done
hooks=vorn/claude-marketplace/plugins/kiv/hooks/hooks.json
calls=$(grep -c '"command": "\\"${CLAUDE_PLUGIN_ROOT}/bin/vorn.exe\\" ' "$hooks" || true)
[ "$calls" = "$(grep -c '"command":' "$hooks")" ] && [ "$calls" -gt 0 ] || fail "not every hook runs bin/vorn.exe"
[ "$(wine vorn/vorn.exe --version | tr -d '\r')" = "vorn 1.9.1" ] || fail "the zipped vorn.exe does not run"
[ "$(wine vorn/vorn-mcp.exe --version | tr -d '\r')" = "vorn-mcp 1.9.1" ] || fail "the zipped vorn-mcp.exe does not run"
echo "windows-zip: ok ($zip)"
