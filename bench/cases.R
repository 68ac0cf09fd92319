# The benchmark cases of bench/run.R. Adding a case is one more entry of
# bench_cases: bench_case(subject, name, n, run = function(data, threads,
# state) ...), with `data`, `setup` and `teardown` when the default cohort
# (bench_cohort() in harness.R) is not what the case needs. Sizes are chosen
# so that `make bench` takes a few minutes at 2 threads; `--scale` changes
# them all.

gehan <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25),
                       gpc_tte("prog_time", "prog"), gpc_numeric("score", threshold = 0.5))
km <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25, scoring = "km"),
                    gpc_tte("prog_time", "prog", scoring = "km"),
                    gpc_numeric("score", threshold = 0.5))

start_cluster <- function(d, threads) {
  cl <- parallel::makePSOCKcluster(2)
  parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths())
  invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(korvat))))
  # the workers' first scan opens their session; that is setup, not the case
  invisible(gpc_counts(gehan, bench_cohort(50), cluster = cl))
  cl
}
stop_cluster <- function(cl) parallel::stopCluster(cl)

bench_cases <- list(
  bench_case("Counts per level", "counts_gehan", 20000,
             function(d, threads, state) gpc_counts(gehan, d, threads = threads),
             note = "`gpc_counts()`, 3 levels, Gehan"),
  bench_case("Counts per level", "counts_groups_gehan", 20000,
             function(d, threads, state) gpc_counts(gehan, d, group = "arm", threads = threads),
             note = "`gpc_counts()` with two groups (counting where it can)"),
  bench_case("Counts per level", "counts_groups_pairs", 20000,
             function(d, threads, state)
               gpc_counts(gehan, d, group = "arm", threads = threads, evaluation = "pairs"),
             note = "the same by the pair scan (`evaluation = \"pairs\"`)"),
  bench_case("Win statistics", "winstats_gehan", 10000,
             function(d, threads, state) win_statistics(gehan, d, group = "arm", threads = threads),
             note = "`win_statistics()`, per-level table, Gehan (counting where it can)"),
  bench_case("Win statistics", "winstats_gehan_pairs", 10000,
             function(d, threads, state)
               win_statistics(gehan, d, group = "arm", threads = threads, evaluation = "pairs"),
             note = "the same by the pair scan"),
  bench_case("Win statistics", "winstats_strata_gehan", 10000,
             function(d, threads, state)
               win_statistics(gehan, d, group = "arm", strata = "centre", threads = threads),
             note = "the same within 3 strata"),
  bench_case("Win statistics", "winstats_permutation", 4000,
             function(d, threads, state)
               win_statistics(gehan, d, group = "arm", inference = "permutation", n_perm = 1000,
                              progress = FALSE, threads = threads),
             note = "1,000 permutations"),
  bench_case("Win statistics", "winstats_km", 4000,
             function(d, threads, state) win_statistics(km, d, group = "arm", threads = threads),
             note = "Kaplan-Meier scoring of both event times"),
  bench_case("Bradley-Terry-Davidson fit", "btd_totals", 20000,
             function(d, threads, state)
               btd(~ arm + age + sex + bmi, d, gehan, threads = threads, quiet = TRUE),
             note = "`btd()`, p = 4 with ties, totals engine (default)"),
  bench_case("Bradley-Terry-Davidson fit", "btd_small", 300,
             function(d, threads, state)
               btd(~ arm + age + sex + bmi, d, gehan, threads = threads, quiet = TRUE),
             note = "a small fit, where the formula front and the checks are a larger share"),
  bench_case("Bradley-Terry-Davidson fit", "btd_reference_stream", 3000,
             function(d, threads, state)
               btd(~ arm + age + sex + bmi, d, gehan, engine = "reference", path = "stream",
                   threads = threads, quiet = TRUE),
             note = "the reference engine, pairs streamed"),
  bench_case("Bradley-Terry-Davidson fit", "btd_km", 3000,
             function(d, threads, state)
               btd(~ arm + age + sex + bmi, d, km, threads = threads, quiet = TRUE),
             note = "Kaplan-Meier scoring"),
  bench_case("Calibration", "calibration", 10000,
             function(d, threads, state) calibration(state$fit, threads = threads),
             setup = function(d, threads)
               list(fit = btd(~ arm + age + sex + bmi, d, gehan, threads = threads, quiet = TRUE)),
             note = "`calibration()` of a fitted `btd()`, 10 bins"),
  bench_case("On a cluster", "cluster_counts", 20000,
             function(d, threads, state) gpc_counts(gehan, d, group = "arm", cluster = state),
             setup = start_cluster, teardown = stop_cluster,
             note = "`gpc_counts()` on 2 PSOCK workers (their processor time is not counted)"),
  bench_case("On a cluster", "cluster_btd", 20000,
             function(d, threads, state)
               btd(~ arm + age + sex + bmi, d, gehan, cluster = state, quiet = TRUE),
             setup = start_cluster, teardown = stop_cluster,
             note = "`btd()` on 2 PSOCK workers")
)
