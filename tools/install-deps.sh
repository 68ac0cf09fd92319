#!/usr/bin/env bash
# Installs what building, testing and documenting korvat needs, skipping what is
# already there. Debian's prebuilt r-cran-* packages are preferred; CRAN is the
# fallback for anything Debian does not carry.
set -euo pipefail

r_pkgs="Rcpp RcppEigen testthat roxygen2"
deb_pkgs="r-cran-rcpp r-cran-rcppeigen r-cran-testthat r-cran-roxygen2"

missing_r() {
  Rscript --vanilla -e "p <- strsplit('$r_pkgs', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])"
}

todo=$(missing_r)
if [ -z "$todo" ]; then
  echo "install-deps: all R dependencies present"
  exit 0
fi
echo "install-deps: missing R packages: $todo"

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = "0" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends $deb_pkgs || true
fi

todo=$(missing_r)
if [ -n "$todo" ]; then
  echo "install-deps: installing from CRAN: $todo"
  Rscript --vanilla -e "install.packages(strsplit('$todo', ' ')[[1]], repos = 'https://cloud.r-project.org')"
fi

todo=$(missing_r)
if [ -n "$todo" ]; then
  echo "install-deps: could not install: $todo" >&2
  exit 1
fi
echo "install-deps: done"
