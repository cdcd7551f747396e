#!/usr/bin/env bash
# The command lines of tulkand, tulkan-echo and tulkan-settings as users meet them: --help prints
# the usage text on standard output and starts nothing, --version prints the name and the
# project's version (the one the manual pages carry too), an option without its value is named, a
# word refused is named in the program's words even before --help, and every option of the usage
# text is described in the manual page.
# Usage: program_options_test.sh BIN_DIR DOCS_DIR VERSION
set -euo pipefail
bin=$1 docs=$2 version=$3

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"
# tulkan-echo and tulkan-settings must not need a service manager for these; none answers here.
export TULKAN_SERVICE_MANAGER=$work/none.sock

# run PROGRAM WORD...: runs the program, giving up after 10 seconds (a daemon that serves instead
# of answering), and sets $status, $out, $err and $said (the first line of $err).
run() {
  status=0
  timeout 10 "$bin/$1" "${@:2}" >"$work/out" 2>"$work/err" || status=$?
  out=$(<"$work/out") err=$(<"$work/err")
  said=${err%%$'\n'*}
}

failures=0
# failed WHAT: reports a run that did not answer as expected.
failed() {
  echo "FAIL: $1"
  echo "  status $status, standard output: [$out], standard error: [$err]"
  failures=$((failures + 1))
}

# check PROGRAM PAGE WORD...: the checks for one program; the words come before --help, to show that
# they do not stop it.
check() {
  local program=$1 page=$docs/$2 option value tags
  run "$program" "${@:3}" --help
  [[ $status == 0 && -z $err && $out == "usage: $program "* ]] || failed "$program --help"
  local usage=$out
  [[ ! -e $work/help.sock ]] || { echo "FAIL: $program --help listened"; failures=$((failures + 1)); }

  run "$program" --version --bogus
  [[ $status == 0 && -z $err && $out == "$program $version" ]] || failed "$program --version"
  grep -q "^\.TH .* \"tulkan $version\" " "$page" ||
    { echo "FAIL: $page does not carry version $version"; failures=$((failures + 1)); }

  run "$program" --bogus
  [[ $status == 1 && -z $out && $err == *"--bogus"* ]] || failed "$program --bogus"
  # A word refused before --help still counts, and so does a word that only begins like an option.
  for option in --bogus -h --help=yes; do
    run "$program" "$option" --help
    [[ $status == 1 && -z $out && $said == "$program: unknown option $option" ]] ||
      failed "$program $option --help"
  done

  # Each option of the usage text: the tag of a paragraph in the page (".TP" then ".B --help" or
  # ".BI --log file") and, when it takes a value, named when the value is missing.
  tags=$(grep -A1 '^\.TP$' "$page")
  while read -r option value; do
    grep -qE "^\.BI? ${option//-/\\\\-}( |$)" <<<"$tags" ||
      { echo "FAIL: $page does not describe $option"; failures=$((failures + 1)); }
    [[ $value =~ ^[A-Z]+$ ]] || continue
    run "$program" "$option"
    [[ $status == 1 && -z $out && $said == "$program: no value given for $option" ]] ||
      failed "$program $option"
  done < <(grep -oE -- '--[a-z-]+( [A-Z]+)?' <<<"$usage" | sort -u)
}

check tulkand tulkand.8 --socket "$work/help.sock"
check tulkan-echo tulkan-echo.1 --daemonize
check tulkan-settings tulkan-settings.1 --daemonize

((failures == 0)) || { echo "$failures failures"; exit 1; }
echo "the three programs answer --help, --version and missing values as documented"
