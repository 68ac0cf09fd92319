#!/usr/bin/env bash
# Fails when src/Makevars does not list every source file's object, or when
# its generated header dependencies are not those of the sources' includes
# (tools/gen-deps.R), so that make never links objects built against an old
# header.
set -euo pipefail
cd "$(dirname "$0")/../src"
status=0
for f in $(find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$|.o|'); do
  grep -q "$f" Makevars || { echo "src/Makevars: object $f is not in OBJECTS"; status=1; }
done
"${RSCRIPT:-Rscript}" ../tools/gen-deps.R --check || status=1
exit $status
