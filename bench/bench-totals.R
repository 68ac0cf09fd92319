# Timings of the totals engine (make bench-totals, or Rscript bench/bench-totals.R [part ...]).
# Parts: eval (eta-only evaluation, ns per pair per thread), scores (the
# covariance pass), fits (btd() fit plus sandwich, old path against new).
suppressPackageStartupMessages(library(korvat))
kv <- function(routine, ...) .Call(paste0("_korvat_", routine), ..., PACKAGE = "korvat")
args <- commandArgs(trailingOnly = TRUE)
parts <- if (length(args)) args else c("eval", "scores", "fits")

cohort <- function(n, p = 4, seed = 1, distinct = NULL) {
  set.seed(seed)
  death <- round(rexp(n, 0.2), 1); cens <- round(runif(n, 2, 8), 1); prog <- round(rexp(n, 0.4), 1)
  df <- data.frame(os = pmin(death, cens), os_ev = as.numeric(death <= cens),
                   pfs = pmin(prog, cens), pfs_ev = as.numeric(prog <= cens),
                   qol = round(rnorm(n), 1), elig = rbinom(n, 1, 0.8))
  for (k in seq_len(p)) df[[paste0("x", k)]] <- rnorm(n)
  if (!is.null(distinct)) {  # arm, sex, age in whole years: few distinct rows
    df$x1 <- rbinom(n, 1, 0.5); df$x2 <- rbinom(n, 1, 0.5)
    df$x3 <- sample(40:(40 + distinct %/% 4 - 1), n, replace = TRUE)
    if (p >= 4) df$x4 <- 0
  }
  df
}
hier <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                      gpc_numeric("qol", threshold = 0.2, eligible = "elig"))
tm <- function(expr) system.time(expr)[["elapsed"]]

if ("eval" %in% parts) {
  n <- 20000
  df <- cohort(n)
  X <- as.matrix(df[, paste0("x", 1:4)])
  des <- kv("cpp_totals_design", X, integer(), FALSE)
  beta <- c(0.1, -0.2, 0.05, 0.3)
  pairs <- n * (n - 1) / 2
  for (th in 1:2) for (info in c(FALSE, TRUE)) {
    t <- min(sapply(1:3, function(r) tm(kv("cpp_totals_blocks", des$X, des$m, des$stratum_end,
                                           beta, -1, TRUE, info, 64L, 0L, 64L, as.integer(th)))))
    cat(sprintf("eta-only evaluation n = %d threads = %d information = %-5s %6.3f s  %5.2f ns per pair per thread\n",
                n, th, info, t, t * th / pairs * 1e9))
  }
}

if ("scores" %in% parts) {
  n <- 10000
  df <- cohort(n)
  X <- as.matrix(df[, paste0("x", 1:4)])
  hd <- korvat:::hierarchy_for_data(hier, df)
  des <- kv("cpp_totals_design", X, integer(), FALSE)
  pairs <- n * (n - 1) / 2
  for (th in 1:2) {
    t <- tm(kv("cpp_totals_scores", des$X, des$m, des$stratum_end, des$group, hd$rules, hd$data,
               raw(0), c(0.1, -0.2, 0.05, 0.3), -1, TRUE, 64L, 0L, 64L, as.integer(th)))
    cat(sprintf("covariance pass n = %d threads = %d %6.3f s  %5.2f ns per pair per thread\n",
                n, th, t, t * th / pairs * 1e9))
  }
}

if ("fits" %in% parts) {
  run <- function(label, n, p, distinct = NULL, old_n = n) {
    df <- cohort(n, p, distinct = distinct)
    f <- reformulate(paste0("x", seq_len(p)))
    t_new <- tm(fit <- btd(f, df, hier, threads = 2, quiet = TRUE))
    K <- nrow(unique(fit$x))
    dfo <- df[seq_len(old_n), ]
    t_old <- tm(btd(f, dfo, hier, threads = 2, quiet = TRUE, engine = "reference"))
    t_new_o <- if (old_n == n) t_new else tm(btd(f, dfo, hier, threads = 2, quiet = TRUE))
    cat(sprintf("%-34s n = %6d p = %d K = %6d | new %7.2f s | old at n = %6d: %7.2f s, new at that n %6.2f s\n",
                label, n, p, K, t_new, old_n, t_old, t_new_o))
  }
  sizes <- as.numeric(Sys.getenv("KORVAT_BENCH_SIZES", "10000,50000,100000"))
  sizes <- as.numeric(strsplit(Sys.getenv("KORVAT_BENCH_SIZES", "10000,50000,100000"), ",")[[1]])
  run("7 covariates", sizes[1], 7)
  run("4 continuous covariates", sizes[2], 4, old_n = min(sizes[2], 10000))
  run("K <= 500 distinct rows", sizes[3], 4, distinct = 500, old_n = min(sizes[3], 10000))
}
