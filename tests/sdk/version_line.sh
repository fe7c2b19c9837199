#!/usr/bin/env bash
# Runs COMMAND... (a tool's --version) and checks that it succeeds and that
# its first line is "NAME VERSION", with the copyright line after it.
# usage: version_line.sh NAME VERSION COMMAND...
set -uo pipefail
name=$1 version=$2
shift 2
out=$("$@") || { echo "version line: $* failed with status $?"; exit 1; }
out=${out//$'\r'/}
first=${out%%$'\n'*}
rest=${out#*$'\n'}
second=${rest%%$'\n'*}
[ "$first" = "$name $version" ] || { echo "version line: '$first', want '$name $version'"; exit 1; }
case $second in
  "Copyright (C) "[0-9]*" The plinkard developers") ;;
  *) echo "version line: no copyright line after it: '$second'"; exit 1 ;;
esac
echo "version line: $first"
