#!/bin/sh
# A stand-in for programs such as ip, resolvectl and systemctl in tests.
# FakePrograms (fake_programs.h) links it into a directory on PATH under each
# program's name.
#
# Every call appends one line to $FAKE_PROGRAMS_DIR/transcript: the program
# name and its arguments separated by blanks, with an argument that is empty
# or holds white space shown in single quotes, so argument boundaries stay
# visible. The answer comes from the first line of $FAKE_PROGRAMS_DIR/rules
#
#   pattern|status|stdout|stderr|times
#
# whose pattern (a shell glob) matches the transcript line: stdout and stderr
# are printed with printf %b (so \n is a newline) and status is the exit
# status. A rule with a times field answers that many calls and is then
# passed over. With no matching rule the call prints nothing and succeeds.
# Only shell builtins are used, so PATH may hold nothing but the fakes.

dir=${FAKE_PROGRAMS_DIR:?FAKE_PROGRAMS_DIR is not set}
line=${0##*/}
for arg in "$@"; do
  case $arg in
    '' | *[[:space:]]*) arg="'$arg'" ;;
  esac
  line="$line $arg"
done
printf '%s\n' "$line" >>"$dir/transcript"

[ -f "$dir/rules" ] || exit 0
n=0
while IFS='|' read -r pattern status out err times; do
  n=$((n + 1))
  # The pattern is deliberately unquoted: it is a glob.
  # shellcheck disable=SC2254
  case $line in
    $pattern) ;;
    *) continue ;;
  esac
  if [ -n "$times" ]; then
    used=0
    if [ -f "$dir/used.$n" ]; then
      read -r used <"$dir/used.$n"
    fi
    if [ "$used" -ge "$times" ]; then
      continue
    fi
    printf '%s\n' $((used + 1)) >"$dir/used.$n"
  fi
  printf '%b' "$out"
  printf '%b' "$err" >&2
  exit "$status"
done <"$dir/rules"
exit 0
