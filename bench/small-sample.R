# Null rejection rates of btd()'s Wald tests at 5 % with few subjects: the
# sandwich covariance, the delete-one-subject jackknife (btd_control(jackknife
# = TRUE)) and the model-based covariance, which ignores the dependence of
# pairs that share a subject.
#
#   Rscript bench/small-sample.R [reps]        (default 1000 per sample size)
#
# Each replicate: n subjects, a binary arm and a normal covariate x, outcomes
# independent of both (exponential death times with about a third censored,
# then a numeric score recorded in whole units so that ties occur). The
# printed rates are over both coefficients; a rate's Monte Carlo standard
# error at 5 % is about 0.7 points with 1000 replicates.
suppressPackageStartupMessages(library(korvat))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 1000L
sizes <- c(30L, 60L, 150L)
h <- gpc_hierarchy(gpc_tte("time", "event", threshold = 0.2), gpc_numeric("score"))

one <- function(n) {
  death <- rexp(n)
  cens <- runif(n, 0, 3)
  d <- data.frame(arm = rbinom(n, 1, 0.5), x = rnorm(n), time = pmin(death, cens),
                  event = as.numeric(death <= cens), score = round(rnorm(n)))
  if (length(unique(d$arm)) < 2L) d$arm[1:2] <- 0:1
  fit <- suppressWarnings(btd(~ arm + x, d, h, threads = 1L, quiet = TRUE,
                              control = btd_control(jackknife = TRUE)))
  b <- coef(fit)[c("arm", "x")]
  z <- function(type) abs(b / sqrt(diag(vcov(fit, type = type))[c("arm", "x")]))
  c(sandwich = z("sandwich"), jackknife = z("jackknife"), model = z("model"))
}

set.seed(20261216)
cat(sprintf("reps = %d per sample size; %s\n", reps, format(Sys.time())))
rows <- list()
for (n in sizes) {
  t0 <- proc.time()
  zs <- t(replicate(reps, one(n)))
  el <- proc.time() - t0
  rej <- colMeans(zs > qnorm(0.975), na.rm = TRUE)
  rate <- function(type) mean(rej[grep(paste0("^", type), names(rej))])
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, sandwich = 100 * rate("sandwich"), jackknife = 100 * rate("jackknife"),
    model = 100 * rate("model"), sandwich_arm = 100 * rej["sandwich.arm"],
    jackknife_arm = 100 * rej["jackknife.arm"], failed = sum(!stats::complete.cases(zs)),
    cpu_s = el[["user.self"]] + el[["sys.self"]], wall_s = el[["elapsed"]])
  print(rows[[length(rows)]], row.names = FALSE, digits = 3)
}
out <- do.call(rbind, rows)
cat("\nRejection rates at 5 % (percent), both coefficients:\n")
print(out, row.names = FALSE, digits = 3)
