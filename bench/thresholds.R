# The cost of the rounding tolerance at positive thresholds: the outcome
# scans on a hierarchy whose three rules all have positive thresholds (the
# tolerant compares) and on the same hierarchy with thresholds 0 (the exact
# compares, unchanged). Run it with the library of each version in turn, on
# the same machine, and compare the CPU seconds per scan:
#   R_LIBS=<old library> Rscript bench/thresholds.R [n]
#   R_LIBS=<new library> Rscript bench/thresholds.R [n]
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args)) args[[1]] else 8000L

set.seed(1)
death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
data <- cbind(round(pmin(death, cens), 1), death <= cens, round(pmin(prog, cens), 1),
              prog <= cens, round(rnorm(n), 1))
rules <- function(thr) list(
  list(type = 2L, col = 0L, col2 = 1L, elig = -1L, na_rule = 0L, sign = 1, thr = thr[1]),
  list(type = 2L, col = 2L, col2 = 3L, elig = -1L, na_rule = 0L, sign = 1, thr = thr[2], ctie = 1L),
  list(type = 1L, col = 4L, col2 = 0L, elig = -1L, na_rule = 0L, sign = 1, thr = thr[3]))
blocks <- 64L
cat(sprintf("korvat %s from %s, n = %d, build %s\n", packageVersion("korvat"),
            dirname(find.package("korvat")), n, kv("cpp_outcome_kernel", "auto")$active))
for (thr in list(c(0.5, 0.2, 0.3), c(0, 0, 0))) {
  h <- rules(thr)
  for (scan in c("cpp_stream_counts", "cpp_outcome_totals")) {
    cpu <- replicate(3, {
      st <- system.time(kv(scan, h, data, blocks, 1L))
      st[["user.self"]] + st[["sys.self"]]
    })
    res <- kv(scan, h, data, blocks, 1L)
    cat(sprintf("%-20s thresholds %-12s cpu s (median of 3) %.3f, ns per pair %.2f, ties %s\n",
                scan, paste(thr, collapse = "/"), stats::median(cpu),
                stats::median(cpu) / (n * (n - 1) / 2) * 1e9,
                format(if (scan == "cpp_stream_counts") res$counts[4] else res$T)))
  }
}
