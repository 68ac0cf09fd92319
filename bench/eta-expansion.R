# The eta-only evaluation: exact pair sums against the Chebyshev expansion
# (btd_control(evaluation = )), and btd() fits that use it.
#   Rscript bench/eta-expansion.R [eval] [fits]
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})
args <- commandArgs(trailingOnly = TRUE)
parts <- if (length(args)) args else c("eval", "fits")
timed <- function(expr) {
  t <- system.time(expr)
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
cat(sprintf("%s; load average %s\n", sub(".*: *", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE, ignore.case = TRUE)[1]),
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))

if ("eval" %in% parts) {
  cat("\nOne evaluation with the information, 4 continuous covariates, ties, 2 threads\n")
  for (n in c(1e4, 1e5, 1e6)) {
    set.seed(1)
    X <- matrix(rnorm(n * 4), n, 4)
    des <- kv("cpp_totals_design", X, integer(), FALSE)
    beta <- c(0.5, -0.3, 0.2, 0.8)
    ev <- function(how) kv("cpp_totals_evaluate", des$X, des$m, des$stratum_end,
                           numeric(n), 0, beta, -0.5, TRUE, TRUE, how, 64L, 2L)
    fa <- timed(f <- ev(2L))
    ex <- if (n <= 1e5) timed(e <- ev(1L)) else c(wall = NA, cpu = NA)
    err <- if (n <= 1e5) abs(f$loglik - e$loglik) / abs(e$loglik) else NA
    cat(sprintf("n = %7.0f: exact %8.3f s wall %8.3f s cpu | expansion %6.3f s wall %6.3f s cpu (%d panels, %d points) | loglik rel. diff %.1e\n",
                n, ex[["wall"]], ex[["cpu"]], fa[["wall"]], fa[["cpu"]], f$panels, f$points, err))
  }
}

if ("fits" %in% parts) {
  cat("\nbtd() fit plus sandwich, continuous covariates, 2 threads\n")
  sizes <- as.numeric(strsplit(Sys.getenv("KORVAT_BENCH_FIT_N", "4000,50000,100000"), ",")[[1]])
  for (cfg in lapply(sizes, function(n) c(n = n, p = if (n <= 4000) 3 else 4))) {
    n <- cfg[["n"]]; p <- cfg[["p"]]
    set.seed(2)
    d <- as.data.frame(matrix(rnorm(n * p), n, p))
    d$time <- rexp(n, exp(0.5 * d$V1 - 0.3 * d$V2))
    d$event <- rbinom(n, 1, 0.7)
    d$score <- round(rnorm(n, d$V1), 1)
    h <- gpc_hierarchy(gpc_tte("time", "event"), gpc_numeric("score", threshold = 0.5))
    f <- stats::reformulate(paste0("V", seq_len(p)))
    for (how in c("exact", "expansion")) {
      if (how == "exact" && n > 50000) next
      t <- timed(fit <- btd(f, d, h, quiet = TRUE, threads = 2,
                            control = btd_control(evaluation = how)))
      cat(sprintf("n = %6.0f, p = %d, %-9s: %7.2f s wall %7.2f s cpu, %d iterations\n", n, p, how,
                  t[["wall"]], t[["cpu"]], fit$optimizer$n_iter))
    }
    # the two passes over the pairs a fit cannot avoid, timed alone: the
    # outcome pass at the start and the covariance pass at the estimates
    hd <- korvat:::hierarchy_for_data(h, d)
    des <- kv("cpp_totals_design", scale(as.matrix(d[, seq_len(p)])), integer(), TRUE)
    korvat:::outcome_totals(hd, 64L, 2L)  # warm: the first call starts the threads
    op <- timed(korvat:::outcome_totals(hd, 64L, 2L))
    cp <- timed({
      nb <- korvat:::score_blocks(n, 64L)
      sc <- kv("cpp_totals_scores", des$X, des$m, des$stratum_end, des$group, hd$rules, hd$data,
               raw(0), rep(0.1, p), -0.5, TRUE, 64L, 0L, nb, 2L)
      korvat:::score_merge(des, TRUE, list(sc$sums))
    })
    cat(sprintf("n = %6.0f: outcome pass %6.2f s wall %6.2f s cpu; covariance pass %6.2f s wall %6.2f s cpu\n",
                n, op[["wall"]], op[["cpu"]], cp[["wall"]], cp[["cpu"]]))
  }
}
