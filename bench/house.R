# The scans of all pairs and of the pairs across two groups, and a fit, on
# korvat_trial at 2 threads: the workload timed old against new when the
# native layer was moved (the routines into src/routines, the rules read
# into plain C++ structs, one routine per sum). Run as
#   Rscript bench/house.R LIB
# with the korvat of LIB; farm-bench times the whole process.
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[[1]], .libPaths()))
suppressPackageStartupMessages(library(korvat))
h <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 30),
                   gpc_tte("event_time", "event"),
                   gpc_numeric("qol_change", threshold = 5))
h_km <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 30, scoring = "km"),
                      gpc_numeric("qol_change", threshold = 5))
big <- korvat_trial[rep(seq_len(nrow(korvat_trial)), 12), ]
for (k in 1:3) {
  gpc_counts(h, big, group = "arm", threads = 2)
  win_statistics(h, big, group = "arm", threads = 2)
  win_statistics(h_km, korvat_trial, group = "arm", threads = 2)
}
invisible(btd(~ arm + age + sex, big, h, quiet = TRUE, threads = 2))
