#!/usr/bin/env bash
# Installs Debian's valgrind for `make valgrind` (not a dependency of anything
# else, so tools/install-deps.sh leaves it out).
set -euo pipefail
if command -v valgrind >/dev/null 2>&1; then
  echo "install-valgrind: $(valgrind --version) present"
  exit 0
fi
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = "0" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends valgrind
else
  echo "install-valgrind: valgrind is missing; install it with your system's package manager" >&2
  exit 1
fi
echo "install-valgrind: $(valgrind --version) installed"
