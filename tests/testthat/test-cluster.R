# The scans on the workers of a local PSOCK cluster must give the bits of the
# in-process scans. One cluster of two workers serves the whole file; the test
# that stops a worker runs last.

start_workers <- function(n) {
  cl <- tryCatch(parallel::makePSOCKcluster(n), error = function(e) NULL)
  if (is.null(cl)) return(NULL)
  # the workers must load the korvat under test, wherever it is installed
  parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths())
  cl
}

cl <- start_workers(2)
withr::defer(if (!is.null(cl)) try(parallel::stopCluster(cl), silent = TRUE))
# A cluster runs the pair scan: the in-process calls it is compared with run
# it too (counting gives the same sums; test-counting.R).
withr::local_options(korvat.evaluation = "pairs")
need_workers <- function() skip_if(is.null(cl), "could not start PSOCK workers on this machine")

h3 <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_tte("event_time", "event"),
                    gpc_numeric("qol_change", threshold = 5))
trial <- korvat_trial[1:150, ]

# Runs `code` with korvat's internal function `name` replaced by `value` on
# one worker, and puts the original back afterwards.
with_worker_function <- function(worker, name, value, code) {
  set <- function(name, value) utils::assignInNamespace(name, value, "korvat")
  original <- parallel::clusterCall(cl[worker], function(name) get(name, asNamespace("korvat")),
                                    name)[[1]]
  parallel::clusterCall(cl[worker], set, name, value)
  on.exit(try(parallel::clusterCall(cl[worker], set, name, original), silent = TRUE))
  force(code)
}

worker_sessions_left <- function(workers = cl) {
  unlist(parallel::clusterCall(workers, function() length(ls(korvat:::worker_sessions))))
}

test_that("range routines return per-block records that add up to the whole scan", {
  hd <- korvat:::hierarchy_for_data(h3, trial)
  n <- nrow(hd$data)
  B <- length(kv("cpp_row_blocks", n, 9L)) - 1L
  whole <- kv("cpp_stream_counts", hd$rules, hd$data, 9L, 1L)
  parts <- rbind(kv("cpp_range_counts", hd$rules, hd$data, integer(), 9L, 0L, 4L, 2L),
                 kv("cpp_range_counts", hd$rules, hd$data, integer(), 9L, 4L, B, 1L))
  expect_equal(nrow(parts), B)
  expect_identical(unname(colSums(parts)), c(whole$counts, whole$uninf, whole$cens_tie))
  # a block's record is the count of its own pairs
  bounds <- kv("cpp_row_blocks", n, 9L)
  pairs_per_block <- sapply(seq_len(B), function(t)
    sum(n - 1 - seq(bounds[t], bounds[t + 1] - 1)))
  expect_equal(rowSums(parts[, 1:4]), pairs_per_block)

  # per-subject tables: threads 1 and 2 and a split range give the whole scan
  code <- ifelse(trial$arm == trial$arm[1], 2L, 1L)
  whole <- kv("cpp_stream_cross", hd$rules, hd$data, code, 9L, 1L)
  one <- kv("cpp_range_cross", hd$rules, hd$data, code, integer(), 9L, 0L, B, 1L)
  two <- kv("cpp_range_cross", hd$rules, hd$data, code, integer(), 9L, 0L, B, 2L)
  expect_identical(one, two)
  expect_identical(one$cross_sums, whole$cross_sums)
  expect_identical(matrix(colSums(one$by_level), ncol = 3), whole$by_level)

  expect_error(kv("cpp_range_counts", hd$rules, hd$data, integer(), 9L, 3L, B + 1L, 1L),
               "outside the 9 blocks")
  expect_error(kv("cpp_range_totals", hd$rules, hd$data, integer(), 9L, 5L, 4L, 1L), "outside")
  expect_identical(nrow(kv("cpp_range_counts", hd$rules, hd$data, integer(), 9L, 4L, 4L, 1L)), 0L)
})

