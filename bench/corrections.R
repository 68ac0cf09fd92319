# Censoring corrections of win_statistics(): bias under independent
# censoring against the full data, the analytic standard errors against a
# bootstrap that re-estimates the weights, and what a correction costs.
#
#   Rscript bench/corrections.R [n_sim] [n_boot] [horizon]
#
# Trial: 150 subjects per arm; time to death exponential with hazard 0.10
# (A, reference) and 0.07 (B), compared with a threshold of 1; then a score,
# normal with mean 0 (A) or 0.3 (B) and sd 1 on a 0.1 grid, threshold 0.5.
# Full data: every death observed. Censoring: exponential, the same in both
# arms, its rate set for 30 % and 60 % of the subjects censored. The truth is
# computed exactly: the deaths decide a pair with probabilities
# l_A / (l_A + l_B) exp(-l_B) (B wins) and l_B / (l_A + l_B) exp(-l_A),
# the remaining pairs go to the score, whose rounded values differ by 0.6
# or more (beyond 0.5) with probabilities summed over the 0.1 grid. With a
# horizon h on the deaths, only a death before h - 1 decides a pair, each
# probability times 1 - exp(-(l_A + l_B) (h - 1)); the other pairs go to the
# score.
suppressPackageStartupMessages(library(korvat))
# two threads at most, as on the shared machine
ws <- function(...) win_statistics(..., threads = 2)
args <- commandArgs(TRUE)
n_sim <- if (length(args) >= 1) as.integer(args[1]) else 500
n_boot <- if (length(args) >= 2) as.integer(args[2]) else 1000
horizon <- if (length(args) >= 3) as.numeric(args[3]) else NULL

rates <- c(A = 0.10, B = 0.07)
trial <- function(n) {
  grp <- rep(c("A", "B"), each = n)
  data.frame(grp = grp, death = stats::rexp(2 * n, rates[grp]),
             score = round(stats::rnorm(2 * n, ifelse(grp == "B", 0.3, 0)), 1))
}
# censoring rate mu with mean(mu / (lambda + mu)) = share censored
censoring_rate <- function(share)
  stats::uniroot(function(mu) mean(mu / (rates + mu)) - share, c(1e-4, 10))$root
censor <- function(d, mu) {
  if (mu == 0) { d$time <- d$death; d$event <- 1; return(d) }
  c <- stats::rexp(nrow(d), mu)
  d$time <- pmin(d$death, c); d$event <- as.numeric(d$death <= c)
  d
}
h <- gpc_hierarchy(gpc_tte("time", "event", threshold = 1, horizon = horizon),
                   gpc_numeric("score", threshold = 0.5))
stats3 <- function(w) {
  e <- w$estimates
  c(nb = e$estimate[1], lwr = log(e$estimate[2]), se_nb = e$std.error[1],
    se_lwr = e$std.error[2])
}

set.seed(2027)
truth <- local({
  la <- rates[["A"]]; lb <- rates[["B"]]
  within <- if (is.null(horizon)) 1 else 1 - exp(-(la + lb) * (horizon - 1))
  pb <- la / (la + lb) * exp(-lb) * within; pa <- lb / (la + lb) * exp(-la) * within
  grid <- seq(-8, 8.3, by = 0.1)
  mass <- function(mu) diff(stats::pnorm(c(grid - 0.05, max(grid) + 0.05), mu))
  ma <- mass(0); mb <- mass(0.3)
  diffs <- outer(grid, grid, `-`)  # B's value minus A's
  joint <- outer(mb, ma)
  sb <- sum(joint[diffs > 0.55]); sa <- sum(joint[diffs < -0.55])
  rest <- 1 - pa - pb
  pw <- pb + rest * sb; pl <- pa + rest * sa
  c(nb = pw - pl, lwr = log(pw / pl))
})
check <- stats3(ws(h, censor(trial(3000), 0), group = "grp", ref = "A"))
if (!is.null(horizon)) cat(sprintf("Deaths compared up to the horizon %g\n", horizon))
cat(sprintf("Truth: net benefit %.4f, log win ratio %.4f (one full-data trial of 3,000 per arm: %.4f (se %.4f), %.4f (se %.4f))\n",
            truth[1], truth[2], check[1], check[3], check[2], check[4]))

settings <- expand.grid(censored = c(0.3, 0.6), correction = c("none", "ipcw", "uninformative"),
                        stringsAsFactors = FALSE)
