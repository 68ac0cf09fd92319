#!/usr/bin/env bash
# Fails when a compiler log (the output of R CMD INSTALL, as `make install`
# saves it in .make/build.log) holds a warning from a file of the package:
# a source path relative to src/ (how R's make names them), or one under the
# package's own folder, given as the second argument (default: this tree).
# Warnings from third-party headers (paths elsewhere, e.g. R's site library)
# are counted and named, not failed on: they are silenced where the package
# includes them (src/host/eigen.h), so a count above zero is news too.
# Compiler lines with no file ("cc1plus: warning: ...") come from the flags,
# which are the package's.
#   bash tools/check-build-log.sh LOG [PACKAGE_DIR]
set -uo pipefail
log=${1:?usage: check-build-log.sh LOG [PACKAGE_DIR]}
pkg=${2:-$(cd "$(dirname "$0")/.." && pwd)}
[ -r "$log" ] || { echo "check-build-log: cannot read $log" >&2; exit 2; }

# "file:line:col: warning: ..." or "file:line: warning: ..." or "cc1plus: warning: ..."
warnings=$(grep -E '^[^ :]+(:[0-9]+)*: warning: ' "$log" | sort -u)
own=$(printf '%s\n' "$warnings" | awk -v pkg="$pkg/" 'NF && (substr($0, 1, 1) != "/" || index($0, pkg) == 1)')
other=$(printf '%s\n' "$warnings" | awk -v pkg="$pkg/" 'NF && substr($0, 1, 1) == "/" && index($0, pkg) != 1')
n_own=$(printf '%s' "$own" | grep -c . || true)
n_other=$(printf '%s' "$other" | grep -c . || true)
if [ "$n_other" -gt 0 ]; then
  echo "check-build-log: $n_other distinct warning(s) from third-party headers:"
  printf '%s\n' "$other" | sed -E 's/^([^:]+:[0-9]+).*(\[-W[^]]*\])$/  \1 \2/' | sort | uniq -c | head -n 20
fi
if [ "$n_own" -gt 0 ]; then
  echo "check-build-log: $n_own warning(s) from the package's files:"
  printf '%s\n' "$own" | sed 's/^/  /'
  exit 1
fi
echo "check-build-log: no warning from the package's files ($(grep -cE ' -c [^ ]+\.(cpp|cc|c) -o ' "$log" || true) files compiled)"
