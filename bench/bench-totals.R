# Timings of the totals engine: Rscript bench/bench-totals.R [part ...].
# Parts: eval (eta-only evaluation, ns per pair per thread), scores (the
# covariance pass), fits (btd() fit plus sandwich, old path against new).
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})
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
  }
  df
}
hier <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                      gpc_numeric("qol", threshold = 0.2, eligible = "elig"))
tm <- function(expr) system.time(expr)[["elapsed"]]
# CPU seconds of this process (all threads): less sensitive than wall time to
# other work on a shared machine.
cpu <- function(expr) { t <- system.time(expr); t[["user.self"]] + t[["sys.self"]] }

if ("eval" %in% parts) {
  n <- 20000
  df <- cohort(n)
  X <- as.matrix(df[, paste0("x", 1:4)])
  des <- kv("cpp_totals_design", X, integer(), FALSE)
  beta <- c(0.1, -0.2, 0.05, 0.3)
  pairs <- n * (n - 1) / 2
  for (th in 1:2) for (info in c(FALSE, TRUE)) {
    ev <- function() kv("cpp_totals_blocks", des$X, des$m, des$stratum_end, beta, -1, TRUE, info,
                        64L, 0L, 64L, as.integer(th))
    t <- min(sapply(1:3, function(r) tm(ev())))
    c1 <- min(sapply(1:3, function(r) cpu(ev())))
    cat(sprintf("eta-only evaluation (%s) n = %d threads = %d information = %-5s wall %6.3f s = %5.2f ns per pair per thread; cpu %5.2f ns per pair\n",
                kv("cpp_totals_kernel"), n, th, info, t, t * th / pairs * 1e9, c1 / pairs * 1e9))
  }
}

if ("scores" %in% parts) {
  n <- as.numeric(Sys.getenv("KORVAT_BENCH_SCORES_N", "10000"))
  df <- cohort(n)
  X <- as.matrix(df[, paste0("x", 1:4)])
  hd <- korvat:::hierarchy_for_data(hier, df)
  des <- kv("cpp_totals_design", X, integer(), FALSE)
  pairs <- n * (n - 1) / 2
  # the pass of this build: fused (each pair once, then merged) or, in builds
  # before it, each pair decided from both ends
  fused <- exists("score_merge", envir = asNamespace("korvat"))
  nb <- if (fused) korvat:::score_blocks(n, 64L) else 64L
  scores <- function(th) {
    sc <- kv("cpp_totals_scores", des$X, des$m, des$stratum_end, des$group, hd$rules, hd$data,
             raw(0), c(0.1, -0.2, 0.05, 0.3), -1, TRUE, 64L, 0L, nb, as.integer(th))
    if (fused) korvat:::score_merge(des, TRUE, list(sc$sums)) else sc
  }
  cat(sprintf("covariance pass: %s\n", if (fused) "fused, each pair once" else "each pair from both ends"))
  for (th in 1:2) {
    st <- system.time(scores(th))
    t <- st[["elapsed"]]
    c1 <- st[["user.self"]] + st[["sys.self"]]
    cat(sprintf("covariance pass n = %d threads = %d wall %6.3f s = %5.2f ns per pair per thread; cpu %5.2f ns per pair\n",
                n, th, t, t * th / pairs * 1e9, c1 / pairs * 1e9))
    st <- system.time(korvat:::outcome_totals(hd, 64L, as.integer(th)))
    cat(sprintf("outcome totals  n = %d threads = %d wall %6.3f s = %5.2f ns per pair per thread; cpu %5.2f ns per pair\n",
                n, th, st[["elapsed"]], st[["elapsed"]] * th / pairs * 1e9,
                (st[["user.self"]] + st[["sys.self"]]) / pairs * 1e9))
  }
}

if ("fits" %in% parts) {
  run <- function(label, n, p, distinct = NULL, old_n = n) {
    df <- cohort(n, p, distinct = distinct)
    f <- reformulate(paste0("x", seq_len(p)))
    st <- system.time(fit <- btd(f, df, hier, threads = 2, quiet = TRUE))
    t_new <- st[["elapsed"]]
    c_new <- st[["user.self"]] + st[["sys.self"]]
    K <- nrow(unique(fit$x))
    dfo <- df[seq_len(old_n), ]
    t_old <- tm(btd(f, dfo, hier, threads = 2, quiet = TRUE, engine = "reference"))
    t_new_o <- if (old_n == n) t_new else tm(btd(f, dfo, hier, threads = 2, quiet = TRUE))
    cat(sprintf("%-26s n = %6d p = %d K = %6d | new %7.2f s (cpu %7.2f s, %d evaluations) | old at n = %6d: %7.2f s, new at that n %6.2f s\n",
                label, n, p, K, t_new, c_new, fit$optimizer$n_full_evals, old_n, t_old, t_new_o))
  }
  # KORVAT_BENCH_SIZES: the three cohort sizes; KORVAT_BENCH_CASES: which of
  # the three to run (e.g. "2,3").
  sizes <- as.numeric(strsplit(Sys.getenv("KORVAT_BENCH_SIZES", "10000,50000,100000"), ",")[[1]])
  cases <- as.integer(strsplit(Sys.getenv("KORVAT_BENCH_CASES", "1,2,3"), ",")[[1]])
  if (1 %in% cases) run("7 covariates", sizes[1], 7)
  if (2 %in% cases) run("4 continuous covariates", sizes[2], 4, old_n = min(sizes[2], 10000))
  if (3 %in% cases)
    run("K <= 500 distinct rows", sizes[3], 3, distinct = 500, old_n = min(sizes[3], 10000))
}
