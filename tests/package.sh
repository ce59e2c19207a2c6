#!/bin/sh
# `make dist`, then the Debian packages unpacked into a scratch root (dpkg -x): vorn's vorn runs, sends and polls in
# a private home, its vorn-mcp answers an MCP handshake, and the files it carries for the hosts name /usr/bin;
# vorn-bridge's executable runs, depends on vorn and the libraries it loads, and its user unit starts it.
# Usage: package.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

make -s -C "$src" dist BUILD="$build" >"$scratch/dist.log" 2>&1 || { cat "$scratch/dist.log" >&2; fail "make dist failed"; }
deb=$build/vorn_1.9.1_amd64.deb
[ "$(dpkg-deb -f "$deb" Package Version Architecture Depends)" = "Package: vorn
Version: 1.9.1
Architecture: amd64" ] || fail "unexpected control fields: $(dpkg-deb -f "$deb")"
bridge_deb=$build/vorn-bridge_1.9.1_amd64.deb
[ "$(dpkg-deb -f "$bridge_deb" Package Version)" = "Package: vorn-bridge
Version: 1.9.1" ] || fail "unexpected control fields: $(dpkg-deb -f "$bridge_deb")"
depends=$(dpkg-deb -f "$bridge_deb" Depends)
for needed in 'vorn (= 1.9.1)' libnats3.4 libssl3; do
  case $depends in *"$needed"*) ;; *) fail "vorn-bridge does not depend on $needed: $depends" ;; esac
done
root=$scratch/root
dpkg -x "$deb" "$root"
dpkg -x "$bridge_deb" "$root"

for file in usr/bin/vorn usr/bin/vorn-mcp usr/share/man/man1/vorn.1.gz usr/share/man/man1/vorn-mcp.1.gz \
            usr/share/bash-completion/completions/vorn usr/share/zsh/vendor-completions/_vorn \
            usr/share/doc/vorn/copyright usr/share/doc/vorn/THIRD-PARTY-NOTICES usr/share/doc/vorn/changelog.gz \
            usr/share/vorn/codex/hooks.json usr/share/vorn/codex/config.toml \
            usr/share/vorn/claude-marketplace/.claude-plugin/marketplace.json \
            usr/share/vorn/claude-marketplace/plugins/kiv/.claude-plugin/plugin.json \
            usr/share/vorn/claude-marketplace/plugins/kiv/hooks/hooks.json \
            usr/bin/vorn-bridge usr/share/man/man1/vorn-bridge.1.gz usr/lib/systemd/user/vorn-bridge.service \
            usr/share/doc/vorn-bridge/copyright usr/share/doc/vorn-bridge/changelog.gz \
            usr/share/doc/vorn-bridge/examples/nats-server.conf; do
  [ -s "$root/$file" ] || fail "missing /$file"
done
[ "$("$root/usr/bin/vorn" --version)" = "vorn 1.9.1" ] || fail "the packaged vorn does not run"
[ "$("$root/usr/bin/vorn-bridge" --version)" = "vorn-bridge 1.9.1" ] || fail "the packaged vorn-bridge does not run"
grep -q '^ExecStart=/usr/bin/vorn-bridge$' "$root/usr/lib/systemd/user/vorn-bridge.service" ||
  fail "the user unit does not start /usr/bin/vorn-bridge"
# No dependencies declared, so nothing may be loaded at run time.
for exe in vorn vorn-mcp; do
  ! readelf -lW "$root/usr/bin/$exe" | grep -q INTERP || fail "usr/bin/$exe is not static"
done

# A send and a poll in a private home.
export KIV_HOME="$scratch/home"
"$root/usr/bin/vorn" setup alpha >/dev/null || fail "setup failed"
printf 'hello from the package' | "$root/usr/bin/vorn" send alpha bob >/dev/null 2>&1 || fail "send failed"
[ "$("$root/usr/bin/vorn" poll alpha)" = "--- [INCOMING] message from bob ---
hello from the package" ] || fail "poll did not return the message"

# The MCP handshake.
answer=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"package-test","version":"1"}}}' |
         "$root/usr/bin/vorn-mcp")
case $answer in
  '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",'*'"serverInfo":{"name":"vorn"'*) ;;
  *) fail "vorn-mcp answered: $answer" ;;
esac

# The hosts' files run the installed executables.
plugin=$root/usr/share/vorn/claude-marketplace/plugins/kiv
[ -x "$plugin/bin/vorn" ] && [ "$(cat "$plugin/bin/vorn")" = '#!/bin/sh
exec /usr/bin/vorn "$@"' ] || fail "the plugin's bin/vorn does not run /usr/bin/vorn"
grep -q "\"'/usr/bin/vorn' hook-check\"" "$root/usr/share/vorn/codex/hooks.json" || fail "Codex's hooks do not run /usr/bin/vorn"
grep -q '^command = "/usr/bin/vorn-mcp"$' "$root/usr/share/vorn/codex/config.toml" || fail "Codex's entry does not start /usr/bin/vorn-mcp"
echo "package: ok ($deb)"
