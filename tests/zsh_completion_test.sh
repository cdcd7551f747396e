#!/usr/bin/env bash
# The zsh completion of tulkan, driven in a real interactive zsh: each line is typed after tulkan,
# TAB pressed, and the matches the completion offered and the command line after the TAB are
# compared with what is expected (zsh_completion_driver.zsh does the typing). The names come from a
# real service manager with echo services, started here and stopped at the end. Status 77
# (skipped) without zsh.
# Usage: zsh_completion_test.sh BIN_DIR COMPLETION_DIR
set -euo pipefail
bin=$1 completion=$2
command -v zsh >/dev/null || { echo "zsh not found: skipped"; exit 77; }

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

live=$work/live.sock
export TULKAN_SERVICE_MANAGER=$live
pids+=("$("$bin/tulkand" --socket "$live" --daemonize)")
pids+=("$("$bin/tulkan-echo" --daemonize demo.clock demo.settings=demo.ISettings demo:colon 'two words' echo)")
# A manager that accepts connections but never answers.
stalled=$work/stalled.sock
pids+=("$("$bin/tulkand" --socket "$stalled" --daemonize)")
kill -STOP "${pids[-1]}"

# WORDS|OFFERED|LINE: "tulkan WORDS" and TAB offer OFFERED (quoted as zsh inserts them) and leave
# "tulkan LINE" on the command line. A line with ! is a command for the shell.
names='demo.clock demo.settings demo:colon echo two\ words'
keys='action= data= type= launchFlags= component= categories='
cases=$(
  cat <<EOF_CASES
|list check call wait watch|
c|check call|c
w|wait watch|wa
l|list|list 
-|-h -\?|-
-h |list check call wait watch|-h 
-- c|check call|-- c
x||x
list ||list 
check |$names|check 
check demo.|demo.clock demo.settings|check demo.
check demo:|demo:colon|check demo:colon 
check tw|two\ words|check two\ words 
check 'two w|two\ words|check 'two words' 
check nothing||check nothing
check echo ||check echo 
wait |$names|wait 
watch e|echo|watch echo 
call |$names|call 
call e|echo|call echo 
call echo ||call echo 
call echo 1 |i32 i64 f32 f64 s16 null intent fd fdnum|call echo 1 
call echo 1 i|i32 i64 intent|call echo 1 i
call echo 1 i3|i32|call echo 1 i32 
call echo 1 i32 ||call echo 1 i32 
call echo 1 i32 5 s|s16|call echo 1 i32 5 s16 
call echo 1 fdn|fdnum|call echo 1 fdnum 
call echo 1 fd x i64 5 |i32 i64 f32 f64 s16 null intent fd fdnum|call echo 1 fd x i64 5 
call echo 1 s16 a=b n|null|call echo 1 s16 a=b null 
call echo 1 null |i32 i64 f32 f64 s16 null intent fd fdnum|call echo 1 null 
call echo 1 bogus ||call echo 1 bogus 
call echo 1 intent |$keys|call echo 1 intent 
call echo 1 intent c|component= categories=|call echo 1 intent c
call echo 1 intent comp|component=|call echo 1 intent component=
call echo 1 intent action=||call echo 1 intent action=
call echo 1 intent action=x |$keys|call echo 1 intent action=x 
call echo 1 intent z||call echo 1 intent z
TULKAN_SERVICE_MANAGER=$work/none.sock check ||TULKAN_SERVICE_MANAGER=$work/none.sock check 
!export TULKAN_SERVICE_MANAGER=$work/none.sock
check ||check 
call e||call e
TULKAN_SERVICE_MANAGER=$live call e|echo|TULKAN_SERVICE_MANAGER=$live call echo 
!export TULKAN_SERVICE_MANAGER=$stalled
call ||call 
EOF_CASES
)

# The driver and the shell it types into end within the bound even if a completion hangs. It ends
# with status 77 when zsh has no pseudo-terminal module.
status=0
results=$(cut -d'|' -f1 <<<"$cases" |
  timeout 60 zsh -f "$(dirname "$0")/zsh_completion_driver.zsh" "$completion" "$bin/tulkan" \
    "$work/terminal") || status=$?
((status != 77)) || { echo "zsh cannot drive a pseudo-terminal: skipped"; exit 77; }
((status == 0)) || fail "the zsh driver ended with status $status (124: it hung)"

failures=0
typed_tool="$bin/tulkan "
while IFS='|' read -r words offered line && IFS='|' read -r got_offered got_line <&3; do
  [[ $words == '!'* ]] && continue
  got_line=${got_line/"$typed_tool"/}
  if [[ $got_offered != "$offered" || $got_line != "$line" ]]; then
    echo "FAIL: tulkan $words<TAB>"
    echo "  expected: [$offered], line [tulkan $line]"
    echo "  got:      [$got_offered], line [tulkan $got_line]"
    failures=$((failures + 1))
  fi
done <<<"$cases" 3<<<"$results"
count=$(wc -l <<<"$cases")
[[ $(wc -l <<<"$results") == "$count" ]] || fail "$count lines typed, $(wc -l <<<"$results") answered"

# Without a manager, or with one that never answers, the completion says nothing on the terminal.
if grep -qF 'tulkan: ' "$work/terminal"; then
  echo "FAIL: a message on the terminal: $(grep -ao 'tulkan: [^[:cntrl:]]*' "$work/terminal")"
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures failures"
  exit 1
fi
echo "all cases passed"