mus <- c(`0.3` = censoring_rate(0.3), `0.6` = censoring_rate(0.6))
res <- array(NA_real_, c(n_sim, nrow(settings) + 1L, 4))
share <- matrix(NA_real_, n_sim, 2)
t0 <- proc.time()
for (b in seq_len(n_sim)) {
  d <- trial(150)
  res[b, 1, ] <- stats3(ws(h, censor(d, 0), group = "grp", ref = "A"))
  for (s in c("0.3", "0.6")) {
    dc <- censor(d, mus[[s]])
    share[b, match(s, c("0.3", "0.6"))] <- mean(dc$event == 0)
    for (k in which(settings$censored == as.numeric(s)))
      res[b, k + 1L, ] <- stats3(ws(h, dc, group = "grp", ref = "A",
                                                correction = settings$correction[k]))
  }
}
el <- proc.time() - t0
rows <- c("full data", sprintf("%d%% censored, %s", 100 * settings$censored, settings$correction))
summ <- function(j, stat) {
  est <- res[, , j]; se <- res[, , j + 2L]
  cover <- abs(est - rep(truth[j], each = n_sim)) <= stats::qnorm(0.975) * se
  data.frame(setting = rows, mean = colMeans(est, na.rm = TRUE),
             bias = colMeans(est, na.rm = TRUE) - truth[j],
             mc_se = apply(est, 2, stats::sd, na.rm = TRUE) / sqrt(colSums(!is.na(est))),
             sd = apply(est, 2, stats::sd, na.rm = TRUE), mean_se = colMeans(se, na.rm = TRUE),
             coverage = colMeans(cover, na.rm = TRUE))
}
cat(sprintf("\n%d trials of 150 per arm; censored shares %.3f and %.3f on average\n", n_sim,
            mean(share[, 1]), mean(share[, 2])))
cat("\nNet benefit:\n"); print(summ(1), digits = 3, row.names = FALSE)
cat("\nLog win ratio:\n"); print(summ(2), digits = 3, row.names = FALSE)
cat(sprintf("\n(simulation: %.1f s processor, %.1f s wall)\n", sum(el[c(1, 2)]), el[[3]]))

# Bootstrap that re-estimates the weights, on five trials with 60 % censored:
# the standard deviation of the resampled estimates (subjects drawn within
# arms, the censoring curves estimated again on each resample) against the
# analytic standard error of the same trial.
cat(sprintf("\nBootstrap (%d resamples within arms) against the analytic standard errors, 60%% censored:\n",
            n_boot))
boot_rows <- list()
for (r in 1:5) {
  dc <- censor(trial(150), mus[["0.6"]])
  for (corr in c("ipcw", "uninformative")) {
    a <- stats3(ws(h, dc, group = "grp", ref = "A", correction = corr))
    ia <- which(dc$grp == "A"); ib <- which(dc$grp == "B")
    draws <- t(vapply(seq_len(n_boot), function(k) {
      rows <- c(ia[sample.int(length(ia), replace = TRUE)], ib[sample.int(length(ib), replace = TRUE)])
      stats3(ws(h, dc[rows, ], group = "grp", ref = "A", correction = corr))[1:2]
    }, numeric(2)))
    boot_rows[[length(boot_rows) + 1L]] <- data.frame(
      trial = r, correction = corr, se_nb = a[["se_nb"]], boot_nb = stats::sd(draws[, 1]),
      se_lwr = a[["se_lwr"]], boot_lwr = stats::sd(draws[is.finite(draws[, 2]), 2]))
  }
}
print(do.call(rbind, boot_rows), digits = 3, row.names = FALSE)

# Cost on one larger trial: 2,000 per arm, 60 % censored, each analysis run once.
dc <- censor(trial(2000), mus[["0.6"]])
cat("\nOne trial of 2,000 per arm, 60% censored, 2 threads:\n")
for (corr in c("none", "ipcw", "uninformative")) {
  t0 <- proc.time()
  invisible(ws(h, dc, group = "grp", ref = "A", correction = corr))
  el <- proc.time() - t0
  cat(sprintf("  %-13s %.3f s processor, %.3f s wall\n", corr, sum(el[c(1, 2)]), el[[3]]))
}
cat(sprintf("Load average: %s; processor: %s\n", paste(readLines("/proc/loadavg"), collapse = ""),
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])))
