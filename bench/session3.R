# The figures of the scan-driver work, one build per process: run it once
# per build (R_LIBS) on the same machine and compare. Processor and wall time
# of the best of three runs (by processor time), seconds.
# Usage: Rscript bench/session3.R
suppressPackageStartupMessages(library(korvat))

cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
  data.frame(death_time = pmin(death, cens), death = as.integer(death <= cens),
             prog_time = pmin(prog, cens), prog = as.integer(prog <= cens),
             score = round(rnorm(n), 1), arm = rep(0:1, length.out = n),
             age = round(rnorm(n, 60, 8), 1))
}
hg <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25),
                    gpc_tte("prog_time", "prog"), gpc_numeric("score", threshold = 0.5))
hk <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25, scoring = "km"),
                    gpc_tte("prog_time", "prog", scoring = "km"), gpc_numeric("score", threshold = 0.5))
best <- function(label, expr, runs = 3) {
  expr <- substitute(expr); env <- parent.frame()
  eval(expr, env)  # a first run: a fresh process's first passes cost more
  t <- vapply(seq_len(runs), function(k) {
    gc(FALSE)
    s <- system.time(eval(expr, env))
    c(cpu = s[["user.self"]] + s[["sys.self"]], wall = s[["elapsed"]])
  }, numeric(2))
  b <- t[, which.min(t["cpu", ])]
  cat(sprintf("%-52s %8.3f cpu %8.3f wall\n", label, b[["cpu"]], b[["wall"]]))
}
cat(sprintf("korvat %s; %s\n", utils::packageVersion("korvat"), trimws(system("uptime", intern = TRUE))))
d2 <- cohort(2000); d4 <- cohort(4000); d20 <- cohort(20000)
best("win_statistics Gehan, 10,000 per arm, 2 threads", win_statistics(hg, d20, group = "arm", threads = 2))
d30 <- cohort(30300); d30$arm <- rep(0:1, c(30000, 300))
best("win_statistics Gehan, 30,000 vs 300, 2 threads", win_statistics(hg, d30, group = "arm", threads = 2))
best("win_statistics KM curves, 1,000 per arm, 1 thread", win_statistics(hk, d2, group = "arm", threads = 1))
best("win_statistics KM fixed, 1,000 per arm, 1 thread", win_statistics(hk, d2, group = "arm", threads = 1, km_se = "fixed"))
best("KM bootstrap x 20, 1,000 per arm, 1 thread", win_statistics(hk, d2, group = "arm", threads = 1, km_se = "fixed",
     inference = "bootstrap", n_boot = 20, progress = FALSE), runs = 1)
best("KM permutation x 50, 1,000 per arm, 1 thread", win_statistics(hk, d2, group = "arm", threads = 1, km_se = "fixed",
     inference = "permutation", n_perm = 50, progress = FALSE), runs = 1)
best("gpc_counts Gehan n = 20,000, 1 thread", gpc_counts(hg, d20, threads = 1))
best("gpc_counts KM n = 20,000, 1 thread", gpc_counts(hk, d20, threads = 1))
best("btd ~ arm + age Gehan, n = 4,000, 1 thread", btd(~ arm + age, d4, hg, quiet = TRUE, threads = 1))
best("btd ~ arm + age KM, n = 4,000, 1 thread", btd(~ arm + age, d4, hk, quiet = TRUE, threads = 1))
f <- btd(~ arm + age, d4, hg, quiet = TRUE)
best("calibration Gehan, n = 4,000, 1 thread", calibration(f, threads = 1))
