# Malformed-input campaign against every registered routine of korvat.
#
# Usage: Rscript fuzz.R [--calls N] [--seed S] [--lib PATH]
#
# Call k is drawn from its own seed (seed + k), so any call can be rebuilt.
# The calls run in a child R process that logs each call before making it; if
# the child dies (a crash, not an R error), the parent reports the call that
# killed it, rebuilds it for the report and carries on from the next call.
# Exits non-zero when any call crashed.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  k <- match(name, args)
  if (is.na(k) || k == length(args)) default else args[[k + 1L]]
}
n_calls <- as.integer(opt("--calls", "2000"))
seed <- as.integer(opt("--seed", "20261215"))
lib <- opt("--lib", "")
child_from <- as.integer(opt("--child-from", "0"))
log_file <- opt("--log", "")
# Under AddressSanitizer a failed `new` aborts instead of throwing
# std::bad_alloc, so a request for more memory than the machine has (nbins of
# INT_MAX: 120 GB of bins) would read as a crash. --sanitizer replaces that
# one value; the normal build's campaign keeps it and must see an R error.
sanitizer <- "--sanitizer" %in% args
# Only for checking the harness itself: the child kills itself at this call.
kill_at <- as.integer(opt("--kill-at", "0"))
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(korvat))

rule <- function(type, col, col2 = 0L, elig = -1L, na_rule = 0L, sign = 1, thr = 0, ctie = 0L,
                 km = NULL)
  c(list(type = type, col = col, col2 = col2, elig = elig, na_rule = na_rule, sign = sign,
         thr = thr, ctie = ctie), if (!is.null(km)) list(km = km))

