# The outcome pass, old against new on the same data in one run: each scan
# that decides pair outcomes, timed with the rule walk ("walk", the pair-by-
# pair hierarchy walk the scans used before) and with every vector build this
# processor runs, for 1 and 2 threads. Reports wall time, nanoseconds per pair
# per thread (wall x threads / pairs), CPU time per pair (user + system / pairs:
# less sensitive to other load on a shared machine) and the build chosen at
# run time. Usage: Rscript bench/outcome-pass.R [n]   (default 10000)
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})

args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args)) args[[1]] else 10000L

# The cohort and 3-level hierarchy of bench.R.
set.seed(1)
death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
data <- cbind(pmin(death, cens), death <= cens, pmin(prog, cens), prog <= cens,
              round(rnorm(n), 1))
hier <- list(
  list(type = 2L, col = 0L, col2 = 1L, elig = -1L, na_rule = 0L, sign = 1, thr = 0.25),
  list(type = 2L, col = 2L, col2 = 3L, elig = -1L, na_rule = 0L, sign = 1, thr = 0),
  list(type = 1L, col = 4L, col2 = 0L, elig = -1L, na_rule = 0L, sign = 1, thr = 0.5))
group <- rep(1:2, length.out = n)
pairs <- n * (n - 1) / 2
blocks <- 64L

choice <- kv("cpp_outcome_kernel", "auto")
cat(sprintf("n = %d (%.3g pairs), %d blocks; builds available: %s; chosen at run time: %s\n",
            n, pairs, blocks, paste(choice$available, collapse = ", "), choice$active))

scans <- list(
  counts = function(th) kv("cpp_stream_counts", hier, data, blocks, th),
  compact_build = function(th) kv("cpp_compact_build", hier, data, blocks, th),
  totals = function(th) kv("cpp_outcome_totals", hier, data, blocks, th),
  cross = function(th) kv("cpp_stream_cross", hier, data, group, blocks, th))

rows <- list()
results <- list()
for (build in choice$available) {
  kv("cpp_outcome_kernel", build)
  for (scan in names(scans)) for (th in 1:2) {
    gc(FALSE)
    st <- system.time(res <- scans[[scan]](th))
    key <- paste(scan, th)
    # Same bits from every build and thread count.
    if (is.null(results[[scan]])) results[[scan]] <- res
    else stopifnot(identical(res, results[[scan]]))
    rows[[length(rows) + 1]] <- data.frame(
      scan = scan, build = build, threads = th, wall_s = round(st[["elapsed"]], 3),
      ns_pair_thread = round(st[["elapsed"]] * th / pairs * 1e9, 2),
      cpu_ns_pair = round((st[["user.self"]] + st[["sys.self"]]) / pairs * 1e9, 2))
  }
  rm(res); gc(FALSE)
}
kv("cpp_outcome_kernel", "auto")
tab <- do.call(rbind, rows)
# 2-thread speed-up of each scan and build, from wall times.
one <- tab[tab$threads == 1, ]
two <- tab[tab$threads == 2, ]
tab$speedup_2 <- NA
tab$speedup_2[tab$threads == 2] <- round(one$wall_s / two$wall_s, 2)
print(tab, row.names = FALSE)
cat(sprintf("load average at the end: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
