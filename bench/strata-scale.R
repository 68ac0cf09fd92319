# win_statistics() with many strata against gpc_counts() on the same data:
# matched sets of 2 + 2 subjects, and 10^4 strata over 200,000 subjects.
# Usage: Rscript bench/strata-scale.R [sets] [subjects] [strata]
# (run it with R_LIBS pointing at the build to time; threads capped at 2).
library(korvat)
args <- as.numeric(commandArgs(TRUE))
sets <- if (length(args) >= 1) args[1] else 5000
big_n <- if (length(args) >= 2) args[2] else 2e5
big_s <- if (length(args) >= 3) args[3] else 1e4
h <- gpc_hierarchy(gpc_tte("t", "e"), gpc_numeric("y", threshold = 0.5))
cohort <- function(n, strata, seed) {
  set.seed(seed)
  data.frame(s = rep(seq_len(strata), length.out = n)[order(rep(seq_len(strata), length.out = n))],
             arm = rep(c("a", "a", "b", "b"), length.out = n), t = rexp(n), e = rbinom(n, 1, 0.7),
             y = rnorm(n))
}
timed <- function(label, expr) {
  t <- system.time(suppressWarnings(expr))
  cat(sprintf("%-44s wall %7.2f s  cpu %7.2f s\n", label, t[["elapsed"]],
              t[["user.self"]] + t[["sys.self"]]))
  invisible(t[["elapsed"]])
}
cat(sprintf("korvat %s at %s; %s; load average %s\n", packageVersion("korvat"),
            find.package("korvat"),
            sub("model name\\s*:\\s*", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
            paste(readLines("/proc/loadavg"), collapse = " ")))
d <- cohort(4 * sets, sets, 1)
a <- timed(sprintf("gpc_counts, %d sets of 2 + 2", sets),
           gpc_counts(h, d, group = "arm", strata = "s", threads = 2))
b <- timed(sprintf("win_statistics, %d sets of 2 + 2", sets),
           win_statistics(h, d, group = "arm", strata = "s", threads = 2))
cat(sprintf("ratio win_statistics / gpc_counts: %.1f\n", b / a))
d <- cohort(big_n, big_s, 2)
timed(sprintf("gpc_counts, %g subjects in %g strata", big_n, big_s),
      gpc_counts(h, d, group = "arm", strata = "s", threads = 2))
timed(sprintf("win_statistics, %g subjects in %g strata", big_n, big_s),
      win_statistics(h, d, group = "arm", strata = "s", threads = 2))
# a stratum missing an arm, among 5 x 10^4: refused before any scan
d <- cohort(2e5, 5e4, 3)
d$arm[d$s == 5e4] <- "a"
timed("refusal: 1 of 5 x 10^4 strata without arm b",
      try(win_statistics(h, d, group = "arm", strata = "s", threads = 2), silent = TRUE))
