#!/usr/bin/env bash
# Installs what building, testing and documenting korvat needs, skipping what is
# already there. Debian's prebuilt r-cran-* packages are preferred; CRAN is the
# fallback for anything Debian does not carry.
set -euo pipefail

r_pkgs="Rcpp RcppEigen generics testthat withr roxygen2 knitr rmarkdown survival MASS bit64 ggplot2 future globals"
deb_pkgs="r-cran-rcpp r-cran-rcppeigen r-cran-generics r-cran-testthat r-cran-withr r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown r-cran-survival r-cran-mass r-cran-bit64 r-cran-ggplot2 r-cran-future r-cran-globals pandoc"

missing_r() {
  Rscript --vanilla -e "p <- strsplit('$r_pkgs', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])"
}

# the vignette is rendered by pandoc, which only Debian (not CRAN) provides
have_pandoc() { command -v pandoc >/dev/null 2>&1; }

todo=$(missing_r)
if [ -z "$todo" ] && have_pandoc; then
  echo "install-deps: all dependencies present"
  exit 0
fi
echo "install-deps: missing R packages: ${todo:-none}; pandoc: $(have_pandoc && echo present || echo missing)"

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
have_pandoc || echo "install-deps: pandoc is missing: the vignette cannot be built (install Debian's pandoc)" >&2
echo "install-deps: done"
