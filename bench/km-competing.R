# Competing events with Kaplan-Meier scoring (gpc_tte(status =, scoring =
# "km")): the curve-aware standard errors against a bootstrap that estimates
# the cumulative incidence curves again in every resample, on survival's
# mgus2 (progression, death without progression competing; men against
# women), and the time of the scoring against Kaplan-Meier scoring of the
# same pairs (the competing events recoded as censorings), which runs on the
# vector kernels while competing events run on the pair walk.
#
#   Rscript bench/km-competing.R [resamples] [threads]
suppressPackageStartupMessages(library(korvat))
args <- commandArgs(trailingOnly = TRUE)
n_boot <- if (length(args) >= 1) as.integer(args[1]) else 1000L
threads <- if (length(args) >= 2) as.integer(args[2]) else 2L

m <- survival::mgus2
m$time <- ifelse(m$pstat == 1, m$ptime, m$futime)
m$status <- ifelse(m$pstat == 1, 1, ifelse(m$death == 1, 2, 0))
m$censored <- as.numeric(m$status == 1)  # the competing events as censorings
h_cif <- function(thr) gpc_hierarchy(gpc_tte("time", status = "status", threshold = thr,
                                             scoring = "km"))
h_km <- function(thr) gpc_hierarchy(gpc_tte("time", "censored", threshold = thr, scoring = "km"))

timed <- function(f) {
  gc()
  t0 <- proc.time()
  v <- f()
  t <- proc.time() - t0
  list(value = v, wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
cat(sprintf("processor: %s; load average at start: %s; threads %d\n",
            trimws(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
            paste(readLines("/proc/loadavg"), collapse = " "), threads))
cat(sprintf("mgus2: %d subjects (%d F, %d M); status 0/1/2: %s\n", nrow(m), sum(m$sex == "F"),
            sum(m$sex == "M"), paste(table(m$status), collapse = "/")))

for (thr in c(0, 12)) {
  a <- timed(function() win_statistics(h_cif(thr), m, group = "sex", threads = threads))
  set.seed(1)
  b <- timed(function() win_statistics(h_cif(thr), m, group = "sex", threads = threads,
                                       inference = "bootstrap", n_boot = n_boot,
                                       progress = FALSE))
  k <- timed(function() win_statistics(h_km(thr), m, group = "sex", threads = threads))
  g <- win_statistics(gpc_hierarchy(gpc_tte("time", status = "status", threshold = thr)), m,
                      group = "sex", threads = threads)
  e <- a$value$estimates
  dr <- b$value$bootstrap[[1]]$draws  # draw x stratum x level x statistic
  boot_se <- vapply(seq_len(nrow(e)), function(i) {
    draws <- dr[, 1, dim(dr)[3], i]
    if (e$scale[i] == "log") draws <- log(draws)
    stats::sd(draws)
  }, 0)
  cat(sprintf("\nthreshold %g months: net benefit %.4f (Gehan %.4f)\n", thr, e$estimate[1],
              g$estimates$estimate[1]))
  print(data.frame(statistic = e$statistic, estimate = round(e$estimate, 4),
                   se_curves = round(e$std.error, 4), se_bootstrap = round(boot_se, 4),
                   ratio = round(e$std.error / boot_se, 3)), row.names = FALSE)
  cat(sprintf(paste0("  one analysis: %.2f s wall / %.2f s cpu (Kaplan-Meier scoring of the same ",
                     "pairs, competing events as censorings: %.2f s / %.2f s); %d resamples: ",
                     "%.1f s / %.1f s\n"),
              a$wall, a$cpu, k$wall, k$cpu, n_boot, b$wall, b$cpu))
}
