# The fused sums of the outcome pass, each timed on its own: level counts,
# per-subject totals, cross sums and the two-group levels, with Gehan and
# with Kaplan-Meier scoring, on one cohort by visiting its pairs. Run it once
# per build (R_LIBS naming the build's library) and compare; prints one row
# per sum: the median over `reps` calls of wall and processor seconds.
#
# Usage: Rscript bench/kernels.R [n_gehan] [n_km] [reps] [threads]
args <- commandArgs(trailingOnly = TRUE)
num <- function(i, default) if (length(args) >= i) as.numeric(args[[i]]) else default
n_gehan <- num(1, 20000)
n_km <- num(2, 6000)
reps <- num(3, 7)
threads <- as.integer(num(4, 2))
suppressPackageStartupMessages(library(korvat))
ns <- asNamespace("korvat")
cohort <- function(n) {
  set.seed(11)
  data.frame(os = round(rexp(n, 0.1), 1), os_ev = rbinom(n, 1, 0.7),
             pfs = round(rexp(n, 0.2), 1), pfs_ev = rbinom(n, 1, 0.6),
             qol = round(rnorm(n), 1), arm = rep(1:2, length.out = n))
}
gehan <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 1), gpc_tte("pfs", "pfs_ev"),
                       gpc_numeric("qol", threshold = 0.5))
km <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 1, scoring = "km"),
                    gpc_numeric("qol", threshold = 0.5))
blocks <- 32L
sums <- function(hd, code) list(
  counts = function() ns$scan_counts(hd, blocks, threads),
  totals = function() ns$outcome_totals(hd, blocks, threads),
  cross = function() ns$scan_cross(hd, code, blocks, threads),
  levels = function() ns$scan_cross_levels(hd, code, blocks = blocks, threads = threads))
time_it <- function(f) {
  f()
  t <- vapply(seq_len(reps), function(i) {
    p0 <- proc.time()
    f()
    p <- proc.time() - p0
    c(p[["elapsed"]], p[["user.self"]] + p[["sys.self"]])
  }, numeric(2))
  apply(t, 1, stats::median)
}
for (scoring in c("gehan", "km")) {
  n <- if (scoring == "gehan") n_gehan else n_km
  d <- cohort(n)
  hd <- ns$hierarchy_for_data(if (scoring == "gehan") gehan else km, d)
  code <- ifelse(d$arm == 1L, 2L, 1L)
  for (s in names(f <- sums(hd, code))) {
    r <- time_it(f[[s]])
    cat(sprintf("%-6s %-7s n=%-6d wall %.3f s  cpu %.3f s\n", scoring, s, n, r[1], r[2]))
  }
}