# A valid small problem: every routine's arguments, by name.
valid_args <- function(n) {
  data <- cbind(round(rexp(n), 1), rbinom(n, 1, 0.6), round(rnorm(n), 1), rbinom(n, 1, 0.8))
  hier <- list(rule(2L, 0L, 1L, thr = 0.2), rule(1L, 2L, elig = 3L, na_rule = 2L))
  X <- matrix(round(rnorm(n * 2), 2), n, 2)
  ap <- .Call("_korvat_cpp_all_pairs", n, PACKAGE = "korvat")
  W <- sample(-1:1, length(ap$i), replace = TRUE)
  codes <- as.raw(sample(0:6, length(ap$i), replace = TRUE))
  # The totals engine reads a design of distinct covariate rows: coarse
  # covariates so that rows collapse, strata sorted so that the subjects come
  # in stratum order (what the score pass needs) or none.
  strata <- if (runif(1) < 0.5) integer() else sort(rep(1:2, length.out = n))
  des <- .Call("_korvat_cpp_totals_model",
               list(step = "design", X = matrix(as.numeric(sample(0:2, n * 2, replace = TRUE)), n, 2),
                    strata = strata, collapse = TRUE), PACKAGE = "korvat")
  K <- length(des$m)
  # one block's record; a design of one row has no pair between rows, no block
  eta_blocks <- function(to) .Call("_korvat_cpp_totals_model",
                                   list(step = "likelihood", X = des$X, m = des$m,
                                        stratum_end = des$stratum_end,
                                        beta = c(0.1, -0.2), log_delta = -0.5, use_delta = TRUE,
                                        need_info = TRUE, blocks = 3L, block_from = 0L,
                                        block_to = to, threads = 1L, records = TRUE),
                                   PACKAGE = "korvat")
  records <- tryCatch(eta_blocks(1L), error = function(e) eta_blocks(0L))
  km_hier <- list(rule(2L, 0L, 1L, thr = 0.2, km = TRUE),
                  rule(1L, 2L, elig = 3L, na_rule = 2L, km = FALSE))
  # the cross-level scan's rows: one or two strata, each a run of its first
  # group then its second (0-based ends)
  mid <- sample(seq_len(n - 1L), 1)
  bounds <- if (n >= 4L && runif(1) < 0.5) {
    cut <- sample(2:(n - 2L), 1)
    as.integer(c(sample(0:cut, 1), cut, sample(cut:n, 1), n))
  } else as.integer(c(mid, n))
  # calibration on the fit's pairs: all pairs, the pairs within runs of rows
  # (each row's end of its run), or an explicit list either way round
  row_stratum_end <- if (runif(1) < 0.5) integer() else
    as.integer(ifelse(seq_len(n) <= mid, mid, n))
  pick <- if (runif(1) < 0.5) integer() else sort(sample(length(ap$i), sample(length(ap$i), 1)))
  flip <- runif(length(pick)) < 0.5
  calib_eta <- round(rnorm(n), 1)
  # the score pass reads the compact store (all pairs, no strata) or the
  # hierarchy; Kaplan-Meier scores serve no strata in it
  score_codes <- if (length(strata) || runif(1) < 0.5) raw(0) else codes
  score_hier <- if (length(strata) || runif(1) < 0.5) hier else km_hier
  # the score pass's sums over a split of its blocks (one block at these
  # sizes: an empty part and a full one), for the merge
  score_part <- function(to) .Call("_korvat_cpp_totals_model",
                                   list(step = "score_sums", X = des$X, m = des$m,
                                        stratum_end = des$stratum_end,
                                        group = des$group, rules = score_hier, data = data,
                                        codes = score_codes, beta = c(0.1, -0.2),
                                        log_delta = -0.5, use_delta = TRUE, blocks = 3L,
                                        block_from = 0L, block_to = to, threads = 1L,
                                        records = TRUE), PACKAGE = "korvat")$sums
  parts <- tryCatch(list(score_part(0L), score_part(1L)), error = function(e) list())
  q <- 3L  # two coefficients and the ties parameter
  info <- crossprod(matrix(rnorm(q * (q + 2)), q + 2, q)) + diag(q)
  v <- list(hierarchy = hier, data = data, X = X, i = ap$i, j = ap$j, W = W, sel = integer(),
       n = n, index = as.numeric(seq_along(ap$i)), beta = c(0.1, -0.2), log_delta = -0.5,
       use_delta = TRUE, need_hessian = TRUE, beta_start = c(0, 0), log_delta_start = 0,
       max_iter = 20L, tol = 1e-8, lambda_start = 1e-3, verbose = FALSE, blocks = 3L,
       threads = 2L, tile = 4L, group = rep(1:2, length.out = n), eta = rnorm(n), delta = 0.5,
       nbins = 4L, codes = codes,
       # a kernel name that selects nothing: the fuzz must leave "auto" in place
       which = "",
       strata = strata, collapse = TRUE, design_X = des$X, m = des$m,
       stratum_end = des$stratum_end, design_group = des$group,
       w = round(rnorm(K), 1), T = as.numeric(sample(0:5, 1)), need_info = TRUE,
       records = records, evaluator = NULL, evaluation = sample(0:2, 1),
       score_codes = score_codes, km_hierarchy = km_hier, score_hierarchy = score_hier,
       parts = parts,
       curve = sample(0:1, n, replace = TRUE), block_from = 0L, block_to = 1L,
       U = matrix(round(rnorm(n * q), 2), n, q), C = matrix(round(rnorm(q * q * 2), 2), q * q, 2),
       info = info, m_pairs = n * (n - 1) / 2,
       any_hierarchy = if (runif(1) < 0.5) hier else km_hier, bounds = bounds,
       weight = if (runif(1) < 0.5) numeric() else as.numeric(sample(0:3, n, replace = TRUE)),
       calib_eta = calib_eta, dmax = max(abs(outer(calib_eta, calib_eta, "-"))) / 2,
       row_stratum_end = row_stratum_end,
       calib_i = as.integer(ifelse(flip, ap$j[pick], ap$i[pick])),
       calib_j = as.integer(ifelse(flip, ap$i[pick], ap$j[pick])),
       # the split of undecided cross pairs: the first n_ref rows against the
       # rest, per-subject tables of missing outcomes and eligibility per rule
       n_ref = sample(0:n, 1),
       split_unknown = cbind(as.integer(is.na(data[, 1])), as.integer(is.na(data[, 3]))),
       split_applies = cbind(rep(1L, n), as.integer(data[, 4] != 0)),
       split_tte = c(1L, 0L), records_flag = runif(1) < 0.5,
       count_rows = seq_len(n), count_members = sort(sample(n, max(1L, n %/% 3L))))
  # Derived from the values above without a further draw, so that the other
  # routines' values stay those of the same seed: Gehan's split, or
  # Kaplan-Meier scoring from the two groups' curves;
  v$split_curve <- if (v$n_ref %% 2L == 0L) integer() else rep(0:1, c(v$n_ref, n - v$n_ref))
  # competing events: a fifth column holds each competing event's time (NA for
  # none), which the Kaplan-Meier rule names as its `ctime`
  comp <- !is.na(data[, 1]) & data[, 2] == 0 & seq_len(n) %% 3L == 0L
  v$cif_data <- cbind(data, ifelse(comp, data[, 1], NA_real_))
  v$cif_hierarchy <- list(c(rule(2L, 0L, 1L, thr = 0.2, km = TRUE), list(ctime = 4L)))
  v$cif_level <- 1L
  # the curves' scores of listed pairs or the incidence curves, in turn
  v$curves_what <- c("pair_scores", "cif")[(n + v$n_ref) %% 2L + 1L]
  v$curves_rules <- if (v$curves_what == "cif") v$cif_hierarchy else v$km_hierarchy
  v$curves_data <- if (v$curves_what == "cif") v$cif_data else v$data
  # the wave log and the wave length (negative: the default length)
  v$wave_reset <- TRUE
  v$wave_seconds <- -1
  # range sums of eight weights per subject
  v$channel_W <- matrix(round(rnorm(n * 8L), 1), n, 8L)
  # the housekeeping task, in turn over the calls' sizes
  v$house_task <- c("release_threads", "idle_processors", "check_interrupt", "wave_log",
                    "wave_seconds", "outcome_kernel", "totals_kernel",
                    "row_blocks")[(n + v$n_ref) %% 8L + 1L]
  # the totals engine's step, in turn; the design's X or the fit's
  v$totals_step <- c("design", "fit", "vcov", "likelihood",
                     "score_sums")[(n + v$n_ref) %% 5L + 1L]
  v$totals_X <- if (v$totals_step == "design") v$X else v$design_X
  # the counting evaluator's sum, in turn over the calls' sizes
  v$count_sum <- c("covers", "cross_levels", "all_pairs", "km_cross_influence", "against",
                   "channels", "cross_levels_rows", "all_pairs_rows", "cross_levels_lean",
                   "rows_col_sums", "cumulated_rows", "group_sums", "level_steps",
                   "cross_sums")[(n + v$n_ref) %% 14L + 1L]
  # the tables win statistics take from a count's columns: per-subject wins
  # and losses per level (here of two levels), ties, a divisor per row
  v$count_wins <- v$U[, 1:2, drop = FALSE]
  v$count_losses <- abs(v$U[, 2:3, drop = FALSE])
  v$count_ties <- v$U[, 3]
  v$count_d <- if (n %% 2L == 0L) 2 else rep(2, length(v$count_rows))
  # the curves' influence on the two groups' sums, or on a fit's score.
  if (n %% 2L == 1L) v["influence_group"] <- list(rep(1:2, length.out = n))
  else v["influence_X"] <- list(X)
  # the totals engine's merges of block records, in one call of three
  if (n %% 3L == 0L) {
    v["likelihood_parts"] <- list(records)
    v["score_parts"] <- list(parts)
  }
  # the merge's parts of the step that takes them
  v["totals_parts"] <- list(switch(v$totals_step, likelihood = v[["likelihood_parts"]],
                                   score_sums = v[["score_parts"]]))
  v
}

