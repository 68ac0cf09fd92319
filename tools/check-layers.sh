#!/usr/bin/env bash
# Fails when a folder of src/ includes a folder above it: dependencies run one
# way, from the routines' subsystems down to the boundary helpers.
#   host < pairs < terms < compare < model < variance < scan < engine < counting
# (a folder may include only folders to its left).
set -euo pipefail
cd "$(dirname "$0")/../src"
order=(host pairs terms compare model variance scan engine counting)
rank() { local i; for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }
status=0
for dir in "${order[@]}"; do
  mine=$(rank "$dir")
  for f in "$dir"/*.h "$dir"/*.cpp "$dir"/*.inc; do
    [ -e "$f" ] || continue
    for used in $(grep -o '#include "\.\./[a-z_]*/' "$f" | sed 's|#include "\.\./||; s|/$||' | sort -u); do
      theirs=$(rank "$used")
      if [ "$theirs" -lt 0 ] || [ "$theirs" -ge "$mine" ]; then
        echo "src/$f includes $used/, which is not below $dir/"
        status=1
      fi
    done
  done
done
for d in */; do
  # a folder of sources (not one left with build objects only)
  ls "$d"*.h "$d"*.cpp "$d"*.inc >/dev/null 2>&1 || continue
  [ "$(rank "${d%/}")" -ge 0 ] || { echo "src/$d is not in the layer order of tools/check-layers.sh"; status=1; }
done
exit $status
