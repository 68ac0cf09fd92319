#!/usr/bin/env bash
# Compiler wrapper for bench/compile-times.sh: runs the compiler command given
# as the arguments and appends "object user_s sys_s wall_s" to
# $COMPILE_TIMES_LOG (GNU time, Debian's package `time`).
obj=link
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && obj=$a
  prev=$a
done
exec /usr/bin/time -a -o "$COMPILE_TIMES_LOG" -f "$obj %U %S %e" "$@"