signature <- list(
  cpp_openmp_threads = character(),
  cpp_score_segment = c("hierarchy", "data", "i", "j", "sel"),
  cpp_all_pairs = "n",
  cpp_index_to_pair = c("index", "n"),
  cpp_btd_eval = c("X", "i", "j", "W", "beta", "log_delta", "use_delta", "need_hessian"),
  cpp_fit_btd = c("X", "i", "j", "W", "use_delta", "beta_start", "log_delta_start", "max_iter",
                  "tol", "lambda_start", "verbose"),
  cpp_vcov_btd = c("X", "i", "j", "W", "beta", "log_delta", "use_delta"),
  cpp_cross_sums = c("i", "j", "W", "group"),
  cpp_stream_counts = c("hierarchy", "data", "blocks", "threads"),
  cpp_stream_fit = c("X", "hierarchy", "data", "use_delta", "beta_start", "log_delta_start",
                     "max_iter", "tol", "lambda_start", "verbose", "blocks", "threads"),
  cpp_stream_vcov = c("X", "hierarchy", "data", "beta", "log_delta", "use_delta", "blocks",
                      "threads", "tile"),
  cpp_stream_cross = c("hierarchy", "data", "group", "blocks", "threads"),
  cpp_stream_calib = c("hierarchy", "data", "eta", "delta", "nbins", "blocks", "threads"),
  cpp_compact_build = c("hierarchy", "data", "blocks", "threads"),
  cpp_compact_fit = c("X", "codes", "use_delta", "beta_start", "log_delta_start", "max_iter",
                      "tol", "lambda_start", "verbose", "blocks", "threads"),
  cpp_compact_vcov = c("X", "codes", "beta", "log_delta", "use_delta", "blocks", "threads",
                       "tile"),
  # the evaluator stays NULL: an R function there would only fuzz the fuzz's
  # own function
  cpp_totals_model = c(step = "totals_step", X = "totals_X", strata = "strata",
                       collapse = "collapse", m = "m", stratum_end = "stratum_end",
                       group = "design_group", rules = "score_hierarchy", data = "data",
                       codes = "score_codes", w = "w", T = "T", beta = "beta",
                       log_delta = "log_delta", use_delta = "use_delta", need_info = "need_info",
                       beta_start = "beta_start", log_delta_start = "log_delta_start",
                       max_iter = "max_iter", tol = "tol", lambda_start = "lambda_start",
                       verbose = "verbose", blocks = "blocks", block_from = "block_from",
                       block_to = "block_to", threads = "threads", records = "records_flag",
                       parts = "totals_parts", evaluator = "evaluator",
                       evaluation = "evaluation", U = "U", C = "C", info = "info",
                       m_pairs = "m_pairs", n = "n"),
  # routines of one named argument list: the list's element names, each with
  # the valid value it takes
  cpp_counts = c(rules = "any_hierarchy", data = "data", curve = "curve", blocks = "blocks",
                 block_from = "block_from", block_to = "block_to", threads = "threads",
                 records = "records_flag"),
  cpp_totals = c(rules = "any_hierarchy", data = "data", curve = "curve", blocks = "blocks",
                 block_from = "block_from", block_to = "block_to", threads = "threads",
                 records = "records_flag"),
  cpp_cross = c(rules = "any_hierarchy", data = "data", group = "group", curve = "curve",
                blocks = "blocks", block_from = "block_from", block_to = "block_to",
                threads = "threads", records = "records_flag"),
  cpp_levels = c(rules = "any_hierarchy", data = "data", bounds = "bounds", weight = "weight",
                 curve = "curve", blocks = "blocks", block_from = "block_from",
                 block_to = "block_to", threads = "threads"),
  cpp_split = c(rules = "any_hierarchy", data = "data", n_ref = "n_ref", unknown = "split_unknown",
                applies = "split_applies", tte = "split_tte", curve = "split_curve",
                blocks = "blocks", threads = "threads"),
  cpp_influence = c(rules = "km_hierarchy", data = "data", curve = "curve",
                    group = "influence_group", X = "influence_X", use_delta = "use_delta",
                    blocks = "blocks", threads = "threads"),
  cpp_calibration = c(rules = "any_hierarchy", data = "data", eta = "calib_eta", delta = "delta",
                      nbins = "nbins", dmax = "dmax", stratum_end = "row_stratum_end",
                      i = "calib_i", j = "calib_j", blocks = "blocks", threads = "threads"),
  cpp_curves = c(what = "curves_what", rules = "curves_rules", data = "curves_data",
                 curve = "curve", i = "i", j = "j", level = "cif_level"),
  cpp_housekeeping = c(task = "house_task", reset = "wave_reset", seconds = "wave_seconds",
                       which = "which", n = "n", blocks = "blocks"),
  cpp_count = c(sum = "count_sum", rules = "any_hierarchy", data = "data", side = "group",
                stratum = "strata", weight = "weight", rows = "count_rows",
                members = "count_members", W = "channel_W", M = "count_wins",
                d = "count_d", wins = "count_wins", losses = "count_losses", ties = "count_ties",
                L = "channel_W"))
