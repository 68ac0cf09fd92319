#!/usr/bin/env bash
# Fails when src/routines/registry.cpp is not what tools/gen-registry.R writes from
# the declarations in src/routines/call_frame.h (a routine declared but not
# registered, a changed parameter list, a hand edit of the generated file).
set -euo pipefail
cd "$(dirname "$0")/.."
"${RSCRIPT:-Rscript}" tools/gen-registry.R --check
