# The outcome pass with Kaplan-Meier scoring against the Gehan pass, on the
# same simulated cohort and hierarchy as bench.R (two time-to-event rules, the
# first with a threshold, and a numeric rule), one thread, 64 row blocks, in
# nanoseconds per pair. Usage: Rscript bench/km.R [n ...]  (default 10000 20000)
suppressPackageStartupMessages(library(korvat))
kv <- function(routine, ...) .Call(paste0("_korvat_", routine), ..., PACKAGE = "korvat")

args <- as.integer(commandArgs(trailingOnly = TRUE))
sizes <- if (length(args)) args else c(10000L, 20000L)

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

# Processor time of the (one-thread) call, best of three: the machine is shared,
# and the processor time of the least disturbed run is the fairest figure.
time_it <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(1:3, function(k) {
    gc(FALSE)
    sum(system.time(eval(expr, env))[c("user.self", "sys.self")])
  }, numeric(1)))
}

for (n in sizes) {
  co <- cohort(n)
  km <- lapply(co$hier, function(r) c(r, km = r$type == 2L))
  pairs <- n * (n - 1) / 2
  pooled <- integer(n)
  t <- c(
    gehan_counts = time_it(kv("cpp_stream_counts", co$hier, co$data, 64L, 1L)),
    km_counts = time_it(kv("cpp_km_counts", km, co$data, pooled, 64L, 1L)),
    gehan_totals = time_it(kv("cpp_outcome_totals", co$hier, co$data, 64L, 1L)),
    km_totals = time_it(kv("cpp_km_totals", km, co$data, pooled, 64L, 1L)),
    gehan_cross = time_it(kv("cpp_stream_cross", co$hier, co$data, co$group, 64L, 1L)),
    km_cross = time_it(kv("cpp_km_cross", km, co$data, co$group, co$group - 1L, 64L, 1L)))
  cnt <- kv("cpp_stream_counts", co$hier, co$data, 64L, 1L)
  cat(sprintf("n = %d (%.3g pairs, %.0f%% uninformative under Gehan), 1 thread, ns per pair:\n  %s\n",
              n, pairs, 100 * cnt$uninf / pairs,
              paste(sprintf("%s %.1f", names(t), t / pairs * 1e9), collapse = "  ")))
}