# Arguments never replaced: see cpp_totals_model above.
fixed <- "evaluator"

# The routines fuzzed are those of `signature`, called in turn. To add a routine:
# give its argument names here, in order; give a valid value for any new
# argument name in valid_args(), and near-valid shapes in specific_pool().
routines <- names(signature)
# A registered routine without an entry is reported; with --strict (`make
# fuzz`, the test suite's bounded run) it stops the run before any call, so
# that a new routine cannot go unfuzzed.
table <- getDLLRegisteredRoutines("korvat")$.Call
registered <- sub("^_korvat_", "", names(table))
unfuzzed <- setdiff(registered, routines)
strict <- "--strict" %in% args
if (strict && length(unfuzzed)) {
  cat("NOT FUZZED (registered, no entry in the harness table):", paste(unfuzzed, collapse = ", "),
      "\n")
  quit(status = 1)
}
# An entry whose argument count is not the routine's would only fuzz R's
# arity check: stop at once, naming it.
arity <- vapply(table, function(r) r$numParameters, numeric(1))
names(arity) <- registered
known <- intersect(routines, registered)
# a routine of one named list takes one argument
takes <- vapply(signature, function(sig) if (is.null(names(sig))) length(sig) else 1L, 1L)
wrong <- known[arity[known] != takes[known]]
if (length(wrong))
  stop("fuzz harness: the argument list of ", paste(sprintf("%s (%d given, %d taken)", wrong,
       takes[wrong], as.integer(arity[wrong])), collapse = ", "),
       " does not match the registered routine")
