# A btd() fit with its sandwich against the outcome pass it starts with.
# Usage: R_LIBS=<library> Rscript bench/fits-at-limit.R [part ...]
# Parts (all by default):
#   repeated   n = 30,000, arm + sex + age in whole years (few distinct rows):
#              the fit plus sandwich in units of one outcome pass
#   continuous n = 50,000, 4 continuous covariates, 2 threads
#   small      n = 2,000 and 4,000, 3 continuous covariates, 2 threads
# Each line gives wall and processor seconds (user + system, all threads),
# the best of KORVAT_BENCH_REPS runs (default 3; 1 for n = 50,000).
suppressPackageStartupMessages(library(korvat))
args <- commandArgs(trailingOnly = TRUE)
parts <- if (length(args)) args else c("repeated", "continuous", "small")
reps <- as.integer(Sys.getenv("KORVAT_BENCH_REPS", "3"))

cohort <- function(n, p = 4, seed = 1, repeated = FALSE) {
  set.seed(seed)
  death <- round(rexp(n, 0.2), 1); cens <- round(runif(n, 2, 8), 1); prog <- round(rexp(n, 0.4), 1)
  df <- data.frame(os = pmin(death, cens), os_ev = as.numeric(death <= cens),
                   pfs = pmin(prog, cens), pfs_ev = as.numeric(prog <= cens),
                   qol = round(rnorm(n), 1), elig = rbinom(n, 1, 0.8))
  for (k in seq_len(p)) df[[paste0("x", k)]] <- rnorm(n)
  if (repeated) {
    df$x1 <- rbinom(n, 1, 0.5)
    df$x2 <- rbinom(n, 1, 0.5)
    df$x3 <- sample(40:89, n, replace = TRUE)
  }
  df
}
hier <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                      gpc_numeric("qol", threshold = 0.2, eligible = "elig"))

best_of <- function(r, f) {
  best <- c(wall = Inf, cpu = Inf)
  for (i in seq_len(r)) {
    t <- system.time(f())
    if (t[["elapsed"]] < best[["wall"]])
      best <- c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }
  best
}
line <- function(label, t, extra = "")
  cat(sprintf("  %-52s wall %7.3f s  cpu %7.3f s%s\n", label, t[["wall"]], t[["cpu"]], extra))

cat(sprintf("korvat %s; %s; load average %s\n", packageVersion("korvat"),
            sub("^.*: *", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))

if ("repeated" %in% parts) {
  n <- 30000
  df <- cohort(n, 3, repeated = TRUE)
  hd <- korvat:::hierarchy_for_data(hier, df)
  for (th in 1:2) {
    pass <- best_of(reps, function() korvat:::outcome_totals(hd, 64L, th))
    fit <- best_of(reps, function() btd(~ x1 + x2 + x3, df, hier, threads = th, quiet = TRUE))
    line(sprintf("n = %d, 3 covariates, few rows: outcome pass, %d thread%s", n, th,
                 if (th > 1) "s" else ""), pass)
    line(sprintf("n = %d, 3 covariates, few rows: fit + sandwich", n), fit,
         sprintf("  = %.2f outcome passes (wall), %.2f (cpu)", fit[["wall"]] / pass[["wall"]],
                 fit[["cpu"]] / pass[["cpu"]]))
  }
}

if ("continuous" %in% parts) {
  n <- as.numeric(Sys.getenv("KORVAT_BENCH_CONTINUOUS_N", "50000"))
  df <- cohort(n, 4)
  fit <- best_of(1, function() btd(~ x1 + x2 + x3 + x4, df, hier, threads = 2, quiet = TRUE))
  line(sprintf("n = %d, 4 continuous covariates, 2 threads: fit + sandwich", n), fit)
}

if ("small" %in% parts) {
  for (n in c(2000, 4000)) {
    df <- cohort(n, 3)
    fit <- best_of(max(reps, 5), function() btd(~ x1 + x2 + x3, df, hier, threads = 2, quiet = TRUE))
    line(sprintf("n = %d, 3 continuous covariates, 2 threads: fit + sandwich", n), fit)
  }
}
