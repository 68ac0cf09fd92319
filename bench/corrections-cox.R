# Inverse probability of censoring weights from a Cox model of the censoring
# times (win_statistics(correction = "ipcw", censoring = ~ z)) when censoring
# depends on a covariate that also moves the event times: censoring is then
# informative within an arm, the Kaplan-Meier weights of each arm's
# censoring times miss it, and a model on the covariate corrects it. Bias
# against the full data, coverage, the analytic standard errors against a
# bootstrap that fits the censoring models again on every resample, and the
# time of one analysis.
#
#   Rscript bench/corrections-cox.R [n_sim] [n_boot]
#
# Trial: 150 subjects per arm; z standard normal; death exponential with
# hazard 0.10 (A) or 0.07 (B) times exp(1.2 z), compared up to a horizon of
# 8 with a threshold of 1; then a score, normal with mean 0 (A) or 0.3 (B)
# on a 0.1 grid, threshold 0.5. Censoring exponential with hazard 0.1
# exp(1.5 z), the same in both arms (about 40 % of the subjects censored
# before the horizon). The truth is the full-data estimate of 8 trials of
# 3,000 per arm.
suppressPackageStartupMessages(library(korvat))
ws <- function(...) win_statistics(..., threads = 2)
args <- commandArgs(TRUE)
n_sim <- if (length(args) >= 1) as.integer(args[1]) else 300
n_boot <- if (length(args) >= 2) as.integer(args[2]) else 300

rates <- c(A = 0.10, B = 0.07)
trial <- function(n, censored = TRUE) {
  grp <- rep(c("A", "B"), each = n)
  z <- stats::rnorm(2 * n)
  death <- stats::rexp(2 * n, rates[grp] * exp(1.2 * z))
  cens <- if (censored) stats::rexp(2 * n, 0.1 * exp(1.5 * z)) else rep(Inf, 2 * n)
  data.frame(grp = grp, z = round(z, 2), time = pmin(death, cens),
             event = as.numeric(death <= cens), death = death,
             score = round(stats::rnorm(2 * n, ifelse(grp == "B", 0.3, 0)), 1))
}
h <- gpc_hierarchy(gpc_tte("time", "event", threshold = 1, horizon = 8),
                   gpc_numeric("score", threshold = 0.5))
stats2 <- function(w) {
  e <- w$estimates
  c(nb = e$estimate[1], lwr = log(e$estimate[2]), se_nb = e$std.error[1], se_lwr = e$std.error[2])
}
fits <- list(gehan = list(), km = list(correction = "ipcw"),
             cox = list(correction = "ipcw", censoring = ~ z))
run <- function(d, how) stats2(do.call(ws, c(list(h, d, group = "grp", ref = "A"), fits[[how]])))

set.seed(2028)
truth <- rowMeans(vapply(1:8, function(i) run(trial(3000, FALSE), "gehan")[1:2], numeric(2)))
cat(sprintf("Truth (full data, 8 x 3,000 per arm): net benefit %.4f, log win ratio %.4f\n",
            truth[1], truth[2]))

res <- array(NA_real_, c(n_sim, 4, 4), dimnames = list(NULL, c("full", names(fits)), NULL))
share <- numeric(n_sim)
t0 <- proc.time()
for (b in seq_len(n_sim)) {
  d <- trial(150)
  share[b] <- mean(d$event == 0 & d$time < 8)
  # the same trial without censoring: the small-sample bias of the estimators
  full <- d
  full$time <- full$death; full$event <- 1
  res[b, "full", ] <- run(full, "gehan")
  for (how in names(fits)) res[b, how, ] <- run(d, how)
}
el <- proc.time() - t0
summ <- function(j) {
  est <- res[, , j]; se <- res[, , j + 2L]
  cover <- abs(est - rep(truth[j], each = n_sim)) <= stats::qnorm(0.975) * se
  data.frame(analysis = c("full data (no censoring)", "Gehan, no correction",
                          "ipcw, Kaplan-Meier weights", "ipcw, Cox model on z"),
             mean = colMeans(est), bias = colMeans(est) - truth[j],
             mc_se = apply(est, 2, stats::sd) / sqrt(n_sim), sd = apply(est, 2, stats::sd),
             mean_se = colMeans(se), coverage = colMeans(cover))
}
cat(sprintf("\n%d trials of 150 per arm; %.3f of the subjects censored before the horizon on average\n",
            n_sim, mean(share)))
cat("\nNet benefit:\n"); print(summ(1), digits = 3, row.names = FALSE)
cat("\nLog win ratio:\n"); print(summ(2), digits = 3, row.names = FALSE)
cat(sprintf("\n(simulation: %.1f s processor, %.1f s wall)\n", sum(el[c(1, 2)]), el[[3]]))

cat(sprintf("\nBootstrap (%d resamples within arms, the Cox models fitted again on each) against the analytic standard errors:\n",
            n_boot))
boot_rows <- list()
for (r in 1:4) {
  d <- trial(150)
  a <- run(d, "cox")
  ia <- which(d$grp == "A"); ib <- which(d$grp == "B")
  draws <- t(vapply(seq_len(n_boot), function(k) {
    rows <- c(ia[sample.int(length(ia), replace = TRUE)], ib[sample.int(length(ib), replace = TRUE)])
    suppressWarnings(run(d[rows, ], "cox"))[1:2]
  }, numeric(2)))
  boot_rows[[r]] <- data.frame(trial = r, se_nb = a[["se_nb"]], boot_nb = stats::sd(draws[, 1]),
                               se_lwr = a[["se_lwr"]],
                               boot_lwr = stats::sd(draws[is.finite(draws[, 2]), 2]))
}
bt <- do.call(rbind, boot_rows)
print(bt, digits = 3, row.names = FALSE)
cat(sprintf("ratio analytic / bootstrap: net benefit %.3f, log win ratio %.3f (means over the trials)\n",
            mean(bt$se_nb / bt$boot_nb), mean(bt$se_lwr / bt$boot_lwr)))

d <- trial(2000)
cat("\nOne trial of 2,000 per arm, 2 threads:\n")
for (how in names(fits)) {
  t0 <- proc.time()
  invisible(run(d, how))
  el <- proc.time() - t0
  cat(sprintf("  %-6s %.3f s processor, %.3f s wall\n", how, sum(el[c(1, 2)]), el[[3]]))
}
cat(sprintf("Load average: %s; processor: %s\n", paste(readLines("/proc/loadavg"), collapse = ""),
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])))