gone <- setdiff(routines, registered)
if (length(gone)) stop("fuzz harness: not registered: ", paste(gone, collapse = ", "))

imax <- .Machine$integer.max
# Values any argument may be replaced by.
generic_pool <- function(n) list(
  NULL, "a", c("a", "b"), list(), list(1, 2), character(), numeric(), integer(), logical(),
  NA, NA_integer_, NA_real_, Inf, -Inf, NaN, TRUE, FALSE, 0L, -1L, 1L, 2L, 3L, imax, -imax,
  1e10, -1e10, 2.5, -0.5, c(1, 2), rep(1L, n + 1L), rep(0, n - 1L), seq_len(n), matrix(0, 0, 0),
  matrix(0, 0, 3), matrix(0, 3, 0), matrix(1:6, 2), matrix(c(1, NA, Inf, -Inf), 2),
  matrix("a", 2, 2), as.raw(1:3), raw(0), complex(real = 1, imaginary = 1), 1e300,
  function(x) x, quote(a), new.env())

bad_rule <- function(n) {
  r <- rule(2L, 0L, 1L)
  switch(sample(16, 1),
    { r$thr <- NULL; r },
    { r$col <- NULL; r },
    { r$extra <- 1; r },
    { r$col <- sample(c(4L, 99L, -1L, -imax, imax, NA_integer_), 1); r },
    { r$col2 <- sample(c(4L, 99L, -1L, imax, NA_integer_), 1); r },
    { r$elig <- sample(c(4L, 99L, imax), 1); r },
    { r$type <- sample(list(NA_integer_, 1L, 0L, -5L, imax), 1)[[1]]; r },
    { r$col <- 0:1; r },
    { r$sign <- sample(list(NaN, Inf, 0, -1, "x"), 1)[[1]]; r },
    { r$thr <- sample(list(NaN, -Inf, Inf, -1, NA), 1)[[1]]; r },
    unlist(r),
    { names(r) <- NULL; r },
    NULL,
    { r$ctie <- NA_integer_; r$na_rule <- imax; r },
    { r$km <- sample(list(NA, "x", c(TRUE, FALSE), logical(), NULL, 2.5), 1)[[1]]; r },
    { r <- rule(1L, 2L, km = TRUE); r })
}

