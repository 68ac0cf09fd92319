# Kaplan-Meier scoring by counting against the pair scan.
#
#   Rscript bench/km-counting.R              every figure below (several minutes)
#   Rscript bench/km-counting.R one N E T S  one run in this process: N per arm,
#                                            evaluation E, T threads, km_se S
#                                            ("fixed", "curves", or "levels" for
#                                            the cross sums alone); prints wall,
#                                            processor time and peak memory
#
# Cohorts: two arms of N, a time to event (exponential, means 500 and 600
# days, 30 % censored, whole days) scored by Kaplan-Meier with threshold 30,
# then a numeric value (whole numbers, sd 20) with threshold 5. "levels" times
# the two-group cross sums alone (scan_cross_levels(): what counting covers);
# "fixed" is win_statistics() with km_se = "fixed" (every sum counted but the
# split of undecided pairs, which is skipped beyond 2e7 pairs); "curves" is
# the default km_se = "curves" (the curves' influence, counted as well, and
# the part of the curves' ends: up to 16 more cross sums with subjects left
# out).
# Each figure is one run in a fresh process; the pair scan beyond 2 x 10^4 per
# arm is carried from its time per pair (it visits N^2 pairs whatever the
# data). Counting runs on one thread whatever `threads` says.
args <- commandArgs(TRUE)

cohort <- function(n, seed = 1) {
  set.seed(seed)
  data.frame(arm = rep(c("control", "treatment"), each = n),
             time = round(stats::rexp(2 * n, rep(c(1 / 500, 1 / 600), each = n))),
             event = stats::rbinom(2 * n, 1, 0.7),
             x = round(stats::rnorm(2 * n, 0, 20)))
}
hierarchy <- function() korvat::gpc_hierarchy(
  korvat::gpc_tte("time", "event", threshold = 30, scoring = "km"),
  korvat::gpc_numeric("x", threshold = 5))
hwm_mb <- function() {
  v <- grep("VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", v)) / 1024
}

if (length(args) && args[1] == "one") {
  n <- as.numeric(args[2]); ev <- args[3]; threads <- as.integer(args[4]); se <- args[5]
  suppressPackageStartupMessages(library(korvat))
  options(korvat.counting_min_subjects = 0)
  d <- cohort(n)
  h <- hierarchy()
  invisible(win_statistics(h, d[c(1:50, n + 1:50), ], group = "arm", threads = 1))  # warm
  before <- hwm_mb()
  if (se == "levels") {
    hd <- korvat:::with_evaluation(korvat:::hierarchy_for_data(h, d), ev)
    side <- ifelse(d$arm == "control", 1L, 2L)
    t <- system.time(sc <- korvat:::scan_cross_levels(hd, side, NULL, NULL, 32L, threads))
    est <- (sum(sc$wins[side == 2, ]) - sum(sc$losses[side == 2, ])) / n^2
  } else {
    t <- system.time(w <- win_statistics(h, d, group = "arm", threads = threads,
                                         evaluation = ev, km_se = se))
    est <- w$estimates$estimate[1]
  }
  after <- hwm_mb()
  cat(sprintf("%s %g %d %s %.3f %.3f %.1f %.1f %.10f\n", ev, n, threads, se, t[["elapsed"]],
              t[["user.self"]] + t[["sys.self"]], before, after, est))
  quit(save = "no")
}

run_one <- function(n, ev, threads, se) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                   "one", format(n, scientific = FALSE), ev, threads, se), stdout = TRUE)
  f <- strsplit(out[length(out)], " ")[[1]]
  data.frame(evaluation = ev, per_arm = n, threads = threads, part = se, wall = as.numeric(f[5]),
             cpu = as.numeric(f[6]),
             bytes_per_subject = round((as.numeric(f[8]) - as.numeric(f[7])) * 2^20 / (2 * n)),
             net_benefit = as.numeric(f[9]))
}

cat("Processor:", sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
    "; load average:", readLines("/proc/loadavg"), "\n")
sizes <- if (length(args) && args[1] == "quick") c(1e4, 1e5) else c(1e4, 1e5, 1e6)
rows <- list()
for (n in sizes) for (th in 1:2) rows[[length(rows) + 1]] <- run_one(n, "counting", th, "levels")
for (n in c(1e4, 2e4)) for (th in 1:2) rows[[length(rows) + 1]] <- run_one(n, "pairs", th, "levels")
for (th in 1:2) for (se in c("fixed", "curves")) for (ev in c("counting", "pairs"))
  rows[[length(rows) + 1]] <- run_one(1e4, ev, th, se)
for (se in c("fixed", "curves")) rows[[length(rows) + 1]] <- run_one(1e5, "counting", 1, se)
rows[[length(rows) + 1]] <- run_one(2e4, "pairs", 2, "curves")
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
for (th in 1:2) {
  per_pair <- tab$wall[tab$evaluation == "pairs" & tab$per_arm == 2e4 & tab$threads == th &
                         tab$part == "levels"] / 4e8
  cat(sprintf("pair scan of the cross sums, %d thread(s): %.1f ns per pair; 10^5 per arm ~ %.0f s, 10^6 per arm ~ %.1f h\n",
              th, per_pair * 1e9, per_pair * 1e10, per_pair * 1e12 / 3600))
}
cat("load average after:", readLines("/proc/loadavg"), "\n")
