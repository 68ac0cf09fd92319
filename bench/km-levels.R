# Kaplan-Meier standard errors level by level, without a horizon: the
# influence terms against a numerical derivative, a bootstrap that estimates
# the curves again, and null simulations shaped like survival's mgus2.
#
#   Rscript bench/km-levels.R deriv             influence terms against the derivative
#   Rscript bench/km-levels.R boot [resamples]  mgus2 against the bootstrap
#   Rscript bench/km-levels.R null [reps] [per arm] [horizon]   null rejection rates
#   Rscript bench/km-levels.R single [reps] [per arm]           one heavily censored rule
#   Rscript bench/km-levels.R split [per arm] [threads] [scoring]  time of the undecided split
#
# The hierarchy is mgus2's: death more than 23.5 months apart, progression,
# then death (a repeated endpoint); sex as the group. "old" is the variance of
# the influence terms alone (the curves' ends left out), "new" the default,
# which adds the jumps of the curves' ends (R/km-tail.R); both from the same
# run. Two threads.
suppressPackageStartupMessages({library(korvat); library(survival)})
args <- commandArgs(trailingOnly = TRUE)
what <- if (length(args)) args[1] else "boot"
num <- function(i, default) if (length(args) >= i) as.numeric(args[i]) else default
threads <- 2L
blocks <- 8L

mgus_h <- function(horizon = NULL)
  gpc_hierarchy(gpc_tte("futime", "death", threshold = 23.5, scoring = "km", horizon = horizon,
                        label = "death > 23.5"),
                gpc_tte("ptime", "pstat", scoring = "km", horizon = horizon, label = "progression"),
                gpc_tte("futime", "death", scoring = "km", horizon = horizon, label = "death"))

# Net benefit and log win ratio per level with both variances.
level_stats <- function(hd, ref, trt) {
  p <- korvat:::cell_level_projections(hd, ref, trt, blocks, threads, "curves")
  one <- function(p) {
    mo <- korvat:::projection_moments(p)
    korvat:::win_stats_from_moments(mo[, "pw"], mo[, "pl"], mo[, "vw"], mo[, "vl"], mo[, "cwl"])
  }
  new <- one(p)
  p$tail <- NULL
  old <- one(p)
  list(nb = new$nb, lwr = log(new$wr), se_old = old$se_nb, se_new = new$se_nb,
       se_lwr_old = old$se_log_wr, se_lwr_new = new$se_log_wr)
}

# A cohort shaped like mgus2 under the null: Weibull death, censoring and
# progression times fitted to mgus2 (survreg, no covariates), whole months,
# progression censored by death.
mgus_like <- function(n) {
  N <- 2 * n
  death <- rweibull(N, 1 / 1.105, exp(4.934))
  cens <- rweibull(N, 1 / 0.394, exp(5.344))
  prog <- rweibull(N, 1 / 0.844, exp(6.691))
  fut <- pmax(1, round(pmin(death, cens)))
  data.frame(sex = rep(c("F", "M"), each = n), futime = fut, death = as.numeric(death <= cens),
             ptime = pmin(fut, pmax(1, round(pmin(prog, death, cens)))),
             pstat = as.numeric(prog <= pmin(death, cens)))
}

