#!/bin/sh
# tools/run-sanitized.sh on fake logs: a log of a process killed during its leak check is set aside and passes, a
# real report is shown and fails, a failing command fails with its own status.
# Usage: run-sanitized.sh SCRIPT
set -eu
script=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
logs=$root/sanitizer-logs
fail() { echo "run-sanitized: $*" >&2; exit 1; }

# run WANT CODE [FILE=TEXT]...: runs the script with a command that writes the logs FILE into the log directory and
# exits with CODE; fails unless the script's status is WANT. Its output is left in $out.
run() {
  want_status=$1
  shift
  status=0
  out=$(sh "$script" "$logs" -- sh -c '
    logs=$1 code=$2; shift 2
    for entry in "$@"; do printf "%s\n" "${entry#*=}" > "$logs/${entry%%=*}"; done
    exit "$code"' sh "$logs" "$@") || status=$?
  [ "$status" = "$want_status" ] || fail "status $status, expected $want_status; output: $out"
}

killed='==12==Unable to get registers from thread 34.'
report='==56==ERROR: AddressSanitizer: heap-use-after-free on address 0x1'

run 0 0 "asan.12=$killed"
[ -f "$logs-killed/asan.12" ] || fail "the killed process's log was not set aside"
[ -z "$(ls "$logs")" ] || fail "the log directory is not empty"
case $out in *"asan.12: a process killed during its leak check"*) ;; *) fail "not named: $out" ;; esac

run 1 0 "asan.12=$killed" "asan.56=$report"
[ ! -e "$logs/asan.12" ] && [ -f "$logs/asan.56" ] || fail "wrong logs kept: $(ls "$logs")"
case $out in *"1 sanitizer report(s)"*"---- asan.56"*"$report"*) ;; *) fail "report not shown: $out" ;; esac

run 7 7
[ ! -e "$logs-killed" ] || fail "the set-aside logs of an earlier run are still there"
# A report fails the run with 1 whatever the command's own status.
run 1 3 "asan.56=$report"
