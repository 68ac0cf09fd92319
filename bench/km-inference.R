# Inference with Kaplan-Meier scoring: does the 5 % test hold its level, and do
# the standard errors match a bootstrap that estimates the curves again in
# every resample?
#
#   Rscript bench/km-inference.R null [replicates]   null rejection rates
#   Rscript bench/km-inference.R boot [resamples]    colon and gbsg against the bootstrap
#   Rscript bench/km-inference.R btd [resamples]     a btd() fit on gbsg against the bootstrap
#
# Null: two arms of 150, the same exponential event times (rate 0.1), uniform
# censoring on (0, 16), about half of the subjects censored; the same cohorts
# for every method. Two hierarchies: a single time-to-event rule, and death
# beyond 2 time units, a second censored endpoint, then death at all (a
# repeated endpoint). Rates of p < 0.05 for the net benefit, win ratio and win
# odds, with the curve-aware standard errors (default), the fixed-curve ones
# and Gehan scoring.
suppressPackageStartupMessages(library(korvat))
args <- commandArgs(trailingOnly = TRUE)
what <- if (length(args)) args[1] else "null"
count <- if (length(args) > 1) as.integer(args[2]) else NA_integer_

null_cohort <- function(n = 150) {
  arm <- rep(c("control", "treated"), each = n)
  cens <- runif(2 * n, 0, 16)
  death <- rexp(2 * n, 0.1)
  other <- rexp(2 * n, 0.15)
  data.frame(arm = arm, time = pmin(death, cens), status = as.numeric(death <= cens),
             t2 = pmin(other, cens), s2 = as.numeric(other <= cens))
}

hierarchies <- function(scoring) list(
  single = gpc_tte("time", "status", scoring = scoring),
  repeated = gpc_hierarchy(gpc_tte("time", "status", threshold = 2, scoring = scoring),
                           gpc_tte("t2", "s2", scoring = scoring),
                           gpc_tte("time", "status", scoring = scoring)))

# The whole-hierarchy statistics and their p values, computed as
# win_statistics() computes its last level, with both variances from one scan
# (the influence scan returns the cross sums the fixed-curve variance uses).
null_p <- function(h, d) {
  hd <- korvat:::hierarchy_for_data(h, d)
  code <- ifelse(d$arm == "treated", 1L, 2L)
  is_trt <- code == 1L
  n2 <- sum(is_trt); n1 <- sum(!is_trt)
  km <- korvat:::uses_km(hd)
  cr <- if (km) korvat:::scan_cross_influence(hd, code, 8L, 1L)
        else korvat:::scan_cross(hd, code, 8L, 1L)
  cs <- cr$cross_sums
  w <- ifelse(is_trt, cs[, 1] / n1, cs[, 2] / n2)
  l <- ifelse(is_trt, cs[, 2] / n1, cs[, 1] / n2)
  p_of <- function(w, l) {
    v <- korvat:::proj_cov(w[is_trt], l[is_trt]) / n2 + korvat:::proj_cov(w[!is_trt], l[!is_trt]) / n1
    s <- korvat:::win_stats_from_moments(mean(w[is_trt]), mean(l[is_trt]), v[1], v[2], v[3])
    z <- c(s$nb / s$se_nb, log(s$wr) / s$se_log_wr, log(s$wo) / s$se_log_wo)
    2 * stats::pnorm(-abs(z))
  }
  fixed <- p_of(w, l)
  if (!km) return(list(fixed = fixed))
  share <- ifelse(is_trt, 1 / n1, 1 / n2)
  list(fixed = fixed, curves = p_of(w + cr$psi[, 1] * share, l + cr$psi[, 2] * share))
}

