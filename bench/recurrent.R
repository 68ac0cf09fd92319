# The recurrent-event rule against the time-to-event rule, each alone, on the
# same simulated cohort: n subjects with on average two events each over a
# follow-up of 0.5 to 3 years, one thread, 64 row blocks, nanoseconds of
# processor time per pair through cpp_stream_counts (best of three), for the
# automatic vector build and for the rule walk.
# Usage: Rscript bench/recurrent.R [n]  (default 20000)
suppressPackageStartupMessages(library(korvat))
# the routines, folded ones through their successors (tests/testthat/helper-korvat.R)
kv <- local({
  h <- new.env()
  sys.source(file.path("tests", "testthat", "helper-korvat.R"), h)
  h$kv
})

args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args)) args[1] else 20000L

set.seed(1)
fu <- runif(n, 0.5, 3)
rate <- rgamma(n, shape = 2, rate = 2) * 2 / mean(fu)  # two events per subject on average
cohort <- data.frame(fu = fu, death = rbinom(n, 1, 0.3))
cohort$hosp <- lapply(seq_len(n), function(i) sort(runif(rpois(1, rate[i] * fu[i]), 0, fu[i])))
cohort$first <- vapply(cohort$hosp, function(x) if (length(x)) x[1] else NA_real_, numeric(1))
cohort$first_time <- ifelse(is.na(cohort$first), fu, cohort$first)
cohort$any <- as.numeric(!is.na(cohort$first))

rules <- list(
  tte = gpc_tte("fu", "death"),
  tte_shared = gpc_tte("first_time", "any", window = "shared", followup = "fu"),
  recurrent = gpc_recurrent("hosp", "fu"))

time_it <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(1:3, function(k) {
    gc(FALSE)
    sum(system.time(eval(expr, env))[c("user.self", "sys.self")])
  }, numeric(1)))
}

pairs <- n * (n - 1) / 2
cat(sprintf("n = %d, %.2f events per subject, %s\n", n, mean(lengths(cohort$hosp)),
            format(Sys.time(), "%Y-%m-%d %H:%M")))
cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
for (build in c("auto", "walk")) {
  kv("cpp_outcome_kernel", build)
  active <- kv("cpp_outcome_kernel", "")$active
  for (name in names(rules)) {
    hd <- korvat:::hierarchy_for_data(rules[[name]], cohort)
    wall <- system.time(kv("cpp_stream_counts", hd$rules, hd$data, 64L, 1L))[["elapsed"]]
    cpu <- time_it(kv("cpp_stream_counts", hd$rules, hd$data, 64L, 1L))
    cat(sprintf("%-7s %-11s %6.2f ns per pair (processor), %6.2f (wall, one run)\n", active, name,
                1e9 * cpu / pairs, 1e9 * wall / pairs))
  }
}
kv("cpp_outcome_kernel", "auto")
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
