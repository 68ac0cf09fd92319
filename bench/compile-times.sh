#!/usr/bin/env bash
# Times a from-scratch `R CMD INSTALL` of the package and each compiler call in
# it (processor and wall seconds per object file, slowest first). ccache is
# disabled and the user's ~/.R/Makevars is not read, so every figure is a real
# compile. Usage: bash bench/compile-times.sh [source dir] (default: this tree)
#   JOBS=2 (make's parallel jobs), INSTALL_ARGS (extra R CMD INSTALL flags),
#   LIB=folder (install there and keep it; by default a temporary library)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${1:-$here/..}" && pwd)
work=$(mktemp -d /tmp/korvat-compile.XXXXXX)
trap 'rm -rf "$work"' EXIT
lib=${LIB:-$work/lib}
mkdir -p "$work/pkg" "$lib"
(cd "$src" && tar --exclude='*.o' --exclude='*.so' --exclude='./.git' -cf - DESCRIPTION NAMESPACE R src inst data man LICENSE) |
  tar -xf - -C "$work/pkg"
wrap="$here/timed-cxx.sh"
cat > "$work/Makevars" <<MK
CXX = $wrap g++ -std=gnu++14
CXX11 = $wrap g++
CXX14 = $wrap g++
CXX17 = $wrap g++
MK
export COMPILE_TIMES_LOG="$work/times.log"
: > "$COMPILE_TIMES_LOG"
export CCACHE_DISABLE=1 R_MAKEVARS_USER="$work/Makevars"
/usr/bin/time -o "$work/total" -f "%e %U %S" env MAKEFLAGS=-j${JOBS:-2} \
  R CMD INSTALL --no-multiarch --no-test-load ${INSTALL_ARGS:-} -l "$lib" "$work/pkg" > "$work/install.log" 2>&1 ||
  { grep -A4 'error:' "$work/install.log" | head -n 40; tail -n 5 "$work/install.log"; exit 1; }
echo "per compiler call (seconds; user + sys = processor time):"
awk '{ sub(".*/pkg/src/", "", $1); printf "%-36s %7.2f %7.2f %7.2f %7.2f\n", $1, $2, $3, $2 + $3, $4 }' "$COMPILE_TIMES_LOG" |
  sort -k5,5 -rn | { printf "%-36s %7s %7s %7s %7s\n" object user sys cpu wall; cat; }
awk '{ u += $2; s += $3 } END { printf "compiler calls: %d, processor %.1f s (user %.1f + sys %.1f)\n", NR, u + s, u, s }' "$COMPILE_TIMES_LOG"
read -r e u s < "$work/total"
printf "R CMD INSTALL: wall %.1f s, processor %.1f s (user %.1f + sys %.1f), JOBS=%s\n" "$e" "$(awk -v u="$u" -v s="$s" "BEGIN { print u + s }")" "$u" "$s" "${JOBS:-2}"
echo "installed size: $(du -sh "$lib/korvat" | cut -f1) (libs: $(du -sh "$lib/korvat/libs" | cut -f1))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