if (what == "deriv") {
  # n_g times the derivative of each proportion with respect to a subject's
  # case weight (the curves estimated again, central differences), against
  # the subject's centred projection with the curves' influence
  m <- mgus2
  hd <- korvat:::hierarchy_for_data(mgus_h(), m)
  ref <- which(m$sex == "F"); trt <- which(m$sex == "M")
  side <- rep(NA_integer_, nrow(m)); side[ref] <- 1L; side[trt] <- 2L
  p <- korvat:::cell_level_projections(hd, ref, trt, blocks, threads, "curves")
  stat <- function(wt) {
    sc <- korvat:::scan_cross_levels(hd, side, NULL, wt, blocks, threads)
    W <- colSums(wt[trt] * korvat:::cumulate_levels(sc$wins[trt, , drop = FALSE]))
    L <- colSums(wt[trt] * korvat:::cumulate_levels(sc$losses[trt, , drop = FALSE]))
    c(W, L) / (sum(wt[trt]) * sum(wt[ref]))
  }
  P0 <- stat(rep(1, nrow(m)))
  rows <- c(ref, trt)
  eps <- 1e-5
  t0 <- proc.time()
  num_d <- t(vapply(rows, function(s) {
    up <- dn <- rep(1, nrow(m)); up[s] <- 1 + eps; dn[s] <- 1 - eps
    (stat(up) - stat(dn)) / (2 * eps)
  }, numeric(6)))
  ng <- ifelse(rows %in% trt, length(trt), length(ref))
  ana <- cbind(rbind(p$ref$w, p$trt$w), rbind(p$ref$l, p$trt$l))
  num_p <- num_d * ng + matrix(P0, length(rows), 6, byrow = TRUE)
  tm <- proc.time() - t0
  cat(sprintf("mgus2, %d subjects, %d central differences: %.1f s wall, %.1f s cpu\n", length(rows),
              length(rows), tm[["elapsed"]], tm[["user.self"]] + tm[["sys.self"]]))
  for (k in 1:3) cat(sprintf("level %d: max |derivative - influence term|: wins %.1e, losses %.1e\n",
                             k, max(abs(num_p[, k] - ana[, k])), max(abs(num_p[, 3 + k] - ana[, 3 + k]))))
  # what the derivative cannot see: leaving out the man followed longest
  o <- trt[order(-m$futime[trt])][1:2]
  wt <- rep(1, nrow(m)); wt[o[1]] <- 0
  lin <- (ana[match(o[1], rows), ] - P0) / length(trt)
  cat(sprintf("leaving out the man followed longest (futime %d, next %d): proportion won at level 2 moves %.4f, its influence term says %.4f\n",
              m$futime[o[1]], m$futime[o[2]], (stat(wt) - P0)[2], -lin[2]))
}

if (what == "boot") {
  B <- num(2, 1000)
  m <- mgus2
  hd <- korvat:::hierarchy_for_data(mgus_h(), m)
  ref <- which(m$sex == "F"); trt <- which(m$sex == "M")
  side <- rep(NA_integer_, nrow(m)); side[ref] <- 1L; side[trt] <- 2L
  t0 <- proc.time()
  s <- level_stats(hd, ref, trt)
  t_se <- proc.time() - t0
  stat <- function(wt) {
    sc <- korvat:::scan_cross_levels(hd, side, NULL, wt, blocks, threads)
    W <- colSums(wt[trt] * korvat:::cumulate_levels(sc$wins[trt, , drop = FALSE]))
    L <- colSums(wt[trt] * korvat:::cumulate_levels(sc$losses[trt, , drop = FALSE]))
    c((W - L) / (sum(wt[trt]) * sum(wt[ref])), log(W / L))
  }
  set.seed(20270102)
  t0 <- proc.time()
  bs <- t(replicate(B, {
    wt <- numeric(nrow(m))
    wt[ref] <- tabulate(sample.int(length(ref), replace = TRUE), length(ref))
    wt[trt] <- tabulate(sample.int(length(trt), replace = TRUE), length(trt))
    stat(wt)
  }))
  t_b <- proc.time() - t0
  cat(sprintf("mgus2 (M %d against F %d), %d resamples within sex; standard errors %.2f s wall, %.2f s cpu; bootstrap %.1f s wall, %.1f s cpu\n",
              length(trt), length(ref), B, t_se[["elapsed"]], t_se[["user.self"]] + t_se[["sys.self"]],
              t_b[["elapsed"]], t_b[["user.self"]] + t_b[["sys.self"]]))
  tab <- data.frame(level = rep(1:3, 2), statistic = rep(c("net benefit", "log win ratio"), each = 3),
                    estimate = c(s$nb, s$lwr), se_old = c(s$se_old, s$se_lwr_old),
                    se_new = c(s$se_new, s$se_lwr_new), se_bootstrap = apply(bs, 2, sd))
  tab$old_ratio <- tab$se_old / tab$se_bootstrap
  tab$new_ratio <- tab$se_new / tab$se_bootstrap
  print(format(tab, digits = 3), row.names = FALSE)
}

