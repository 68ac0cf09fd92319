# btd() with Kaplan-Meier scoring on survival's mgus2: the reported sandwich
# standard errors against a bootstrap over subjects that estimates the
# curves again in every resample (each resample is a full btd() fit).
#
#   Rscript bench/btd-km-tail.R [resamples] [seed] [scheme] [hierarchy]
#
# scheme "boot" (default) draws n subjects with replacement; a subject drawn
# twice ties with its copy on every rule, which a new subject would not, so
# the tie parameter's spread is not the sampling one. Scheme "half" draws
# half the subjects without replacement (no copies): for a smooth
# statistic the variance of a half-sample equals (1/(n/2) - 1/n) = 1/n times
# the per-subject variance, the full sample's, so its spread is compared
# unscaled. Scheme "jack" is the delete-one-subject jackknife of btd_control().
#
# hierarchy "progression" fits progression alone, the heavily censored
# endpoint whose curves end high, where the curves' ends matter most;
# "progression-horizon" the same cut at 240 months, where the curve ends
# at a fixed time.
# The default hierarchy is mgus2's of bench/km-levels.R (death more than 23.5 months
# apart, progression, then death); covariates sex and age. The curves' ends
# (R/km-tail.R) move the win statistics' standard errors by about 10 % on
# this hierarchy; this measures whether the fit's sandwich misses the same.
# Two threads. Prints the fit's SEs, the bootstrap SEs with their Monte Carlo
# error (the SE of a standard deviation from B resamples, by a bootstrap of
# the resamples), and the ratio.
suppressPackageStartupMessages({library(korvat); library(survival)})
args <- commandArgs(trailingOnly = TRUE)
B <- if (length(args) >= 1) as.integer(args[1]) else 200L
seed <- if (length(args) >= 2) as.integer(args[2]) else 20270102L
scheme <- if (length(args) >= 3) args[3] else "boot"
which_h <- if (length(args) >= 4) args[4] else "mgus2"
threads <- 2L
h <- gpc_hierarchy(gpc_tte("futime", "death", threshold = 23.5, scoring = "km",
                           label = "death > 23.5"),
                   gpc_tte("ptime", "pstat", scoring = "km", label = "progression"),
                   gpc_tte("futime", "death", scoring = "km", label = "death"))
if (which_h == "progression") h <- gpc_hierarchy(gpc_tte("ptime", "pstat", scoring = "km"))
if (which_h == "progression-horizon")
  h <- gpc_hierarchy(gpc_tte("ptime", "pstat", scoring = "km", horizon = 240))
m <- mgus2[, c("sex", "age", "futime", "death", "ptime", "pstat")]
t0 <- proc.time(); w0 <- Sys.time()
fit <- btd(~ sex + age, data = m, hierarchy = h, quiet = TRUE, threads = threads)
t_fit <- proc.time() - t0
se <- sqrt(diag(vcov(fit)))
cat(sprintf("fit: %.1f s processor, %.1f s wall\n", sum(t_fit[c(1, 2)]),
            as.numeric(difftime(Sys.time(), w0, units = "secs"))))
set.seed(seed)
t0 <- proc.time(); w0 <- Sys.time()
if (scheme == "jack") {
  B <- nrow(m)
  jf <- btd(~ sex + age, data = m, hierarchy = h, quiet = TRUE, threads = threads,
            control = btd_control(jackknife = TRUE))
  bs <- matrix(NA_real_, 2, 3, dimnames = list(NULL, names(se)))
} else {
  bs <- t(replicate(B, {
    r <- if (scheme == "half") sample.int(nrow(m), nrow(m) %/% 2)
         else sample.int(nrow(m), replace = TRUE)
    coef(suppressWarnings(btd(~ sex + age, data = m[r, ], hierarchy = h, quiet = TRUE,
                              threads = threads)))
  }))
}
t_boot <- proc.time() - t0
sd_b <- if (scheme == "jack") sqrt(diag(vcov(jf, type = "jackknife"))) else apply(bs, 2, sd)
mc <- if (scheme == "jack") NA_real_ else
  apply(bs, 2, function(x) sd(replicate(500, sd(sample(x, replace = TRUE)))))
cat(sprintf("%s: %d resamples, %.0f s processor, %.0f s wall, load %s, %s\n", scheme, B,
            sum(t_boot[c(1, 2)]), as.numeric(difftime(Sys.time(), w0, units = "secs")),
            paste(readLines("/proc/loadavg"), collapse = ""),
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])))
out <- data.frame(coef = names(se), estimate = unname(coef(fit)), se_sandwich = unname(se),
                  se_resampled = unname(sd_b), mc_error = unname(mc), ratio = unname(se / sd_b))
print(out, digits = 4, row.names = FALSE)
saveRDS(list(fit_se = se, resampled = bs), sprintf("/tmp/btd-km-tail-%s-%s-%s.rds", which_h, scheme,
                                                  basename(Sys.getenv("R_LIBS"))))
