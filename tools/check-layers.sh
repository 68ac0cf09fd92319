#!/usr/bin/env bash
# Fails when the layers of src/ are crossed:
# - a folder includes a folder above it: dependencies run one way,
#     third_party < schema < errors < driver < terms < rules < km < kernels < sums < reference < fit
#     < counting < routines
#   (a folder may include only folders to its left);
# - a folder below routines/ names R: an Rcpp or R header, or a call or type of
#   Rcpp or of R's API (Rcpp::, SEXP, Rf_*, R_*, NA_INTEGER, Rprintf, ...) in
#   its code (comments aside). Only the routines R calls, in routines/, take R
#   objects; everything below them is plain C++ and Eigen.
set -euo pipefail
cd "$(dirname "$0")/../src"
order=(third_party schema errors driver terms rules km kernels sums reference fit counting routines)
top=routines
rank() { local i; for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }
# what names R in code: headers, then calls, types and values of Rcpp and R's C API
r_headers='#[[:space:]]*include[[:space:]]*<(Rcpp|RcppEigen|R\.h|Rinternals\.h|Rmath\.h|Rdefines\.h|R_ext/)'
r_names='(\bRcpp[A-Za-z]*(::)?|\bSEXP\b|\bRf_[A-Za-z]+|\bR_[A-Za-z][A-Za-z_]*|\bNA_(INTEGER|REAL|LOGICAL|STRING)\b|\bR(E)?printf\b|\bPROTECT\(|\bUNPROTECT\(|\b(REAL|INTEGER|LOGICAL|RAW|VECTOR_ELT|STRING_ELT|SET_VECTOR_ELT|CHAR|TYPEOF|LENGTH|XLENGTH)\(|\ballocVector\b|\bmkChar\b|\bRcout\b|\bRcerr\b|\bBEGIN_RCPP\b|\bEND_RCPP\b)'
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
    [ "$dir" = "$top" ] && continue
    # code only: line comments and the text of string literals dropped
    hits=$(sed -e 's|//.*$||' -e 's|"[^"]*"|""|g' "$f" | grep -nE "$r_headers|$r_names" || true)
    if [ -n "$hits" ]; then
      echo "src/$f names R below $top/ (the core is plain C++ and Eigen):"
      echo "$hits" | sed 's/^/  line /'
      status=1
    fi
  done
done
for d in */; do
  # a folder of sources (not one left with build objects only)
  ls "$d"*.h "$d"*.cpp "$d"*.inc >/dev/null 2>&1 || continue
  [ "$(rank "${d%/}")" -ge 0 ] || { echo "src/$d is not in the layer order of tools/check-layers.sh"; status=1; }
done
# R CMD check wants a source file in src/ itself: the compile-time checks of
# the platform (R's headers only, no routine) stay there.
for f in *.h *.cpp; do
  [ "$f" = "platform_checks.cpp" ] && continue
  [ -e "$f" ] && { echo "src/$f lies outside the layers: move it into its folder"; status=1; }
done
exit $status
