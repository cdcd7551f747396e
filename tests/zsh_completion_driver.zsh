# Types lines into an interactive zsh on a pseudo-terminal and presses TAB, as a user would, with
# the completion folder on $fpath and compinit run. For each line read from standard input it
# prints, on standard output, one line: what the tulkan completion offered (the matches that zsh
# kept for the word being typed, quoted as zsh would insert them, separated by spaces), "|", and
# the command line after the TAB. A line that starts with "!" is instead run as a command in that
# shell, and "ran" printed. Everything the terminal showed is appended to TERMINAL_LOG.
# Usage: zsh -f zsh_completion_driver.zsh COMPLETION_DIR TOOL TERMINAL_LOG
emulate -L zsh
zmodload zsh/zpty || exit 77
dir=$1 tool=$2 log=$3
record=$(mktemp) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -f $record' EXIT

zpty shell zsh -f -i || exit 1
# shell TEXT...: types the words as one line, without pressing Enter.
shell() { zpty -w -n shell "$*"; }

# The completion's calls to compadd are recorded: with -O, compadd puts the matches it would add
# into an array instead. Ctrl-X r then records the command line and runs a command whose output,
# ENDn, tells that all typed so far was handled (the line shows E''NDn, which does not match).
shell "stty columns 500 rows 100; PS1='> '; unsetopt zle_bracketed_paste; LISTMAX=10000;" \
  "bindkey -e;" \
  "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D;" \
  "compadd() { if [[ \$funcstack[2] == _tulkan* ]]; then local -a got;" \
  "builtin compadd -O got \"\$@\"; ((\$#got)) &&" \
  "print -rn -- \"\${(j: :)\${(@q)got}} \" >>${(q)record}; fi;" \
  "builtin compadd \"\$@\"; };" \
  "report() { print -r -- \$'\\n'\"\$BUFFER\" >>${(q)record}; BUFFER=\"print E''ND\$((++n))\";" \
  "zle accept-line; }; zle -N report; bindkey '^Xr' report; n=0"$'\n'
typeset -i n=0
# wait_for_end: waits for the output ENDn of the next report, the terminal's output going to the log.
wait_for_end() {
  local seen
  n+=1
  zpty -r shell seen "*END$n"$'\r'"*" || exit 1
  print -rn -- "$seen" >>$log
}
shell $'\x18r'
wait_for_end
: >$record

while IFS= read -r line; do
  if [[ $line == '!'* ]]; then
    shell "${line#!}"$'\n\x18r'
    wait_for_end
    : >$record
    print ran
    continue
  fi
  # A first word that assigns a variable is typed before the tool.
  if [[ $line =~ '^[A-Z_]+=' ]]; then
    shell "${line%% *} ${(q)tool} ${line#* }"$'\t\x18r'
  else
    shell "${(q)tool} $line"$'\t\x18r'
  fi
  wait_for_end
  # The record holds a line of matches, each followed by a space, then the command line.
  recorded=("${(@f)$(<$record)}")
  print -r -- "${recorded[1]% }|${recorded[2]}"
  : >$record
done
