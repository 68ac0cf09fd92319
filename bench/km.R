# Kaplan-Meier scoring against Gehan scoring on the same simulated cohort and
# hierarchy as bench.R (two time-to-event rules, the first with a threshold,
# and a numeric rule), one thread, 64 row blocks.
#
# Per pair: each scan with Gehan scoring, with Kaplan-Meier scoring in
# the branch-free build this processor runs ("km") and in the pair walk
# ("km_walk", the build selected as "walk": the code before the Kaplan-Meier
# kernels), so old and new run on the same data in the same run. Processor
# time of the best of three runs, in nanoseconds per pair, with the wall time
# of that run beside it. The scans: all-pairs counts and totals (pooled
# curve), the cross-levels scan behind win_statistics() (first half of the rows
# against the second) and the all-pairs cross-group sums (interleaved groups,
# what a permutation rescans); the last two with one curve per group.
#
# Then win_statistics() at 1,000 subjects per arm with Kaplan-Meier scoring
# and curve-aware standard errors, and its parts: the influence of the curves
# from one scan for every level (now) against one scan per level (before),
# and the cross-levels scan in either build.
#
# Usage: Rscript bench/km.R [n ...]   (default 6000)
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})

args <- as.integer(commandArgs(trailingOnly = TRUE))
sizes <- if (length(args)) args else 6000L

cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
  data <- cbind(pmin(death, cens), death <= cens, pmin(prog, cens), prog <= cens,
                round(rnorm(n), 1))
  hier <- list(
    list(type = 2L, col = 0L, col2 = 1L, elig = -1L, na_rule = 0L, sign = 1, thr = 0.25),
    list(type = 2L, col = 2L, col2 = 3L, elig = -1L, na_rule = 0L, sign = 1, thr = 0),
    list(type = 1L, col = 4L, col2 = 0L, elig = -1L, na_rule = 0L, sign = 1, thr = 0.5))
  list(data = data, hier = hier, group = rep(1:2, length.out = n))
}

# Processor and wall time of the run with the least processor time (of
# three): the machine is shared, and the least disturbed run is the fairest.
time_it <- function(expr, build = "auto") {
  expr <- substitute(expr)
  env <- parent.frame()
  invisible(kv("cpp_outcome_kernel", build))
  on.exit(kv("cpp_outcome_kernel", "auto"))
  t <- vapply(1:3, function(k) {
    gc(FALSE)
    s <- system.time(eval(expr, env))
    c(cpu = sum(s[c("user.self", "sys.self")]), wall = s[["elapsed"]])
  }, numeric(2))
  t[, which.min(t["cpu", ])]
}

machine <- function() {
  model <- grep("^Model name", system("lscpu", intern = TRUE), value = TRUE)
  sprintf("%s; build %s; %s", trimws(sub("^Model name:", "", model)),
          kv("cpp_outcome_kernel", "")$active, trimws(system("uptime", intern = TRUE)))
}

