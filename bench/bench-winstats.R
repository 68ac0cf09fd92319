# Cost of the win statistics: the per-level table against the one counting
# pass the whole-hierarchy statistics need, and the permutation test by
# per-subject net wins against relabelling and rescanning the pairs.
# Usage: Rscript bench/bench-winstats.R [n]   (default 4000)
suppressPackageStartupMessages(library(korvat))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args)) args[1] else 4000L

set.seed(1)
death <- rexp(n, 0.2); prog <- rexp(n, 0.5); cens <- runif(n, 1, 6)
d <- data.frame(os = pmin(death, cens), os_ev = as.numeric(death <= cens),
                pfs = pmin(prog, cens), pfs_ev = as.numeric(prog <= cens),
                qol = round(rnorm(n), 1), arm = rep(c("a", "b"), length.out = n),
                centre = sample(c("x", "y", "z"), n, replace = TRUE))
h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.25), gpc_tte("pfs", "pfs_ev"),
                   gpc_numeric("qol", threshold = 0.5))
el <- function(expr) system.time(expr)[["elapsed"]]

t_counts <- el(gpc_counts(h, d, group = "arm", threads = 2))
t_ws <- el(win_statistics(h, d, group = "arm", threads = 2))
t_strata <- el(win_statistics(h, d, group = "arm", strata = "centre", threads = 2))
n_perm <- 1000
t_perm <- el(win_statistics(h, d, group = "arm", inference = "permutation", n_perm = n_perm,
                            progress = FALSE, threads = 2))
# one relabelling by rescanning: what every permutation would cost without the shortcut
t_rescan <- el(gpc_counts(h, d, group = sample(d$arm), threads = 2))
n_boot <- 20
t_boot <- el(win_statistics(h, d, group = "arm", inference = "bootstrap", n_boot = n_boot,
                            progress = FALSE, threads = 2))
cat(sprintf("n = %d, 3 levels, 2 threads (seconds)\n", n))
cat(sprintf("  gpc_counts (one counting pass + one cross pass)      %7.2f\n", t_counts))
cat(sprintf("  win_statistics, per-level table                      %7.2f\n", t_ws))
cat(sprintf("  win_statistics, 3 strata                             %7.2f\n", t_strata))
cat(sprintf("  win_statistics, %d permutations                    %7.2f\n", n_perm, t_perm))
cat(sprintf("  one permutation by rescanning the pairs              %7.2f  (x %d = %.0f)\n",
            t_rescan, n_perm, t_rescan * n_perm))
cat(sprintf("  win_statistics, %d bootstrap resamples               %7.2f\n", n_boot, t_boot))