test_that("the scans of a range of blocks add up to the whole scan with either scoring", {
  # Kaplan-Meier scoring on both time-to-event rules, and a repeated endpoint
  hk <- gpc_hierarchy(gpc_tte("death_time", "death", scoring = "km"),
                      gpc_tte("event_time", "event", threshold = 30, scoring = "km"),
                      gpc_tte("event_time", "event", scoring = "km"),
                      gpc_numeric("qol_change", threshold = 5))
  hd <- korvat:::hierarchy_for_data(hk, trial)
  n <- nrow(hd$data)
  B <- length(kv("cpp_row_blocks", n, 9L)) - 1L
  code <- ifelse(trial$arm == trial$arm[1], 2L, 1L)
  pooled <- integer(n)
  groups <- as.integer(code - 1L)
  split_at <- function(f) list(f(0L, 4L, 2L), f(4L, B, 1L))
  counts <- split_at(function(a, b, th) kv("cpp_range_counts", hd$rules, hd$data, pooled, 9L, a, b, th))
  whole <- kv("cpp_km_counts", hd$rules, hd$data, pooled, 9L, 1L)
  expect_identical(nrow(counts[[1]]) + nrow(counts[[2]]), B)
  # the records are the per-block sums the whole scan adds in block order
  all_rows <- rbind(counts[[1]], counts[[2]])
  total <- numeric(ncol(all_rows))
  for (t in seq_len(B)) total <- total + all_rows[t, ]
  expect_identical(total, c(whole$counts, whole$uninf, whole$cens_tie))
  tot <- split_at(function(a, b, th) kv("cpp_range_totals", hd$rules, hd$data, pooled, 9L, a, b, th))
  whole <- kv("cpp_km_totals", hd$rules, hd$data, pooled, 9L, 2L)
  expect_equal(tot[[1]]$w + tot[[2]]$w, whole$w, tolerance = 1e-14)
  expect_equal(tot[[1]]$ties + tot[[2]]$ties, whole$ties, tolerance = 1e-14)
  expect_equal(sum(tot[[1]]$T, tot[[2]]$T), whole$T, tolerance = 1e-14)
  crs <- split_at(function(a, b, th) kv("cpp_range_cross", hd$rules, hd$data, code, groups, 9L, a, b, th))
  whole <- kv("cpp_km_cross", hd$rules, hd$data, code, groups, 9L, 1L)
  expect_equal(crs[[1]]$cross_sums + crs[[2]]$cross_sums, whole$cross_sums, tolerance = 1e-14)
  expect_equal(matrix(colSums(rbind(crs[[1]]$by_level, crs[[2]]$by_level)), ncol = 3),
               whole$by_level, tolerance = 1e-14)
  # a range routine given Kaplan-Meier rules needs the curves
  expect_error(kv("cpp_range_counts", hd$rules, hd$data, integer(), 9L, 0L, B, 1L),
               "curve must have at least")

  # the pairs across two groups, every level: any split of the blocks, and
  # ranges past the plan's last block, give the whole scan (Gehan: to the bit)
  for (rules in list(korvat:::hierarchy_for_data(h3, trial)$rules, hd$rules)) {
    km <- any(vapply(rules, function(r) isTRUE(r$km), logical(1)))
    ord <- order(code)
    d <- hd$data[ord, , drop = FALSE]
    if (!km) d <- korvat:::hierarchy_for_data(h3, trial)$data[ord, , drop = FALSE]
    bounds <- as.integer(c(sum(code == 1L), n))
    curve <- if (km) as.integer(code[ord] - 1L) else integer()
    wt <- as.numeric(rep(0:3, length.out = n))
    whole <- kv("cpp_cross_levels", rules, d, bounds, wt, curve, 9L, 1L)
    parts <- list(kv("cpp_range_cross_levels", rules, d, bounds, wt, curve, 9L, 0L, 3L, 2L),
                  kv("cpp_range_cross_levels", rules, d, bounds, wt, curve, 9L, 3L, 7L, 1L),
                  kv("cpp_range_cross_levels", rules, d, bounds, wt, curve, 9L, 7L, 100L, 1L))
    sum_of <- function(x) Reduce(`+`, lapply(parts, `[[`, x))
    for (x in c("wins", "losses", "ties", "uninf", "cens_tie", "n_pairs")) {
      if (km) expect_equal(sum_of(x), whole[[x]], tolerance = 1e-14, label = x)
      else expect_identical(sum_of(x), whole[[x]], label = x)
    }
  }
  expect_error(kv("cpp_range_cross_levels", korvat:::hierarchy_for_data(h3, trial)$rules,
                  hd$data, c(10L, n), numeric(), integer(), 9L, 3L, 2L, 1L), "outside")
})

