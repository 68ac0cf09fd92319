#!/usr/bin/env bash
# Runs the test files that exercise the native routines under valgrind
# memcheck (`R -d valgrind`) against the installed package, and fails on any
# memcheck error or definite leak whose stack passes through korvat.so.
# Usage: bash tools/valgrind.sh [test files...]   (default: the list below)
set -uo pipefail
cd "$(dirname "$0")/.."

# The files that reach every native routine; the fuzz tests start child
# processes (not traced) and the R-level API tests add little native coverage
# for their cost under valgrind.
tests=("$@")
if [ ${#tests[@]} -eq 0 ]; then
  tests=(tests/testthat/test-pairs.R tests/testthat/test-compare.R tests/testthat/test-row-blocks.R
         tests/testthat/test-all-pairs.R tests/testthat/test-cross-calib.R tests/testthat/test-model.R
         tests/testthat/test-registry.R)
fi

work=$(mktemp -d /tmp/korvat-valgrind.XXXXXX)
supp=(--suppressions="$PWD/tools/valgrind.supp")
# R's own suppressions, where the R installation ships them
for f in "$(R RHOME)/etc/valgrind.supp" "$(R RHOME)/share/valgrind/R.supp" /usr/share/R/valgrind.supp; do
  [ -f "$f" ] && supp+=(--suppressions="$f")
done

cat > "$work/run.R" <<RS
suppressPackageStartupMessages({ library(testthat); library(korvat) })
files <- strsplit("${tests[*]}", " ")[[1]]
res <- lapply(files, function(f) as.data.frame(test_file(f, reporter = "summary", package = "korvat", load_package = "installed")))
df <- do.call(rbind, res)
cat(sprintf("\nvalgrind tests: %d passed, %d failed\n", sum(df\$passed), sum(df\$failed) + sum(df\$error)))
RS

echo "valgrind: ${#tests[@]} test files under memcheck (slow)"
# two threads, so the parallel regions run on worker threads under memcheck too
OMP_NUM_THREADS=${OMP_NUM_THREADS:-2} R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --num-callers=30 --track-origins=yes ${supp[*]} --log-file=$work/vg.%p.log" \
  --vanilla -f "$work/run.R" > "$work/r.out" 2>&1
rstatus=$?
grep -E "valgrind tests:|Error|Failure" "$work/r.out" | head -20

status=0
[ $rstatus -eq 0 ] || { echo "valgrind: R exited with status $rstatus"; tail -20 "$work/r.out"; status=1; }
# Split each log into error records and count those that involve korvat.so.
python3 - "$work" <<'PY' || status=1
import glob, re, sys
work = sys.argv[1]
total_err = ours = 0
definitely = 0
for path in glob.glob(work + "/vg.*.log"):
    text = open(path, errors="replace").read()
    m = re.findall(r"ERROR SUMMARY: ([0-9,]+) errors", text)
    if m: total_err += int(m[-1].replace(",", ""))
    m = re.findall(r"definitely lost: ([0-9,]+) bytes", text)
    if m: definitely += int(m[-1].replace(",", ""))
    # records are separated by blank "==pid== " lines
    records = re.split(r"\n==\d+== \n", text)
    for r in records:
        if "korvat.so" in r and ("Invalid" in r or "uninitialised" in r or "definitely lost" in r
                                 or "Mismatched" in r or "overlap" in r):
            ours += 1
            print("valgrind: error in korvat's code:\n" + r[:3000])
print(f"valgrind: {total_err} memcheck errors in all, {ours} involving korvat.so; "
      f"definitely lost {definitely} bytes in all")
sys.exit(1 if ours else 0)
PY
if [ $status -eq 0 ]; then
  echo "valgrind: no memcheck error in korvat's code (logs in $work)"
else
  echo "valgrind: FAILED (logs in $work)"
fi
exit $status
