# Bash completion for tulkan.                                   -*- shell-script -*-
#
# Completes the option letters, the command words, the names registered with the service manager
# that answers now (asked with "tulkan list", which gets half a second), the keywords of call's
# arguments, and after "intent" the keys of the intent record. Installed as
# share/bash-completion/completions/tulkan; without installing, source this file. Bash uses it for
# any command word whose last part is tulkan (build/bin/tulkan too), and the names are asked from
# that very program. A TULKAN_SERVICE_MANAGER assigned on the line before tulkan is not seen (bash
# hands a completion the line from the command word on, and runs it without that assignment): the
# names come from the manager of the exported variable. The zsh completion sees it.

# Adds to COMPREPLY each word that starts with the word being typed. Bash splits that word at "=",
# ":" and the like and replaces only the last piece, so the part before it (kept) is taken off.
_tulkan_offer() {
  local word
  for word in "$@"; do
    [[ $word == "$full"* ]] && COMPREPLY+=("${word#"$kept"}")
  done
  return 0
}

# Prints the registered names, one a line; nothing when no service manager answers in time.
_tulkan_service_names() {
  local line
  local -a run=("$1" list)
  type -P timeout >/dev/null && run=(timeout 0.5 "${run[@]}")
  "${run[@]}" </dev/null 2>/dev/null | {
    IFS= read -r line && [[ $line == "Found "* ]] || return 0
    # "INDEX<tab>NAME: [INTERFACE]"
    while IFS= read -r line; do
      line=${line#*$'\t'}
      printf '%s\n' "${line%: \[*\]}"
    done
  }
}

_tulkan_offer_services() {
  local name quoted
  local -a names
  mapfile -t names < <(_tulkan_service_names "$tool")
  for name in "${names[@]}"; do
    [[ $name == "$full"* ]] || continue
    printf -v quoted '%q' "${name#"$kept"}"
    COMPREPLY+=("$quoted")
  done
  return 0
}

# Completes an argument of call; first is the index of the word after CODE.
_tulkan_call_argument() {
  local j expect=keyword
  for ((j = $1; j < cword; j++)); do
    case $expect:${words[j]} in
      value:*) expect=keyword ;;
      keyword:i32 | keyword:i64 | keyword:f32 | keyword:f64 | keyword:s16 | keyword:fd | keyword:fdnum)
        expect=value ;;
      keyword:null) ;;
      keyword:intent) expect=key ;;
      key:*) ;;                # every word after intent is KEY=VALUE
      *) return 0 ;;           # a word the tool refuses: nothing can follow
    esac
  done
  case $expect in
    keyword) _tulkan_offer i32 i64 f32 f64 s16 null intent fd fdnum ;;
    key)
      [[ $full == *=* ]] && return 0  # a value: anything goes
      _tulkan_offer action= data= type= launchFlags= component= categories=
      ((${#COMPREPLY[@]})) && compopt -o nospace 2>/dev/null
      ;;
  esac
  return 0
}

_tulkan() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  # The words as the tool will see them, split at blanks only; the last is the one being typed.
  local -a words
  if [[ -v COMP_LINE ]]; then
    local line=${COMP_LINE:0:COMP_POINT}
    read -r -a words <<<"$line"
    [[ -z $line || $line == *[[:blank:]] ]] && words+=("")
  else
    words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
  fi
  local cword=$((${#words[@]} - 1))
  local full=${words[cword]} kept=""
  if [[ $full == *"$cur" ]]; then kept=${full%"$cur"}; else full=$cur; fi

  local tool=${words[0]}
  # shellcheck disable=SC2088  # a "~" as typed on the line, which bash has not expanded
  [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}

  # Options come before the command word.
  local i=1
  while ((i < cword)) && [[ ${words[i]} == -?* ]]; do
    i=$((i + 1))
    [[ ${words[i - 1]} == -- ]] && break
  done
  if ((i == cword)); then
    if [[ $full == -* ]]; then _tulkan_offer -h '-?'; else _tulkan_offer list check call wait watch; fi
    return 0
  fi

  local position=$((cword - i))
  case ${words[i]} in
    check | wait | watch) ((position == 1)) && _tulkan_offer_services ;;
    call)
      if ((position == 1)); then
        _tulkan_offer_services
      elif ((position >= 3)); then
        _tulkan_call_argument $((i + 3))
      fi
      ;;
  esac
  return 0
}

complete -F _tulkan tulkan
