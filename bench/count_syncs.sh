#!/bin/sh
# Counts the flushes to stable storage (fsync, fdatasync) of one `vorn send` and of one `vorn poll` that receives
# one message, per file, with strace (not a build dependency: apt-get install strace). Usage, from the top of the
# tree after a build: bench/count_syncs.sh [build-dir]. Works in <build-dir>/bench-scratch/syncs, on the disk.
set -eu
build=${1:-build}
vorn=$(cd "$build" && pwd)/vorn
command -v strace >/dev/null || { echo "count_syncs.sh needs strace" >&2; exit 1; }
home=$(cd "$build" && pwd)/bench-scratch/syncs
rm -rf "$home" && mkdir -p "$home"
export KIV_HOME="$home"
unset VORN_SESSION_ID KIV_TRACE VORN_HANDOFF_CHILD

# Per file: "<count> <call> <path below the home>".
per_file() {
  grep -oE "f(data)?sync\([0-9]+<[^>]*>" "$1" | sed -e 's/([0-9]*</ /' -e 's/>$//' -e "s|$home/||" -e 's|\.[0-9]*\.[0-9a-f]*\.tmp$|.<pid>.<random>.tmp|' | sort | uniq -c
}
total() { grep -cE "f(data)?sync\(" "$1" || true; }

"$vorn" setup relay >/dev/null
# Warm-up: the first send of a home also creates the registry.
echo warm-up | "$vorn" send relay bench 2>/dev/null
"$vorn" poll relay >/dev/null

echo "one queued send (no listener):"
echo queued | strace -f -y -o "$home/send-queued.trace" -e trace=fsync,fdatasync "$vorn" send relay bench 2>/dev/null
per_file "$home/send-queued.trace"; echo "  total $(total "$home/send-queued.trace")"
"$vorn" poll relay >/dev/null

strace -f -y -o "$home/poll.trace" -e trace=fsync,fdatasync "$vorn" poll relay >"$home/poll.out" 2>&1 &
poll=$!
sleep 1  # registered and waiting long before this
echo "one send that wakes a waiting poll:"
echo woken | strace -f -y -o "$home/send-woken.trace" -e trace=fsync,fdatasync "$vorn" send relay bench 2>/dev/null
per_file "$home/send-woken.trace"; echo "  total $(total "$home/send-woken.trace")"
wait $poll
grep -q woken "$home/poll.out" || { echo "the poll did not print the message" >&2; exit 1; }
echo "one poll, from start to exit, receiving that message:"
per_file "$home/poll.trace"; echo "  total $(total "$home/poll.trace")"