# Values for particular arguments: shapes near the valid ones.
specific_pool <- function(name, v, n) {
  switch(name,
    hierarchy = list(list(), list(NULL), list(bad_rule(n)), c(v$hierarchy, list(bad_rule(n))),
                     rep(v$hierarchy, 43), rep(list(rule(1L, 2L)), 85), list(list()),
                     v$hierarchy[[1]], "hierarchy"),
    data = list(v$data[-1, , drop = FALSE], rbind(v$data, v$data[1, ]), v$data[, 1:2],
                v$data[0, , drop = FALSE], matrix(NA_real_, n, 4), matrix(Inf, n, 4),
                v$data[, 1], v$data[1, , drop = FALSE]),
    X = list(v$X[-1, , drop = FALSE], rbind(v$X, 0), v$X[, 1, drop = FALSE], v$X[, 0],
             v$X[0, , drop = FALSE], cbind(v$X, 1), matrix(NA_real_, n, 2),
             matrix(c(1e300, -1e300), n, 2), matrix(1L, n, 2)),
    i = , j = list(replace(v[[name]], 1, 0L), replace(v[[name]], 1, n + 1L),
                   replace(v[[name]], 2, NA), replace(v[[name]], 1, -imax), v[[name]][-1],
                   c(v[[name]], 1L), integer(), rep(1L, 1000)),
    W = list(replace(v$W, 1, 2L), replace(v$W, 1, NA), v$W[-1], integer(), rep(imax, length(v$W))),
    sel = list(c(3L, 1L), 0L, length(v$i) + 1L, NA_integer_, -1L, rep(1L, 50), imax),
    index = list(c(0, 1), length(v$i) + 1, NA, Inf, -1, 1e19, 2^62, 0.5, numeric()),
    n = list(-1L, 0L, 1L, 2L, imax, -imax, NA_integer_, 94868331L),
    beta = , beta_start = list(0, c(0, 0, 0), numeric(), c(NA, 0), c(Inf, 0), c(1e300, -1e300)),
    group = list(v$group[-1], integer(), c(NA, v$group[-1]), rep(1L, n)),
    eta = list(numeric(), v$eta[-1], rep(NA, n), rep(Inf, n), c(-Inf, rep(1, n - 1L))),
    codes = , score_codes = list(v$codes[-1], c(v$codes, as.raw(1)), raw(0), as.raw(rep(255, length(v$codes))),
                 as.raw(rep(254, length(v$codes)))),
    nbins = list(0L, -1L, NA_integer_, 1L, 1000L),
    tile = list(0L, -1L, NA_integer_, imax, 1L),
    blocks = , threads = list(0L, -1L, NA_integer_, imax, 1000L, 1L),
    max_iter = list(0L, -1L, NA_integer_, 1L, 200L),
    delta = list(-1, NA, NaN, Inf, 0, 1e-300),
    log_delta = , log_delta_start = list(NA, NaN, Inf, -Inf, 40, -40, 800),
    tol = , lambda_start = list(NA, NaN, -1, 0, Inf, 1e300),
    bounds = list(v$bounds[-1], rev(v$bounds), c(v$bounds, n), replace(v$bounds, 1, -1L),
                  replace(v$bounds, 1, NA), replace(v$bounds, length(v$bounds), n + 1L),
                  replace(v$bounds, length(v$bounds), n - 1L), c(0L, 0L, v$bounds), c(n, n),
                  integer(), rep(imax, 2)),
    weight = list(rep(-1, n), replace(rep(1, n), 1, NA), replace(rep(1, n), 1, Inf), rep(1, n - 1L),
                  rep(1e300, n), rep(0, n)),
    calib_eta = list(numeric(), v$calib_eta[-1], rep(NA, n), rep(Inf, n), c(-Inf, rep(1, n - 1L)),
                     c(NaN, rep(0, n - 1L)), rep(1e300, n)),
    dmax = list(-1, NA, NaN, Inf, 0, 1e-300, 1e300),
    row_stratum_end = list(rep(n, n - 1L), seq_len(n) - 1L, rep(n + 1L, n), rep(NA_integer_, n),
                           rev(seq_len(n)), seq_len(n), rep(imax, n)),
    calib_i = , calib_j = list(replace(v$i, 1, 0L), replace(v$i, 1, n + 1L), replace(v$i, 2, NA),
                               v[[name]][-1], c(v[[name]], 1L), v$i, rep(1L, 5), -v$i),
    parts = list(list(), v$parts[1], c(v$parts, v$parts), list(raw(0)), list(NULL), list(1, 2),
                 lapply(v$parts, function(x) x[-1]), lapply(v$parts, function(x) c(x, as.raw(0))),
                 lapply(v$parts, function(x) as.raw(rep(255, length(x))))),
    km_hierarchy = , score_hierarchy = , any_hierarchy = ,
    curves_rules = c(specific_pool("hierarchy", v, n),
                     list(list(rule(2L, 0L, 1L, km = TRUE), rule(2L, 2L, 3L, km = TRUE)),
                          list(rule(2L, 0L, 1L, km = NA)), list(rule(1L, 2L, km = TRUE)))),
    which = list("", "auto", "nope", NA_character_, c("auto", "nope"), character(), "AUTO"),
    strata = list(v$group[-1], c(NA, v$group[-1]), rev(v$group), rep(-imax, n), rep(imax, n),
                  rep(1L, n + 1L)),
    design_X = list(v$design_X[-1, , drop = FALSE], rbind(v$design_X, 0),
                    v$design_X[, 1, drop = FALSE], v$design_X[0, , drop = FALSE],
                    replace(v$design_X, 1, NA), replace(v$design_X, 1, Inf)),
    m = list(v$m[-1], c(v$m, 1), v$m + 0.5, replace(v$m, 1, 0), replace(v$m, 1, NA),
             replace(v$m, 1, Inf), v$m * 2, rep(2^31, length(v$m)), rev(v$m)),
    stratum_end = list(v$stratum_end[-1], c(v$stratum_end, length(v$m)), rev(v$stratum_end),
                       replace(v$stratum_end, 1, 0L), replace(v$stratum_end, 1, NA),
                       replace(v$stratum_end, 1, length(v$m) + 1L), seq_along(v$m),
                       rep(imax, length(v$m))),
    design_group = list(v$design_group[-1], c(v$design_group, 1L), rev(v$design_group),
                        replace(v$design_group, 1, 0L), replace(v$design_group, 1, NA),
                        replace(v$design_group, 1, length(v$m) + 1L), rep(1L, n)),
    w = list(v$w[-1], c(v$w, 1), replace(v$w, 1, NA), replace(v$w, 1, Inf), v$w * 1e300),
    T = list(-1, NA, NaN, Inf, 1e300, 0),
    records = list(v$records[-1, , drop = FALSE], rbind(v$records, 0),
                   v$records[, 0, drop = FALSE], cbind(v$records, v$records),
                   replace(v$records, 1, NA), replace(v$records, 1, Inf)),
    curve = list(v$curve[-1], c(v$curve, 0L), integer(), replace(v$curve, 1, 64L),
                 replace(v$curve, 1, -1L), replace(v$curve, 1, NA), rep(63L, n), seq_len(n) - 1L,
                 rep(imax, n)),
    block_from = , block_to = list(-1L, NA_integer_, imax, -imax, 0L, 1L, 2L, 3L, 100L),
    U = list(v$U[-1, , drop = FALSE], v$U[, -1, drop = FALSE], v$U[0, , drop = FALSE],
             replace(v$U, 1, NA), replace(v$U, 1, Inf)),
    C = list(v$C[-1, , drop = FALSE], v$C[, 0, drop = FALSE], replace(v$C, 1, NaN)),
    info = list(matrix(0, 3, 3), v$info[-1, , drop = FALSE], v$info[, -1, drop = FALSE],
                replace(v$info, 1, NA), -v$info, matrix(0, 0, 0), v$info * 1e300),
    m_pairs = list(0, -1, NA, Inf, 1e-300, 1e300),
    list(NA, 0L))
}