test_that("range totals agree with a plain loop over pairs", {
  hd <- korvat:::hierarchy_for_data(h3, trial[1:40, ])
  n <- nrow(hd$data)
  ap <- kv("cpp_all_pairs", n)
  W <- kv("cpp_score_segment", hd$rules, hd$data, ap$i, ap$j, integer())$W
  w <- ties <- numeric(n)
  for (k in seq_along(W)) {
    a <- ap$i[k]; b <- ap$j[k]
    w[a] <- w[a] + W[k]; w[b] <- w[b] - W[k]
    if (W[k] == 0L) { ties[a] <- ties[a] + 1; ties[b] <- ties[b] + 1 }
  }
  r <- kv("cpp_range_totals", hd$rules, hd$data, integer(), 6L, 0L, 6L, 2L)
  expect_identical(r$w, w)
  expect_identical(r$ties, ties)
  expect_identical(sum(r$T), as.double(sum(W == 0L)))
})

test_that("gpc_counts, win_statistics and the outcome totals on the cluster equal the in-process bits", {
  need_workers()
  for (blocks in c(7L, 40L)) {
    expect_identical(gpc_counts(h3, trial, group = "arm", blocks = blocks, cluster = cl),
                     gpc_counts(h3, trial, group = "arm", blocks = blocks, threads = 2))
  }
  # threads per worker and the default blocks
  expect_identical(gpc_counts(h3, trial, threads = 2, cluster = cl)[c("levels", "uninformative")],
                   gpc_counts(h3, trial)[c("levels", "uninformative")])
  expect_identical(win_statistics(h3, trial, group = "arm", blocks = 12, cluster = cl),
                   win_statistics(h3, trial, group = "arm", blocks = 12))
  hd <- korvat:::hierarchy_for_data(h3, trial)
  s <- korvat:::open_cluster(cl, hd[c("rules", "data")], nrow(hd$data), 1L, 11L)
  expect_identical(korvat:::outcome_totals(korvat:::attach_session(hd, s), 11L, 1L),
                   korvat:::outcome_totals(hd, 11L, 1L))
  korvat:::close_cluster(s)
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("strata, levels and Kaplan-Meier scoring on the cluster", {
  need_workers()
  expect_identical(
    win_statistics(h3, trial, group = "arm", strata = "sex", blocks = 9, cluster = cl),
    win_statistics(h3, trial, group = "arm", strata = "sex", blocks = 9))
  expect_identical(gpc_counts(h3, trial, group = "arm", strata = "sex", blocks = 9, cluster = cl),
                   gpc_counts(h3, trial, group = "arm", strata = "sex", blocks = 9))
  # Kaplan-Meier scoring: the workers' fractional sums added worker by worker
  km <- gpc_hierarchy(gpc_tte("death_time", "death", scoring = "km"),
                      gpc_tte("event_time", "event", scoring = "km"))
  expect_equal(gpc_counts(km, trial, group = "arm", strata = "sex", blocks = 9, cluster = cl),
               gpc_counts(km, trial, group = "arm", strata = "sex", blocks = 9), tolerance = 1e-13)
  for (km_se in c("curves", "fixed"))
    expect_equal(win_statistics(km, trial, group = "arm", strata = "sex", blocks = 9,
                                km_se = km_se, cluster = cl),
                 win_statistics(km, trial, group = "arm", strata = "sex", blocks = 9,
                                km_se = km_se), tolerance = 1e-13)
  fit_c <- btd(~ arm + age, trial, km, blocks = 9, cluster = cl, quiet = TRUE)
  fit_p <- btd(~ arm + age, trial, km, blocks = 9, quiet = TRUE)
  expect_equal(coef(fit_c), coef(fit_p), tolerance = 1e-10)
  expect_equal(vcov(fit_c), vcov(fit_p), tolerance = 1e-10)
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("a Kaplan-Meier bootstrap on the workers draws what it draws in the process", {
  need_workers()
  # each worker estimates the resample's curves from the weighted rows it holds
  km <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 30, scoring = "km"),
                      gpc_tte("event_time", "event", scoring = "km"))
  draws <- function(...) {
    set.seed(8)
    win_statistics(km, trial, group = "arm", strata = "sex", inference = "bootstrap", n_boot = 4,
                   blocks = 9, ...)$bootstrap[[1]]$draws
  }
  expect_equal(c(draws(cluster = cl)), c(draws()), tolerance = 1e-12)
})

test_that("every scan of win_statistics() runs on the workers, none in the calling process", {
  need_workers()
  called <- character()
  original <- korvat:::call_native
  trace_native <- function(.NAME, ...) {
    called <<- c(called, if (is.list(.NAME)) .NAME$name else as.character(.NAME))
    original(.NAME, ...)
  }
  utils::assignInNamespace("call_native", trace_native, "korvat")
  on.exit(utils::assignInNamespace("call_native", original, "korvat"), add = TRUE)
  runs <- list(list(strata = NULL, inference = "normal"), list(strata = "sex", inference = "normal"),
               list(strata = NULL, inference = "permutation"),
               list(strata = "sex", inference = "bootstrap"))
  for (run in runs) {
    called <- character()
    ws <- win_statistics(h3, trial, group = "arm", strata = run$strata, inference = run$inference,
                         n_perm = 20, n_boot = 2, blocks = 9, cluster = cl, progress = FALSE)
    scans <- grep("stream|outcome_totals|km_|compact|range|cpp_cross_levels", called, value = TRUE)
    expect_identical(scans, character(), label = sprintf("scans in the calling process (%s): %s",
                                                         run$inference, toString(scans)))
    expect_false(is.null(ws$counts))
  }
  utils::assignInNamespace("call_native", original, "korvat")
  expect_identical(win_statistics(h3, trial, group = "arm", blocks = 9, cluster = cl)$counts,
                   win_statistics(h3, trial, group = "arm", blocks = 9)$counts)
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("a cluster of one worker works", {
  need_workers()
  expect_identical(win_statistics(h3, trial, group = "arm", blocks = 10, cluster = cl[1]),
                   win_statistics(h3, trial, group = "arm", blocks = 10))
})

test_that("blocks are split over workers in proportion to their threads", {
  expect_identical(korvat:::split_blocks(32L, c(1L, 1L)),
                   data.frame(from = c(0L, 16L), to = c(16L, 32L)))
  expect_identical(korvat:::split_blocks(32L, c(3L, 1L)),
                   data.frame(from = c(0L, 24L), to = c(24L, 32L)))
  # fewer blocks than workers: some workers get an empty range
  expect_identical(korvat:::split_blocks(1L, c(1L, 1L, 1L))$to - korvat:::split_blocks(1L, c(1L, 1L, 1L))$from,
                   c(0L, 1L, 0L))
  expect_identical(korvat:::default_cluster_blocks(c(32L, 32L)), 512L)
  expect_identical(korvat:::default_cluster_blocks(1L), 32L)
})

test_that("a cluster argument that is not a cluster is refused", {
  expect_error(gpc_counts(h3, trial, cluster = "node1"), class = "korvat_error_cluster")
  expect_error(gpc_counts(h3, trial, cluster = list()), "makePSOCKcluster")
})

test_that("a worker with another korvat version stops the call before any data is sent", {
  need_workers()
  # this session pretends to run another version (testthat here may predate
  # local_mocked_bindings)
  real <- korvat:::korvat_version
  utils::assignInNamespace("korvat_version", function() "0.0.1", "korvat")
  on.exit(utils::assignInNamespace("korvat_version", real, "korvat"))
  err <- expect_error(gpc_counts(h3, trial, cluster = cl), class = "korvat_error_cluster_version")
  expect_match(conditionMessage(err), "worker 1 of 2 (host", fixed = TRUE)
  expect_match(conditionMessage(err), sprintf("has korvat %s, but this R session has korvat 0.0.1",
                                              packageVersion("korvat")), fixed = TRUE)
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("a worker that fails names itself and its blocks, and the cluster stays usable", {
  need_workers()
  err <- with_worker_function(2L, "run_cluster_task", function(...) stop("disk full"),
    expect_error(gpc_counts(h3, trial, blocks = 10, cluster = cl),
                 class = "korvat_error_cluster_worker"))
  expect_match(conditionMessage(err),
               "cluster worker 2 of 2 \\(host [^)]*\\) failed on row blocks 6 to 10 of 10: disk full")
  expect_identical(err$worker, 2L)
  expect_identical(worker_sessions_left(), c(0L, 0L))
  expect_identical(gpc_counts(h3, trial, blocks = 10, cluster = cl),
                   gpc_counts(h3, trial, blocks = 10))
})

test_that("answers still owed by the workers when a call is cut short are collected on exit", {
  need_workers()
  hd <- korvat:::hierarchy_for_data(h3, trial)
  s <- korvat:::open_cluster(cl, hd[c("rules", "data")], nrow(hd$data), 1L, 10L)
  # as if the call had been interrupted between sending and receiving
  korvat:::node_send(cl[[2]], korvat:::cluster_task, list(s$key, "counts", 0L, 10L, 1L, list()))
  korvat:::owe(cl[[2]], 1L)
  korvat:::close_cluster(s)
  expect_identical(worker_sessions_left(), c(0L, 0L))
  expect_identical(gpc_counts(h3, trial, blocks = 10, cluster = cl),
                   gpc_counts(h3, trial, blocks = 10))
})

test_that("a worker still busy with an interrupted call gives a classed error, then settles", {
  need_workers()
  # as if a call had been interrupted while worker 2 computed for some seconds
  korvat:::node_send(cl[[2]], function() {
    Sys.sleep(4)
    TRUE
  }, list())
  korvat:::owe(cl[[2]], 1L)
  e <- tryCatch(gpc_counts(h3, trial, blocks = 10, cluster = cl), error = function(e) e)
  expect_s3_class(e, "korvat_error_cluster_busy")
  expect_match(conditionMessage(e), "worker 2 of 2 .* make a new cluster")
  Sys.sleep(4)
  # the late answer is read and dropped; the cluster is in step again
  expect_identical(gpc_counts(h3, trial, blocks = 10, cluster = cl),
                   gpc_counts(h3, trial, blocks = 10))
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("btd on the cluster gives the in-process fit, bit for bit", {
  need_workers()
  strip <- function(fit) fit[setdiff(names(fit), c("call", "threads"))]
  for (ties in c(TRUE, FALSE)) {
    here <- btd(~ arm + age + sex, trial, h3, ties = ties, blocks = 12, quiet = TRUE)
    there <- btd(~ arm + age + sex, trial, h3, ties = ties, blocks = 12, quiet = TRUE,
                 cluster = cl)
    expect_identical(strip(there), strip(here))
  }
  # the workers fit the standardised design too: units change no fit
  big <- btd(~ arm + age + sex, transform(trial, age = age * 1e8), h3, ties = FALSE, blocks = 12,
             quiet = TRUE, cluster = cl)
  expect_equal(coef(big) * c(1, 1e8, 1), coef(here), tolerance = 1e-8)
  expect_equal(big$loglik, here$loglik, tolerance = 1e-10)
  one <- btd(~ arm + age, trial, h3, blocks = 7, threads = 2, quiet = TRUE, cluster = cl[1])
  expect_identical(strip(one), strip(btd(~ arm + age, trial, h3, blocks = 7, quiet = TRUE)))
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("a cluster fit too large for this session's memory is refused before any pass", {
  need_workers()
  withr::local_options(korvat.memory_limit = 5000)
  e <- tryCatch(btd(~ arm, trial, h3, cluster = cl, blocks = 64), error = function(e) e)
  expect_s3_class(e, "korvat_error_memory")
  expect_equal(e$arg, "blocks")
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("btd refuses a cluster for fits it cannot spread", {
  need_workers()
  expect_error(btd(~ arm, trial, h3, engine = "reference", cluster = cl),
               class = "korvat_error_cluster")
  expect_error(btd(~ arm, trial, h3, pairs = cbind(1:3, 2:4), cluster = cl),
               class = "korvat_error_cluster")
  expect_error(btd(~ arm, trial, h3, strata = "sex", cluster = cl), class = "korvat_error_cluster")
})

test_that("a worker failing inside the optimiser's evaluations stops btd with its name", {
  need_workers()
  failing_eval <- local(function(state, task, from, to, threads, args) {
    if (task == "eval") stop("out of memory")
    original(state, task, from, to, threads, args)
  }, envir = list2env(list(original = korvat:::run_cluster_task), parent = baseenv()))
  err <- with_worker_function(1L, "run_cluster_task", failing_eval,
    expect_error(btd(~ arm + age, trial, h3, blocks = 10, quiet = TRUE, cluster = cl),
                 class = "korvat_error_cluster_worker"))
  expect_match(conditionMessage(err),
               "cluster worker 1 of 2 \\(host [^)]*\\) failed on row blocks 1 to 5 of 10: out of memory")
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("a time limit inside gpc_power() leaves the cluster in step", {
  need_workers()
  h <- gpc_hierarchy(gpc_numeric("y"))
  gen <- function(n) data.frame(arm = rep(c("a", "b"), each = n), y = rnorm(2 * n))
  long <- tryCatch({
    setTimeLimit(elapsed = 0.8, transient = TRUE)
    gpc_power(h, gen, n = 200, n_sim = 1e5, seed = 1, progress = FALSE, cluster = cl)
  }, error = function(e) e, finally = setTimeLimit())
  expect_match(conditionMessage(long), "time limit")
  # parallel's own next call gets its own answers, not the trials' late ones
  expect_identical(parallel::clusterCall(cl, function() "ok"), list("ok", "ok"))
  here <- gpc_power(h, gen, n = c(10, 20), n_sim = 40, seed = 2, progress = FALSE)
  expect_identical(gpc_power(h, gen, n = c(10, 20), n_sim = 40, seed = 2, progress = FALSE,
                             cluster = cl), here)
  expect_identical(worker_sessions_left(), c(0L, 0L))
})

test_that("generate reaches the workers with what it names, and says how to send the rest", {
  need_workers()
  h <- gpc_hierarchy(gpc_numeric("y"))
  top <- globalenv()
  assign("korvat_test_shift", 0.7, envir = top)
  assign("korvat_test_draw", function(n) rnorm(n, rep(c(0, korvat_test_shift), each = n / 2)),
         envir = top)
  environment(top$korvat_test_draw) <- top
  withr::defer(rm(list = c("korvat_test_shift", "korvat_test_draw"), envir = top))
  # defined at top level, calling a top-level function that reads a top-level value
  gen <- function(n) data.frame(arm = rep(c("a", "b"), each = n), y = korvat_test_draw(2 * n))
  environment(gen) <- top
  here <- gpc_power(h, gen, n = 10, n_sim = 20, seed = 3, progress = FALSE)
  expect_identical(gpc_power(h, gen, n = 10, n_sim = 20, seed = 3, progress = FALSE, cluster = cl),
                   here)
  # reached through a string, it cannot be found on the workers
  hidden <- function(n) data.frame(arm = rep(c("a", "b"), each = n),
                                   y = get("korvat_test_draw")(2 * n))
  environment(hidden) <- top
  e <- expect_error(gpc_power(h, hidden, n = 10, n_sim = 20, seed = 3, progress = FALSE,
                              cluster = cl), class = "korvat_error")
  expect_match(conditionMessage(e), "clusterExport")
  expect_identical(parallel::clusterCall(cl, function() "ok"), list("ok", "ok"))
})

test_that("a worker that stops during a call stops the call with its name and blocks", {
  need_workers()
  parallel::clusterCall(cl[2], utils::assignInNamespace, "run_cluster_task",
                        function(...) quit(save = "no"), "korvat")
  err <- expect_error(gpc_counts(h3, trial, blocks = 10, cluster = cl),
                      class = "korvat_error_cluster_worker")
  expect_match(conditionMessage(err),
               "cluster worker 2 of 2 \\(host [^)]*\\) failed on row blocks 6 to 10 of 10: the connection was lost")
  # the surviving worker was cleaned up
  expect_identical(worker_sessions_left(cl[1]), 0L)
})

test_that("the row-block plan refuses a missing or negative number of rows", {
  for (n in list(NA_integer_, -1L, 1e300))
    # 1e300 reaches the routine as NA, with a warning from the conversion
    expect_error(suppressWarnings(kv("cpp_row_blocks", n, 3L)), "n must be a number of rows")
})

test_that("the block-range scans refuse missing block numbers", {
  d <- cbind(c(1, 2, 3), c(1, 0, 1))
  r <- list(list(type = 1L, col = 0L, col2 = 0L, elig = -1L, na_rule = 0L, sign = 1, thr = 0,
                 ctie = 0L))
  expect_error(kv("cpp_range_totals", r, d, integer(), 3L, NA_integer_, 1L, 1L), "block range")
  expect_error(kv("cpp_range_counts", r, d, integer(), 3L, 0L, NA_integer_, 1L), "block range")
})

test_that("a worker killed during a call is named at once and its cluster marked broken", {
  skip_on_os("windows")
  two <- start_workers(2)
  skip_if(is.null(two), "could not start PSOCK workers on this machine")
  on.exit(try(parallel::stopCluster(two), silent = TRUE))
  pids <- unlist(parallel::clusterCall(two, Sys.getpid))
  h <- gpc_hierarchy(gpc_numeric("y"))
  gen <- function(n) data.frame(arm = rep(c("a", "b"), each = n), y = rnorm(2 * n))
  system(sprintf("sleep 1; kill -9 %d", pids[2]), wait = FALSE)
  # the survivor keeps simulating: the death is seen on the dead worker's
  # connection, not after the survivor's work (the limit only stops a hang)
  e <- tryCatch({
    setTimeLimit(elapsed = 60, transient = TRUE)
    gpc_power(h, gen, n = 200, n_sim = 1e5, seed = 1, progress = FALSE, cluster = two)
  }, error = function(e) e, finally = setTimeLimit())
  expect_s3_class(e, "korvat_error_cluster_worker")
  expect_identical(e$worker, 2L)
  expect_match(conditionMessage(e), "worker 2 of 2 .* the connection was lost")
  expect_error(gpc_counts(h3, trial, cluster = two), "leave that worker out \\(cl\\[-2\\]\\)",
               class = "korvat_error_cluster_broken")
  # the survivor is in step
  expect_identical(gpc_counts(h3, trial, blocks = 10, cluster = two[1]),
                   gpc_counts(h3, trial, blocks = 10))
})
