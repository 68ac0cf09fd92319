# win_statistics() on a local PSOCK cluster of 2 single-threaded workers
# against one process with 2 threads, same data and blocks: the whole call,
# a bootstrap of 20 resamples, and Kaplan-Meier scoring where the build
# supports it on a cluster. Run once per build (R_LIBS) to compare builds.
# Usage: Rscript bench/cluster-winstats.R [n per arm]   (default 3000)
suppressPackageStartupMessages(library(korvat))
args <- as.integer(commandArgs(trailingOnly = TRUE))
m <- if (length(args)) args[[1]] else 3000L

cohort <- function(n, seed = 1) {
  set.seed(seed)
  death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
  data.frame(death_time = pmin(death, cens), death = as.integer(death <= cens),
             prog_time = pmin(prog, cens), prog = as.integer(prog <= cens),
             score = round(rnorm(n), 1), arm = rep(0:1, length.out = n))
}
d <- cohort(2L * m)
h <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25),
                   gpc_tte("prog_time", "prog"), gpc_numeric("score", threshold = 0.5))
hk <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25, scoring = "km"),
                    gpc_tte("prog_time", "prog", scoring = "km"),
                    gpc_numeric("score", threshold = 0.5))
cl <- parallel::makePSOCKcluster(2)
on.exit(parallel::stopCluster(cl))
invisible(parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths()))
invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(korvat))))

timed <- function(label, expr) {
  gc(FALSE)
  t <- system.time(v <- tryCatch(expr, korvat_error_cluster = function(e) NULL))
  if (is.null(v)) cat(sprintf("  %-34s refused\n", label))
  else cat(sprintf("  %-34s %7.3f s wall %7.3f s cpu (this process)\n", label, t[["elapsed"]],
                   t[["user.self"]] + t[["sys.self"]]))
  invisible(v)
}
cat(sprintf("%d per arm (%s pairs across the arms), 3 levels, blocks = 32, korvat %s\n", m,
            format(m * m, big.mark = ","), utils::packageVersion("korvat")))
local <- timed("Gehan, one process, 2 threads", win_statistics(h, d, group = "arm", blocks = 32, threads = 2))
clus <- timed("Gehan, 2 workers x 1 thread", win_statistics(h, d, group = "arm", blocks = 32, cluster = cl))
cat(sprintf("  same bits: %s\n", identical(local, clus)))
timed("Gehan bootstrap x 20, one process", win_statistics(h, d, group = "arm", blocks = 32, threads = 2,
      inference = "bootstrap", n_boot = 20, progress = FALSE))
timed("Gehan bootstrap x 20, 2 workers", win_statistics(h, d, group = "arm", blocks = 32, cluster = cl,
      inference = "bootstrap", n_boot = 20, progress = FALSE))
kl <- timed("KM (fixed curves), one process", win_statistics(hk, d, group = "arm", blocks = 32, threads = 2, km_se = "fixed"))
kc <- timed("KM (fixed curves), 2 workers", win_statistics(hk, d, group = "arm", blocks = 32, cluster = cl, km_se = "fixed"))
if (!is.null(kc))
  cat(sprintf("  largest relative difference: %.1e\n",
              max(abs(kc$cumulative$estimate - kl$cumulative$estimate) /
                  pmax(abs(kl$cumulative$estimate), 1e-300), na.rm = TRUE)))