if (what == "null") {
  reps <- if (is.na(count)) 2000L else count
  set.seed(20261216)
  methods <- c("KM, curve-aware", "KM, fixed curves", "Gehan")
  hits <- array(0, c(length(methods), 2, 3),
                dimnames = list(methods, c("single", "repeated"),
                                c("net benefit", "win ratio", "win odds")))
  censored <- 0
  t0 <- proc.time()
  hk <- hierarchies("km")
  hg <- hierarchies("gehan")
  for (r in seq_len(reps)) {
    d <- null_cohort()
    censored <- censored + mean(d$status == 0)
    for (h in names(hk)) {
      pk <- null_p(hk[[h]], d)
      pg <- null_p(hg[[h]], d)
      hits["KM, curve-aware", h, ] <- hits["KM, curve-aware", h, ] + (pk$curves < 0.05)
      hits["KM, fixed curves", h, ] <- hits["KM, fixed curves", h, ] + (pk$fixed < 0.05)
      hits["Gehan", h, ] <- hits["Gehan", h, ] + (pg$fixed < 0.05)
    }
  }
  el <- proc.time() - t0
  cat(sprintf("%d null cohorts of 2 x 150, %.1f %% censored (death); %.0f s elapsed, %.0f s processor\n",
              reps, 100 * censored / reps, el[["elapsed"]], el[["user.self"]] + el[["sys.self"]]))
  rate <- 100 * hits / reps
  for (h in c("single", "repeated")) {
    cat(sprintf("\nRejections at 5 %% (%%), hierarchy \"%s\" (Monte Carlo SE %.1f points):\n", h,
                100 * sqrt(0.05 * 0.95 / reps)))
    print(round(rate[, h, ], 1))
  }
} else if (what == "boot") {
  B <- if (is.na(count)) 1000L else count
  colon <- survival::colon
  death <- colon[colon$etype == 2, c("id", "rx", "time", "status")]
  recur <- colon[colon$etype == 1, c("id", "time", "status")]
  names(recur)[2:3] <- c("rtime", "rstatus")
  cc <- merge(death, recur, by = "id")
  cc <- cc[cc$rx != "Lev", ]
  cc$rx <- droplevels(cc$rx)
  cases <- list(
    `colon: death, recurrence` = list(
      data = cc, group = "rx",
      h = gpc_hierarchy(gpc_tte("time", "status", scoring = "km"),
                        gpc_tte("rtime", "rstatus", scoring = "km"))),
    `colon: death > 365, recurrence` = list(
      data = cc, group = "rx",
      h = gpc_hierarchy(gpc_tte("time", "status", threshold = 365, scoring = "km"),
                        gpc_tte("rtime", "rstatus", scoring = "km"))),
    `gbsg: recurrence-free survival` = list(
      data = survival::gbsg, group = "hormon",
      h = gpc_tte("rfstime", "status", scoring = "km")))
  cat(sprintf("Standard errors against %d bootstrap resamples within arms (curves estimated again per resample)\n\n", B))
  out <- NULL
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    set.seed(1)
    b <- win_statistics(cs$h, cs$data, group = cs$group, inference = "bootstrap", n_boot = B,
                        threads = 1)
    f <- win_statistics(cs$h, cs$data, group = cs$group, km_se = "fixed", threads = 1)
    d <- b$bootstrap[[1]]$draws
    K <- dim(d)[3]
    boot_se <- c(sd(d[, 1, K, "net benefit"]), sd(log(d[, 1, K, "win ratio"])),
                 sd(log(d[, 1, K, "win odds"])))
    row <- data.frame(case = nm, statistic = b$estimates$statistic,
                      estimate = round(b$estimates$estimate, 4),
                      se_curves = round(b$estimates$std.error, 4),
                      se_fixed = round(f$estimates$std.error, 4), se_bootstrap = round(boot_se, 4),
                      ratio_curves = round(b$estimates$std.error / boot_se, 3))
    out <- rbind(out, row)
  }
  print(out, row.names = FALSE)
  cat("\n(standard errors of the win ratio and win odds are on the log scale)\n")
} else if (what == "btd") {
  B <- if (is.na(count)) 200L else count
  g <- survival::gbsg
  h <- gpc_tte("rfstime", "status", scoring = "km")
  f <- ~ hormon + age + nodes
  fit <- btd(f, g, h, quiet = TRUE, threads = 1)
  set.seed(1)
  t0 <- proc.time()
  draws <- t(vapply(seq_len(B), function(b) {
    coef(btd(f, g[sample.int(nrow(g), replace = TRUE), ], h, quiet = TRUE, threads = 1))
  }, numeric(length(coef(fit)))))
  el <- proc.time() - t0
  cat(sprintf("btd(%s) on gbsg, Kaplan-Meier scoring; %d bootstrap resamples of subjects (%.0f s elapsed)\n\n",
              deparse(f), B, el[["elapsed"]]))
  print(round(rbind(estimate = coef(fit), sandwich = sqrt(diag(vcov(fit))),
                    model = sqrt(diag(vcov(fit, type = "model"))),
                    bootstrap = apply(draws, 2, sd)), 4))
}
