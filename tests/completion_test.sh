#!/usr/bin/env bash
# The bash completion of tulkan, driven as bash drives it: COMP_LINE, COMP_POINT, COMP_WORDS and
# COMP_CWORD set for a line typed so far, then the completion function; the candidates it leaves in
# COMPREPLY are compared with what is expected. The names come from a real service manager with
# echo services, started here and stopped at the end.
# Usage: completion_test.sh BIN_DIR COMPLETION_FILE
set -euo pipefail
bin=$1
# shellcheck source=/dev/null
. "$2"

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

live=$work/live.sock
export TULKAN_SERVICE_MANAGER=$live
pids+=("$("$bin/tulkand" --socket "$live" --daemonize)")
pids+=("$("$bin/tulkan-echo" --daemonize demo.clock demo.settings=demo.ISettings demo:colon 'two words' echo)")

# Outside of a real completion compopt fails; this one records what was asked for.
compopt() { [[ $* == "-o nospace" ]] && nospace=yes; }

# Sets the variables as bash sets them for LINE typed up to its end, with the default word breaks:
# blanks separate words, and a run of "=" or ":" is a word of its own.
prepare() {
  local line=$1 word="" kind="" c i
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $c == [[:blank:]] ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word="" kind=blank
    elif [[ $c == [=:] ]]; then
      [[ $kind != break && -n $word ]] && COMP_WORDS+=("$word") && word=""
      word+=$c kind=break
    else
      [[ $kind == break ]] && COMP_WORDS+=("$word") && word=""
      word+=$c kind=word
    fi
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

failures=0
# check WORDS EXPECTED [nospace]: completes "tulkan WORDS" and compares the candidates, in the
# order offered, joined by single spaces.
check() {
  local want=$2 want_nospace=${3:-}
  prepare "$bin/tulkan $1"
  nospace=""
  _tulkan
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" || ${nospace:-} != "$want_nospace" ]]; then
    echo "FAIL: tulkan $1<TAB>"
    echo "  expected: [$want]${want_nospace:+ with nospace}"
    echo "  got:      [$got]${nospace:+ with nospace}"
    failures=$((failures + 1))
  fi
}

keys="action= data= type= launchFlags= component= categories="
while IFS='|' read -r words expected nospace; do
  check "$words" "$expected" "$nospace"
done <<EOF_CASES
|list check call wait watch
c|check call
w|wait watch
l|list
-|-h -?
-h |list check call wait watch
-- c|check call
x|
list |
check |demo.clock demo.settings demo:colon echo two\\ words
check demo.|demo.clock demo.settings
check demo:|:colon
check demo:c|colon
check tw|two\\ words
check nothing|
check echo |
wait |demo.clock demo.settings demo:colon echo two\\ words
wait echo |
watch e|echo
call |demo.clock demo.settings demo:colon echo two\\ words
call e|echo
call echo |
call echo 1 |i32 i64 f32 f64 s16 null intent fd fdnum
call echo 1 i|i32 i64 intent
call echo 1 i32 |
call echo 1 i32 5 s|s16
call echo 1 f|f32 f64 fd fdnum
call echo 1 fd |
call echo 1 fd x f64 1.5 fdnum 3 |i32 i64 f32 f64 s16 null intent fd fdnum
call echo 1 s16 a=b n|null
call echo 1 null |i32 i64 f32 f64 s16 null intent fd fdnum
call echo 1 bogus |
call echo 1 intent |$keys|yes
call echo 1 intent c|component= categories=|yes
call echo 1 intent action=|
call echo 1 intent action=x|
call echo 1 intent action=x |$keys|yes
call echo 1 intent z|
EOF_CASES

# No service manager: no names, nothing on standard error.
TULKAN_SERVICE_MANAGER=$work/none.sock check "check " "" 2>"$work/errors"
if [[ -s $work/errors ]]; then
  echo "FAIL: output on standard error without a manager: $(<"$work/errors")"
  failures=$((failures + 1))
fi

# A manager that accepts connections but never answers: completion gives up within the limit.
stalled=$work/stalled.sock
pids+=("$("$bin/tulkand" --socket "$stalled" --daemonize)")
kill -STOP "${pids[-1]}"
start=$EPOCHREALTIME
TULKAN_SERVICE_MANAGER=$stalled check "call " ""
elapsed=$(((${EPOCHREALTIME/./} - ${start/./}) / 1000))
if ((elapsed > 1500)); then
  echo "FAIL: completion with a stalled manager took ${elapsed} ms"
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures failures"
  exit 1
fi
echo "all cases passed"
