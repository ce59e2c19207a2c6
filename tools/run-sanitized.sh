#!/bin/sh
# Runs COMMAND with the sanitizer log directory LOGDIR made empty first; fails with COMMAND's status, or with 1 when
# any process left a report in LOGDIR (whatever its own exit status). The sanitizer options that point log_path into
# LOGDIR are the caller's to set.
# A log that holds nothing but LeakSanitizer's "Unable to get registers from thread" is no report: a test killed that
# process (kill -9 tests do) while its exit-time leak check was stopping it; such logs are named and set aside in
# LOGDIR-killed.
# Usage: run-sanitized.sh LOGDIR -- COMMAND [ARG]...
set -eu
usage() { echo "usage: run-sanitized.sh LOGDIR -- COMMAND [ARG]..." >&2; exit 2; }
[ $# -ge 3 ] && [ "$2" = "--" ] || usage
logs=$1
shift 2
killed=$logs-killed

rm -rf "$logs" "$killed"
mkdir -p "$logs"

status=0
"$@" || status=$?

for log in "$logs"/*; do
  [ -e "$log" ] || continue
  if ! grep -qv '^==[0-9]*==Unable to get registers from thread [0-9]*\.$' "$log"; then
    echo "==== ${log##*/}: a process killed during its leak check, no report"
    mkdir -p "$killed"
    mv "$log" "$killed/"
  fi
done

count=0
for log in "$logs"/*; do
  if [ -e "$log" ]; then count=$((count + 1)); fi
done
if [ "$count" -gt 0 ]; then
  echo "==== $count sanitizer report(s) in $logs; the first ones:"
  shown=0
  for log in "$logs"/*; do
    [ "$shown" -lt 3 ] || break
    echo "---- ${log##*/}"
    head -n 60 "$log"
    shown=$((shown + 1))
  done
  status=1
fi
exit "$status"
