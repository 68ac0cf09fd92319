#!/usr/bin/env bash
# Builds korvat with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library and runs the test suite and a bounded fuzz campaign under
# them. Any sanitizer report fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."

# SANITIZE_WORK keeps the instrumented build in a folder of one's choice, and
# SANITIZE_REUSE=1 runs again on the build already there (the C++ sources
# unchanged); SANITIZE_TESTS=0 runs the fuzz campaign only.
work=${SANITIZE_WORK:-$(mktemp -d /tmp/korvat-sanitize.XXXXXX)}
lib="$work/lib"
mkdir -p "$lib"
cat > "$work/Makevars" <<'MK'
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
CXX11FLAGS = $(CXXFLAGS)
CXX14FLAGS = $(CXXFLAGS)
CXX17FLAGS = $(CXXFLAGS)
LDFLAGS = -fsanitize=address,undefined
MK

# Build from a copy, so instrumented objects never mix with the normal build's.
if [ "${SANITIZE_REUSE:-0}" = 1 ] && [ -f "$lib/korvat/libs/korvat.so" ]; then
  echo "sanitize: reusing the instrumented build in $lib"
else
mkdir -p "$work/src-copy"
tar --exclude='*.o' --exclude='*.so' --exclude='./.git' --exclude='./build' -cf - . | tar -xf - -C "$work/src-copy"
echo "sanitize: building with -fsanitize=address,undefined"
if ! MAKEFLAGS=-j${JOBS:-2} R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch \
    --no-test-load -l "$lib" "$work/src-copy" > "$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log"
  echo "sanitize: build failed"
  exit 1
fi
fi

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
# R itself is not instrumented: preload the runtimes, ignore R's own leaks.
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_odr_violation=0:log_path=$work/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/ubsan"
export R_LIBS="$lib"
export KORVAT_SANITIZER=1  # the test suite's own fuzz run passes --sanitizer

status=0
suite_failed=0
if [ "${SANITIZE_TESTS:-1}" = 1 ]; then
  echo "sanitize: test suite"
  Rscript tools/run-tests.R 2>&1 | tee "$work/tests.log" | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { status=1; suite_failed=1; }
fi
echo "sanitize: bounded fuzz"
Rscript inst/fuzz/fuzz.R --calls "${FUZZ_CALLS:-3000}" --lib "$lib" --sanitizer 2>&1 | tail -n 45
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

reports=$(ls "$work"/asan.* "$work"/ubsan.* 2>/dev/null || true)
if ! ldd "$lib/korvat/libs/korvat.so" | grep -q libasan; then
  echo "sanitize: the package was not built with the sanitizers"
  status=1
fi
if [ -n "$reports" ]; then
  echo "sanitize: sanitizer reports:"
  for f in $reports; do echo "== $f"; head -n 60 "$f"; done
  status=1
fi
# last, so that a log cut to its tail still shows which tests failed
if [ "$suite_failed" -eq 1 ]; then
  echo "sanitize: the test suite failed:"
  grep -E -A 12 '^(Failure|Error) \(' "$work/tests.log" | head -n 80
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize: no sanitizer report"
  [ -n "${SANITIZE_WORK:-}" ] || rm -rf "$work"
fi
exit "$status"
