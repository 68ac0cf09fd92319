# Win statistics by counting against the pair scan, one thread.
#
#   Rscript bench/counting.R            every figure below (a few minutes)
#   Rscript bench/counting.R one N L E [T]  one run in this process: N per
#                                       arm, L levels, evaluation E, T threads
#                                       (default 1); prints wall, processor
#                                       time and peak memory
#
# Cohorts: two arms of N, a time to event (exponential, means 500 and 600
# days, 30 % censored, whole days) scored by Gehan's rule with threshold 30,
# then a numeric value (whole numbers, sd 20) with threshold 5, and for three
# levels a second value on a 0.1 grid with threshold 0.5. Each figure is one
# run of win_statistics() with its standard errors (normal inference) in a
# fresh process; the pair scan beyond 2 x 10^4 per arm is extrapolated from
# its time per pair (it visits N^2 pairs whatever the data).
args <- commandArgs(TRUE)

cohort <- function(n, seed = 1) {
  set.seed(seed)
  data.frame(arm = rep(c("control", "treatment"), each = n),
             time = round(stats::rexp(2 * n, rep(c(1 / 500, 1 / 600), each = n))),
             event = stats::rbinom(2 * n, 1, 0.7),
             x = round(stats::rnorm(2 * n, 0, 20)), y = round(stats::rnorm(2 * n), 1))
}
hierarchy <- function(L) {
  rules <- list(korvat::gpc_tte("time", "event", threshold = 30),
                korvat::gpc_numeric("x", threshold = 5),
                korvat::gpc_numeric("y", threshold = 0.5))
  do.call(korvat::gpc_hierarchy, rules[seq_len(L)])
}
hwm_mb <- function() {
  v <- grep("VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", v)) / 1024
}

if (length(args) && args[1] == "one") {
  n <- as.numeric(args[2]); L <- as.integer(args[3]); ev <- args[4]
  th <- if (length(args) >= 5) as.integer(args[5]) else 1L
  suppressPackageStartupMessages(library(korvat))
  d <- cohort(n)
  h <- hierarchy(L)
  invisible(win_statistics(h, d[c(1:50, n + 1:50), ], group = "arm", threads = 1))  # warm
  before <- hwm_mb()
  t <- system.time(w <- win_statistics(h, d, group = "arm", threads = th, evaluation = ev))
  after <- hwm_mb()
  cat(sprintf("%s %g %d %.3f %.3f %.1f %.1f %.6f\n", ev, n, L, t[["elapsed"]],
              t[["user.self"]] + t[["sys.self"]], before, after,
              w$estimates$estimate[1]))
  quit(save = "no")
}

run_one <- function(n, L, ev, th = 1L) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                   "one", format(n, scientific = FALSE), L, ev, th), stdout = TRUE)
  f <- strsplit(out[length(out)], " ")[[1]]
  data.frame(evaluation = ev, per_arm = n, levels = L, threads = th, wall = as.numeric(f[4]),
             cpu = as.numeric(f[5]),
             bytes_per_subject = (as.numeric(f[7]) - as.numeric(f[6])) * 2^20 / (2 * n),
             net_benefit = as.numeric(f[8]))
}

cat("Processor:", sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
    "; load average:", readLines("/proc/loadavg"), "\n")
rows <- list()
for (n in c(1e4, 1e5, 1e6)) rows[[length(rows) + 1]] <- run_one(n, 2L, "counting")
for (n in c(1e5, 1e6)) rows[[length(rows) + 1]] <- run_one(n, 3L, "counting")
# two threads: the counting core runs on one (its sums are exact, so a split
# would give the same bits, but it is not split yet); the rest is R
rows[[length(rows) + 1]] <- run_one(1e6, 2L, "counting", 2L)
for (n in c(1e4, 2e4)) for (L in 2:3) rows[[length(rows) + 1]] <- run_one(n, L, "pairs")
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
# the pair scan's time per pair at 2 x 10^4 per arm, carried to larger cohorts
for (L in 2:3) {
  per_pair <- tab$wall[tab$evaluation == "pairs" & tab$per_arm == 2e4 & tab$levels == L &
                         tab$threads == 1] / 4e8
  cat(sprintf("pair scan, %d levels: %.2f ns per pair; 10^5 per arm ~ %.0f s, 10^6 per arm ~ %.0f s (%.1f h)\n",
              L, per_pair * 1e9, per_pair * 1e10, per_pair * 1e12, per_pair * 1e12 / 3600))
}

# gpc_power(): 1,000 trials of 500 per arm, one thread
suppressPackageStartupMessages(library(korvat))
gen <- function(n) cohort(n, seed = sample.int(1e6, 1))
# ("auto" takes the pair scan at this size: 1,000 subjects, below the limit
# from which counting is faster; see the crossover below)
for (ev in c("auto", "counting", "pairs")) {
  options(korvat.evaluation = ev)
  t <- system.time(p <- gpc_power(hierarchy(2), gen, n = 500, n_sim = 1000, seed = 1,
                                  progress = FALSE, threads = 1))
  cat(sprintf("gpc_power, 1,000 trials of 500 per arm, %s: %.2f s wall, %.2f s processor; power %.3f\n",
              ev, t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], p$power$power))
}

# The crossover: per call processor time of gpc_counts() (all pairs) and of
# the two-group sums, counting against the pair scan, one thread, from 500 to
# 8,000 subjects; the size limit of evaluation = "auto" comes from here.
hd_of <- function(h, d, ev) {
  hd <- korvat:::hierarchy_for_data(h, d)
  hd$evaluation <- ev
  hd
}
for (L in 2:3) for (n in c(250, 500, 1000, 2000, 4000, 8000)) {
  d <- cohort(n / 2)
  side <- ifelse(d$arm == "control", 1L, 2L)
  reps <- max(3, round(4e4 / n))
  per <- sapply(c("counting", "pairs"), function(ev) {
    hd <- hd_of(hierarchy(L), d, ev)
    c(cross = system.time(for (i in 1:reps) korvat:::scan_cross_levels(hd, side, NULL, NULL, 1L, 1L))[[1]],
      all = system.time(for (i in 1:reps) korvat:::scan_counts(hd, 1L, 1L))[[1]]) / reps * 1000
  })
  cat(sprintf("crossover, %d levels, %5d subjects: two groups %.2f ms counting / %.2f ms pairs; all pairs %.2f / %.2f\n",
              L, n, per["cross", "counting"], per["cross", "pairs"], per["all", "counting"], per["all", "pairs"]))
}
cat("load average after:", readLines("/proc/loadavg"), "\n")
