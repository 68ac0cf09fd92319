# Costs of the reporting additions, old against new in the same run:
# - a sensitivity grid by gpc_sensitivity() (one whole-hierarchy scan per grid
#   point) against one win_statistics() call per grid point;
# - the split of the undecided pairs into neutral and uninformative ones (an
#   explicit scoring of the cross pairs) against the one-visit cross-group
#   scan of every level that win_statistics() makes, on the same cohort.
# Usage: Rscript bench/reporting.R [n per group]
suppressPackageStartupMessages(library(korvat))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 500L
set.seed(1)
d <- korvat_trial[sample(nrow(korvat_trial), 2 * n, replace = TRUE), ]
h <- gpc_hierarchy(gpc_tte("death_time", "death", label = "death"),
                   gpc_tte("event_time", "event", label = "event"),
                   gpc_numeric("qol_change", threshold = 5, label = "QoL"))
thr <- c(0, 30, 90, 180); hz <- c(365, 730)
timed <- function(expr) {
  t <- system.time(expr)
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
sep <- timed(for (a in thr) for (b in hz) {
  hh <- h
  hh[[1]]$threshold <- a; hh[[1]]$horizon <- b; hh[[2]]$horizon <- b
  win_statistics(hh, d, group = "arm", threads = 2)
})
grid <- timed(gpc_sensitivity(h, d, group = "arm", thresholds = list(death = thr), horizon = hz,
                              threads = 2))
hd <- korvat:::hierarchy_for_data(h, d)
ref <- which(d$arm == "control"); trt <- which(d$arm == "treatment")
side <- ifelse(d$arm == "control", 1L, 2L)
mom <- timed(korvat:::scan_cross_levels(hd, side, NULL, NULL, 64L, 2L))
split <- timed(korvat:::undecided_split(hd, ref, trt))
cat(sprintf("cohort %d subjects (%s cross pairs), %s, load %s\n", nrow(d),
            format(length(ref) * length(trt), big.mark = ","),
            system("lscpu | grep 'Model name' | sed 's/ *Model name: *//'", intern = TRUE),
            sub(".*load average: ", "", system("uptime", intern = TRUE))))
cat(sprintf("sensitivity grid of %d points: separate win_statistics() %.2f s wall (%.2f s cpu), gpc_sensitivity() %.2f s wall (%.2f s cpu)\n",
            length(thr) * length(hz), sep[1], sep[2], grid[1], grid[2]))
cat(sprintf("cross-group scan of every level %.2f s wall (%.2f s cpu); neutral/uninformative split %.2f s wall (%.2f s cpu)\n",
            mom[1], mom[2], split[1], split[2]))
