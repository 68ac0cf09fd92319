# The native cross scan alone against the whole win_statistics() call, 1 and 2
# threads: processor time per pair of the scan, and what R adds around it.
# Usage: R_LIBS=<library> Rscript bench/bench-cross-native.R
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})
print(kv("cpp_outcome_kernel", "")$active)
mk <- function(n_a, n_b, seed) { set.seed(seed); n <- n_a + n_b
  arm <- rep(c("control", "active"), c(n_a, n_b))
  death <- rexp(n, 0.2); cens <- runif(n, 1, 6)
  data.frame(os = pmin(death, cens), os_ev = as.numeric(death <= cens), score = round(rnorm(n), 1), arm = arm) }
h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.25), gpc_numeric("score", threshold = 0.5))
cpu <- function(f, reps = 5) { t <- system.time(for (i in seq_len(reps)) f()); c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]]) / reps }
for (sz in list(c(30000, 300), c(10000, 10000))) {
  d <- mk(sz[1], sz[2], 2); hd <- korvat:::hierarchy_for_data(h, d)
  n <- nrow(d)
  for (th in 1:2) {
  a <- cpu(function() kv("cpp_cross_levels", hd$rules, hd$data, as.integer(c(sz[1], n)), numeric(), integer(), 32L, th))
  b <- cpu(function() win_statistics(h, d, group = "arm", ref = "control", threads = th))
  cat(sprintf("%s threads %d: native %.3f wall %.3f cpu (%.2f ns/pair cpu); win_statistics %.3f wall %.3f cpu\n",
    paste(sz, collapse = " x "), th, a[1], a[2], a[2] / prod(sz) * 1e9, b[1], b[2]))
  }
}
