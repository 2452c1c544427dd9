#!/bin/sh
# Runs one program of the Windows build under Wine for CTest, its output passed on
# as it comes through a file of its own. Wine never ends a process killed before it
# had fully started: it waits forever, holding the standard error it inherited. Were
# that CTest's pipe, CTest would wait on it until the test's time ran out, though the
# test itself had ended; a file held open harms nobody.
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
/usr/lib/wine/wine64 "$@" >"$out" 2>&1 &
pid=$!
tail -n +1 -f --pid="$pid" "$out"
wait "$pid"
