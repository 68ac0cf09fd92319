#!/usr/bin/env bash
# Fails when src/Makevars does not list every source file's object or every
# header, so that make never links objects built against an old header.
set -euo pipefail
cd "$(dirname "$0")/../src"
status=0
for f in $(find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$|.o|'); do
  grep -q "$f" Makevars || { echo "src/Makevars: object $f is not in OBJECTS"; status=1; }
done
for f in $(find . -name '*.h' -o -name '*.inc' | sed 's|^\./||'); do
  grep -q "$f" Makevars || { echo "src/Makevars: header $f is not in HEADERS"; status=1; }
done
exit $status