if (what %in% c("null", "single")) {
  reps <- num(2, 2000); per_arm <- num(3, 300)
  horizon <- if (length(args) >= 4) num(4, NA) else NULL
  h <- if (what == "null") mgus_h(horizon) else gpc_hierarchy(gpc_tte("time", "status", scoring = "km"))
  set.seed(20270102 + per_arm)
  res <- array(NA_real_, c(reps, if (what == "null") 3 else 1, 6))
  censored <- 0
  t0 <- proc.time()
  for (r in seq_len(reps)) {
    d <- if (what == "null") mgus_like(per_arm) else {
      ev <- rexp(2 * per_arm, 0.1); ce <- runif(2 * per_arm, 0, 10)
      data.frame(sex = rep(c("F", "M"), each = per_arm), time = pmin(ev, ce),
                 status = as.numeric(ev <= ce))
    }
    censored <- censored + mean(if (what == "null") d$pstat == 0 else d$status == 0) / reps
    hd <- korvat:::hierarchy_for_data(h, d)
    s <- level_stats(hd, which(d$sex == "F"), which(d$sex == "M"))
    res[r, , ] <- cbind(s$nb, s$se_old, s$se_new, s$lwr, s$se_lwr_old, s$se_lwr_new)
  }
  tm <- proc.time() - t0
  cat(sprintf("%s: %d null cohorts of 2 x %d%s, %.0f %% censored (%s); %.0f s wall, %.0f s cpu\n",
              what, reps, per_arm, if (is.null(horizon)) "" else sprintf(", horizon %g", horizon),
              100 * censored, if (what == "null") "progression" else "the rule",
              tm[["elapsed"]], tm[["user.self"]] + tm[["sys.self"]]))
  rej <- function(est, se) 100 * mean(abs(est / se) > qnorm(0.975), na.rm = TRUE)
  out <- do.call(rbind, lapply(seq_len(dim(res)[2]), function(k) data.frame(
    level = k, sd_nb = sd(res[, k, 1]), se_old = mean(res[, k, 2]), se_new = mean(res[, k, 3]),
    reject_old = rej(res[, k, 1], res[, k, 2]), reject_new = rej(res[, k, 1], res[, k, 3]),
    lwr_reject_old = rej(res[, k, 4], res[, k, 5]), lwr_reject_new = rej(res[, k, 4], res[, k, 6]))))
  print(format(out, digits = 3), row.names = FALSE)
  cat(sprintf("(rejections in %% of the 5 %% tests; Monte Carlo SE about %.1f points)\n",
              100 * sqrt(0.05 * 0.95 / reps)))
}

if (what == "split") {
  # the split of the undecided cross pairs against the one-visit scan of
  # every level: the hierarchy of bench/km-bootstrap.R
  per_arm <- num(2, 3000); th <- as.integer(num(3, 1))
  scoring <- if (length(args) >= 4) args[4] else "km"
  set.seed(20261216)
  n <- 2L * per_arm
  arm <- rep(c("control", "treated"), each = per_arm)
  cens <- runif(n, 0, 16); death <- rexp(n, ifelse(arm == "treated", 0.08, 0.1)); other <- rexp(n, 0.15)
  d <- data.frame(arm = arm, time = pmin(death, cens), status = as.numeric(death <= cens),
                  t2 = pmin(other, cens), s2 = as.numeric(other <= cens), score = round(rnorm(n), 1))
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 2, scoring = scoring),
                     gpc_tte("t2", "s2", scoring = scoring), gpc_numeric("score", threshold = 0.5))
  hd <- korvat:::hierarchy_for_data(h, d)
  ref <- which(arm == "control"); trt <- which(arm == "treated")
  side <- ifelse(arm == "control", 1L, 2L)
  invisible(korvat:::undecided_split(hd, ref[1:10], trt[1:10], th))  # first call's setup
  options(korvat.split_max_pairs = Inf)
  tm <- function(f) {
    t0 <- proc.time(); f(); t <- proc.time() - t0
    c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }
  a <- tm(function() korvat:::undecided_split(hd, ref, trt, th))
  b <- tm(function() korvat:::scan_cross_levels(hd, side, NULL, NULL, 64L, th))
  cat(sprintf("%s, %d per arm (%.1e cross pairs), %d thread(s): split %.2f s wall %.2f s cpu (%.0f ns per pair); cross-levels scan %.2f s wall %.2f s cpu\n",
              scoring, per_arm, as.numeric(per_arm)^2, th, a["wall"], a["cpu"],
              1e9 * a["wall"] / as.numeric(per_arm)^2, b["wall"], b["cpu"]))
}
