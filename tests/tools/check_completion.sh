#!/usr/bin/env bash
# The bash completion of plinkard, driven as bash drives it (COMP_WORDS,
# COMP_CWORD, then the function), against the program's own help.
# usage: check_completion.sh COMPLETION_SCRIPT PLINKARD
set -u
script=$1 prog=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && mkdir sub && : >info.txt
source "$script"

# expect "WORDS..." CONTAINS [LACKS]: completing the last word of WORDS
# offers CONTAINS (and not LACKS).
expect() {
  local words=$1 contains=$2 lacks=${3:-}
  read -r -a COMP_WORDS <<<"$words"
  [[ $words == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$prog
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _plinkard
  local offered=" ${COMPREPLY[*]} "
  if [[ $offered != *" $contains "* ]] || { [ -n "$lacks" ] && [[ $offered == *" $lacks "* ]]; }; then
    echo "FAIL: '$words' offered:$offered (want $contains${lacks:+, not $lacks})"
    failures=$((failures + 1))
  fi
}

expect "plinkard re" recv send
expect "plinkard recv-" recv-sftp recv
expect "plinkard " hangup
expect "plinkard send --" --server --gzip
expect "plinkard unpack --" --gzip --server
expect "plinkard send --tl" --tls
expect "plinkard --log x.log recv --" --server --gzip
expect "plinkard --log x.log pack i" info.txt
expect "plinkard send --ini " info.txt
expect "plinkard recv-unpack --dir " sub info.txt
expect "plinkard -" --version
expect "plinkard -q send --ver" --verbose

echo "$failures failures"
[ "$failures" -eq 0 ]
