# How a large all-pairs fit ends: iterations, objective evaluations, the trial
# of the last iteration and the time, on a cohort with three rules and the
# covariates arm, age in whole years and a binary marker (compact path).
# Usage: Rscript bench/convergence.R [n] [seed]   (default 9000 1)
suppressPackageStartupMessages(library(korvat))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 9000L
seed <- if (length(args) >= 2) args[2] else 1L

set.seed(seed)
arm <- rbinom(n, 1, 0.5); age <- round(rnorm(n, 60, 10)); marker <- rbinom(n, 1, 0.3)
lp <- 0.3 * arm - 0.02 * (age - 60) + 0.4 * marker
death <- rexp(n, 0.1 * exp(-lp)); cens <- runif(n, 5, 15); prog <- rexp(n, 0.3 * exp(-lp))
d <- data.frame(arm, age, marker, os = round(pmin(death, cens), 2), os_ev = as.numeric(death <= cens),
                pfs = round(pmin(prog, cens), 2), pfs_ev = as.numeric(prog <= cens),
                qol = round(rnorm(n) + lp, 1))
h <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_tte("pfs", "pfs_ev"),
                   gpc_numeric("qol", threshold = 0.5))
warned <- character()
t0 <- proc.time()[["elapsed"]]
fit <- withCallingHandlers(
  btd(~ arm + age + marker, data = d, hierarchy = h, quiet = TRUE, path = "compact"),
  warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
el <- proc.time()[["elapsed"]] - t0
cat(sprintf("n = %d seed = %d: %.1f s, converged %s, %d iterations, %d evaluations, trials %s, scaled gradient %.3g%s\n",
            n, seed, el, fit$converged, fit$optimizer$n_iter, fit$optimizer$n_full_evals,
            paste(fit$optimizer$trials_per_iter, collapse = ","), fit$optimizer$grad_norm,
            if (length(warned)) paste0("; warning: ", warned[1]) else ""))
