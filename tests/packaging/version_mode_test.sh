#!/usr/bin/env bash
# The program's own version judge, which make-package and install.sh ask: semantic-version
# precedence compared as ASCII whatever the locale, build metadata taking no part, and one line for
# a text that is no semantic version.
#   version_mode_test.sh PROGRAM
set -uo pipefail
program="$1"
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

# a, b, how a stands to b
while read -r a b expected; do
  for locale in C C.UTF-8; do
    answer="$(LC_ALL=$locale "$program" --compare-versions "$a" "$b" 2>&1)"
    [ "$answer" = "$expected" ] || fault "$a against $b under $locale: \"$answer\", not $expected"
  done
done <<'TABLE'
1.2.3 1.2.4 older
1.2.10 1.2.9 newer
2.0.0 10.0.0 older
1.2.3 1.2.3 same
1.2.3+build.1 1.2.3+build.2 same
1.2.3+build.1 1.2.3 same
1.2.3-alpha 1.2.3 older
1.2.3 1.2.3-rc.1 newer
1.2.3-alpha 1.2.3-Beta newer
1.2.3-Beta 1.2.3-alpha older
1.2.3-alpha 1.2.3-alpha.1 older
1.2.3-2 1.2.3-10 older
1.2.3-10 1.2.3-a older
1.2.3-0a 1.2.3-1 newer
TABLE

for bad in 1.3 1.02.0 1.2.1.5 01.2.3 1.2.3-01 1.2.3- 1.2.3-a..b 1.2.3+ 1.2 '' 'v1.2.3' '1.2.3 ' '١.2.3'; do
  status=0
  err="$("$program" --compare-versions "$bad" 1.2.3 2>&1 >/dev/null)" || status=$?
  [ "$status" -eq 1 ] && [ "$err" = "$bad is no semantic version (major.minor.patch, no leading zeros)" ] \
    || fault "\"$bad\": status $status, \"$err\""
  status=0
  "$program" --compare-versions 1.2.3 "$bad" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 1 ] || fault "\"$bad\" as the second version: status $status"
done

status=0
"$program" --compare-versions 1.2.3 >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fault "one version only: status $status, not the usage's 2"

[ "$faults" -eq 0 ] || { echo "$faults faults"; exit 1; }
echo "version judge: every case as expected"
