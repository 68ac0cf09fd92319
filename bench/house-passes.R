# The passes that moved onto the pair-set driver (the Kaplan-Meier influence
# of both kinds, the reference engine's fit and scores, the totals engine's
# expanded evaluation, calibration on an explicit pair list and over all
# pairs), timed on one cohort: run it with one build, then another, and
# compare (e.g. farm-bench -- Rscript bench/house-passes.R WHICH, once per
# library in R_LIBS).
#
# Usage: Rscript bench/house-passes.R [influence|reference|expansion|calibration] [n]
args <- commandArgs(trailingOnly = TRUE)
which <- if (length(args)) args[[1]] else "influence"
n <- if (length(args) > 1) as.integer(args[[2]]) else 3000L
suppressPackageStartupMessages(library(korvat))
options(korvat.threads = 2L)
set.seed(42)
d <- data.frame(arm = rep(0:1, length.out = n), age = round(rnorm(n), 2),
                os = round(rexp(n, 0.2), 2), os_ev = rbinom(n, 1, 0.7),
                qol = round(rnorm(n), 1), grp = rep(1:40, length.out = n))
h_km <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5, scoring = "km"),
                      gpc_numeric("qol", threshold = 0.5))
h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_numeric("qol", threshold = 0.5))
t0 <- proc.time()
out <- switch(which,
  influence = win_statistics(h_km, d, group = "arm", km_se = "curves")$estimates,
  reference = vcov(btd(~ arm + age, d, h, engine = "reference", path = "stream")),
  expansion = coef(btd(~ age + grp, d, h, control = btd_control(evaluation = "expansion"))),
  calibration = {
    fit <- btd(~ arm + age, d, h)
    calibration(fit)$by_level
  },
  stop("unknown pass ", which))
el <- proc.time() - t0
cat(sprintf("%s n=%d: %.2f s elapsed, %.2f s processor\n", which, n, el[["elapsed"]],
            el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]]))