# Call k: a routine, its arguments, and which of them were replaced.
make_call <- function(k) {
  set.seed(seed + k)
  routine <- routines[[(k - 1L) %% length(routines) + 1L]]
  n <- sample(c(2L, 3L, 5L, 12L), 1)
  v <- valid_args(n)
  sig <- signature[[routine]]
  named <- !is.null(names(sig))
  a <- v[sig]
  changed <- character()
  if (length(sig)) {
    times <- sample(0:3, 1, prob = c(0.1, 0.55, 0.25, 0.1))
    for (t in seq_len(times)) {
      nm <- sample(setdiff(sig, fixed), 1)
      pool <- if (runif(1) < 0.5) generic_pool(n) else specific_pool(nm, v, n)
      val <- pool[sample(length(pool), 1)]
      if (sanitizer && nm == "nbins" && identical(val[[1]], imax)) val <- list(1000L)
      a[nm] <- val  # keeps NULL as an element
      changed <- c(changed, nm)
    }
  }
  if (named) {
    # one named list: its elements under the routine's names; sometimes one
    # dropped, or the whole list replaced
    a <- stats::setNames(unname(a), names(sig))
    u <- runif(1)
    if (u < 0.1) {
      drop <- sample(names(a), 1)
      a[[drop]] <- NULL
      changed <- c(changed, paste0("-", drop))
    } else if (u < 0.15) {
      a <- sample(generic_pool(n), 1)[[1]]
      changed <- c(changed, "args")
    }
    return(list(routine = routine, args = list(a), changed = unique(changed), n = n))
  }
  list(routine = routine, args = unname(a), changed = unique(changed), n = n)
}