cat(machine(), "\n")
for (n in sizes) {
  co <- cohort(n)
  km <- lapply(co$hier, function(r) c(r, km = r$type == 2L))
  all_pairs <- n * (n - 1) / 2
  pooled <- integer(n)
  # the cross-levels scan: first half of the rows against the second half
  half <- n %/% 2
  bounds <- c(half, n)
  side_curve <- rep(0:1, c(half, n - half))
  cross_pairs <- half * (n - half)
  levels <- function(h, curve) kv("cpp_cross_levels", h, co$data, bounds, numeric(), curve, 64L, 1L)
  runs <- list(
    gehan_counts = list(time_it(kv("cpp_stream_counts", co$hier, co$data, 64L, 1L)), all_pairs),
    km_counts = list(time_it(kv("cpp_km_counts", km, co$data, pooled, 64L, 1L)), all_pairs),
    km_counts_walk = list(time_it(kv("cpp_km_counts", km, co$data, pooled, 64L, 1L), "walk"),
                          all_pairs),
    gehan_totals = list(time_it(kv("cpp_outcome_totals", co$hier, co$data, 64L, 1L)), all_pairs),
    km_totals = list(time_it(kv("cpp_km_totals", km, co$data, pooled, 64L, 1L)), all_pairs),
    km_totals_walk = list(time_it(kv("cpp_km_totals", km, co$data, pooled, 64L, 1L), "walk"),
                          all_pairs),
    gehan_levels = list(time_it(levels(co$hier, integer())), cross_pairs),
    km_levels = list(time_it(levels(km, side_curve)), cross_pairs),
    km_levels_walk = list(time_it(levels(km, side_curve), "walk"), cross_pairs),
    gehan_cross = list(time_it(kv("cpp_stream_cross", co$hier, co$data, co$group, 64L, 1L)),
                       all_pairs / 2),
    km_cross = list(time_it(kv("cpp_km_cross", km, co$data, co$group, co$group - 1L, 64L, 1L)),
                    all_pairs / 2),
    km_cross_walk = list(time_it(kv("cpp_km_cross", km, co$data, co$group, co$group - 1L, 64L, 1L),
                                 "walk"), all_pairs / 2))
  cnt <- kv("cpp_stream_counts", co$hier, co$data, 64L, 1L)
  cat(sprintf("\nn = %d (%.3g pairs, %.0f%% uninformative under Gehan; cross-levels: %.3g pairs),",
              n, all_pairs, 100 * cnt$uninf / all_pairs, cross_pairs),
      "1 thread, ns per pair, processor (wall):\n")
  for (nm in names(runs)) {
    t <- runs[[nm]][[1]]; p <- runs[[nm]][[2]]
    cat(sprintf("  %-15s %6.2f (%6.2f)\n", nm, t[["cpu"]] / p * 1e9, t[["wall"]] / p * 1e9))
  }
}

# win_statistics() at 1,000 per arm
set.seed(2)
n <- 2000L
arm <- rep(c("ref", "trt"), each = n / 2)
death <- rexp(n, ifelse(arm == "trt", 0.15, 0.2)); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
d <- data.frame(arm = arm, os = pmin(death, cens), os_ev = as.numeric(death <= cens),
                pfs = pmin(prog, cens), pfs_ev = as.numeric(prog <= cens), qol = round(rnorm(n), 1))
h_km <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.25, scoring = "km"),
                      gpc_tte("pfs", "pfs_ev", scoring = "km"), gpc_numeric("qol", threshold = 0.5))
h_gehan <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.25), gpc_tte("pfs", "pfs_ev"),
                         gpc_numeric("qol", threshold = 0.5))
hd <- korvat:::hierarchy_for_data(h_km, d)
code <- ifelse(arm == "trt", 1L, 2L)
blocks <- 64L
per_level <- function() for (k in seq_along(hd$rules))
  korvat:::cell_projections(korvat:::hd_subset(hd, k = k), code, blocks, 1L)
one_scan <- function() korvat:::cell_level_projections(hd, which(code == 2L), which(code == 1L),
                                                       blocks, 1L)
invisible(win_statistics(h_km, d, group = "arm", threads = 1))
runs <- list(
  win_statistics_km_curves = time_it(win_statistics(h_km, d, group = "arm", threads = 1)),
  win_statistics_km_curves_walk = time_it(win_statistics(h_km, d, group = "arm", threads = 1), "walk"),
  win_statistics_km_fixed = time_it(win_statistics(h_km, d, group = "arm", threads = 1, km_se = "fixed")),
  win_statistics_gehan = time_it(win_statistics(h_gehan, d, group = "arm", threads = 1)),
  influence_one_scan = time_it(one_scan()),
  influence_per_level = time_it(per_level()))
cat("\nwin_statistics(), 1,000 per arm, 1 thread, seconds, processor (wall):\n")
for (nm in names(runs))
  cat(sprintf("  %-30s %6.3f (%6.3f)\n", nm, runs[[nm]][["cpu"]], runs[[nm]][["wall"]]))
cat("\n", machine(), "\n")
