#!/usr/bin/env bash
# help-test.sh PROGRAM...: every benchmark and tool answers --help and -h with
# its usage on standard output and status 0, and an unknown option with its
# usage on standard error and status 2, without starting any work: each run
# is in an empty folder (also its TMPDIR) that must stay empty. A PROGRAM
# ending in .py runs under /usr/bin/python3.
set -uo pipefail

limit=${HELP_TEST_SECONDS:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/help-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}

# run PROGRAM ARG: sets status, out and err.
run() {
  local program=$1 arg=$2 dir="$work/run"
  rm -rf "$dir" && mkdir "$dir" || exit 1
  local -a cmd=("$program")
  [[ $program == *.py ]] && cmd=(/usr/bin/python3 "$program")
  # --kill-after: a program that ignores SIGTERM cannot hold up the suite.
  (cd "$dir" && TMPDIR="$dir" timeout --kill-after=5 "$limit" "${cmd[@]}" "$arg" \
    <"/dev/null" >"$work/out" 2>"$work/err")
  status=$?
  out=$(<"$work/out")
  err=$(<"$work/err")
  left=$(cd "$dir" && find . -mindepth 1 -maxdepth 2 | head -5 | tr '\n' ' ')
}

for program in "$@"; do
  name=$(basename "$program")
  [[ $program == /* ]] || program=$PWD/$program
  if [[ ! -e $program ]]; then
    fail "$name: $program is missing"
    continue
  fi
  for arg in --help -h --no-such-option; do
    run "$program" "$arg"
    what="$name $arg"
    if ((status == 124 || status == 137)); then
      fail "$what: still running after ${limit} s (stopped)"
    elif [[ $arg == --no-such-option ]]; then
      ((status == 2)) || fail "$what: exit status $status, not 2"
      grep -qi usage <<<"$err" || fail "$what: no usage on standard error"
    else
      ((status == 0)) || fail "$what: exit status $status, not 0"
      grep -qi usage <<<"$out" || fail "$what: no usage on standard output"
    fi
    [[ -z $left ]] || fail "$what: left files in its folder: $left"
    if ((status != 0 && status != 2)) && [[ -n $err ]]; then
      echo "  standard error: $(head -c 300 <<<"$err")"
    fi
  done
done

if ((failures > 0)); then
  echo "$failures failure(s) over $# programs"
  exit 1
fi
echo "all $# programs answer --help, -h and an unknown option"