run_child <- function(from, to, log_file) {
  con <- file(log_file, open = "a")
  for (k in seq.int(from, to)) {
    cl <- make_call(k)
    writeLines(sprintf("CALL %d %s", k, cl$routine), con)
    flush(con)
    if (k == kill_at) tools::pskill(Sys.getpid(), tools::SIGSEGV)
    res <- tryCatch({
      suppressWarnings(utils::capture.output(
        do.call(.Call, c(list(paste0("_korvat_", cl$routine)), cl$args, list(PACKAGE = "korvat")))))
      "ok"
    }, error = function(e) "error")
    # the kernel choice and the wave length are process-wide: whatever the
    # call did, the calls after it run on the automatic choice and the
    # default length
    if (cl$routine == "cpp_housekeeping") {
      .Call("_korvat_cpp_housekeeping", list(task = "outcome_kernel", which = "auto"),
            PACKAGE = "korvat")
      .Call("_korvat_cpp_housekeeping", list(task = "wave_seconds", seconds = -1),
            PACKAGE = "korvat")
    }
    writeLines(sprintf("RES %d %s %s", k, cl$routine, res), con)
  }
  writeLines("DONE", con)
  close(con)
}

if (child_from > 0L) {
  run_child(child_from, n_calls, log_file)
  quit(status = 0)
}

# Parent: run children until every call has been made. Idle OpenMP threads
# sleep rather than spin between the many small parallel regions.
if (!nzchar(Sys.getenv("OMP_WAIT_POLICY"))) Sys.setenv(OMP_WAIT_POLICY = "passive")
log_file <- tempfile("korvat-fuzz-", fileext = ".log")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
rscript <- file.path(R.home("bin"), "Rscript")
crashes <- list()
from <- 1L
started <- Sys.time()
while (from <= n_calls) {
  status <- system2(rscript, c(shQuote(script), "--calls", n_calls, "--seed", seed,
                               "--child-from", from, "--log", shQuote(log_file),
                               "--kill-at", kill_at, if (sanitizer) "--sanitizer",
                               if (nzchar(lib)) c("--lib", shQuote(lib))),
                    stdout = FALSE, stderr = tempfile())
  lines <- readLines(log_file)
  if (length(lines) && lines[length(lines)] == "DONE" && status == 0) break
  last <- grep("^CALL ", lines, value = TRUE)
  k <- if (length(last)) as.integer(strsplit(last[length(last)], " ")[[1]][2]) else 0L
  # a child that dies before logging a call of its own would otherwise be
  # restarted on the same call for ever
  if (k < from) stop("the fuzz child failed before call ", from, " (status ", status, ")")
  cl <- make_call(k)
  crashes[[length(crashes) + 1L]] <- cl
  cat(sprintf("CRASH at call %d: %s (status %s), replaced arguments: %s\n", k, cl$routine, status,
              paste(cl$changed, collapse = ", ")))
  cat("  arguments:", paste(utils::capture.output(utils::str(cl$args, give.attr = FALSE)),
                            collapse = "\n  "), "\n")
  cat(sprintf("RES %d %s crash\n", k, cl$routine), file = log_file, append = TRUE)
  from <- k + 1L
}
res <- grep("^RES ", readLines(log_file), value = TRUE)
parts <- do.call(rbind, strsplit(res, " "))
tab <- table(factor(parts[, 3], levels = routines), factor(parts[, 4], levels = c("ok", "error", "crash")))
cat(sprintf("korvat fuzz: %d calls with seed %d in %.0f s\n", nrow(parts), seed,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
print(tab)
cat(sprintf("%d crashes\n", length(crashes)))
if (length(unfuzzed))
  cat("NOT FUZZED (registered, no entry in the harness table):", paste(unfuzzed, collapse = ", "), "\n")
quit(status = if (length(crashes) || (strict && length(unfuzzed))) 1 else 0)
