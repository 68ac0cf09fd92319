#!/usr/bin/env bash
# Installs what `make site` and `make site-check` need beyond tools/install-deps.sh:
# Debian's pkgdown, and headless Chromium with its WebDriver for the check.
# Nothing else needs them, so the main dependency script leaves them out.
set -euo pipefail

have_pkgdown() { Rscript --vanilla -e 'quit(status = !requireNamespace("pkgdown", quietly = TRUE))' >/dev/null 2>&1; }
have_browser() { command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1; }

if have_pkgdown && have_browser; then
  echo "install-site-deps: pkgdown, chromium and chromedriver present"
  exit 0
fi
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = "0" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends r-cran-pkgdown chromium chromium-driver
fi
if ! have_pkgdown; then
  echo "install-site-deps: pkgdown is missing; install Debian's r-cran-pkgdown (or pkgdown from CRAN)" >&2
  exit 1
fi
if ! have_browser; then
  echo "install-site-deps: chromium or chromedriver is missing; install Debian's chromium and chromium-driver" >&2
  exit 1
fi
echo "install-site-deps: done"
