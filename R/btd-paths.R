# The fits of btd.fit(), one function per engine and path: btd_fitter()
# chooses one for a call and the fit, and the jackknife's refits, run it.
# Each takes the standardised design X, the hierarchy data hd, `ties`, the
# control ctl and `run`: the fit's setting (blocks, threads, quiet, strata,
# the explicit pairs as positions i and j among the rows of X, the cluster
# session), with `start` (coefficients to start from) and `vcov` (whether to
# take the covariance pass). Each returns the optimiser's result ("opt"),
# the covariances ("cov"), the stored pairs of an explicit fit ("store"), the
# number of pairs, and "reports": what the fit says of its evaluations
# (fit$totals_evaluation, $covariance_evaluation, $covariance_note; none for
# the pair-by-pair fits). The totals fits also return the sandwich's score
# sums ("scores"), which cluster-robust covariances add up by cluster.

# The fit of an engine and a (resolved) path on the session of the call's
# backend (R/execution.R): in this process one per engine and path; off it
# the totals fit on the workers. Combinations none of these fits were
# refused by btd.fit() (refuse_combination()).
btd_fitter <- function(engine, path, session = process_backend)
  backend_fitter(session, engine, path)

backend_fitter.korvat_remote <- function(b, engine, path) fit_totals_workers

backend_fitter.korvat_process <- function(b, engine, path) {
  if (path == "pairs") return(fit_explicit_pairs)
  switch(paste(engine, path),
         "totals stream" = fit_totals_stream,
         "totals compact" = fit_totals_compact,
         "reference stream" = fit_reference_stream,
         "reference compact" = fit_reference_compact)
}

# The totals fit on the workers of a cluster's or a future plan's session
# (R/cluster-btd.R); the jackknife's refits run in the process.
fit_totals_workers <- function(X, hd, ties, ctl, run, start = NULL, vcov = TRUE) {
  fitted <- fit_totals_cluster(X, hd, ties, ctl, run$session, run$quiet)
  fitted$reports <- list(totals_evaluation = hd$evaluation, covariance_evaluation = "pairs",
                         covariance_note = if (ctl$covariance != "pairs")
                           backend_gap(run$session))
  fitted
}

fit_totals_stream <- function(X, hd, ties, ctl, run, start = NULL, vcov = TRUE)
  fit_totals_path("stream", X, hd, ties, ctl, run$blocks, run$threads, run$quiet, run$strata,
                  start, vcov)

fit_totals_compact <- function(X, hd, ties, ctl, run, start = NULL, vcov = TRUE)
  fit_totals_path("compact", X, hd, ties, ctl, run$blocks, run$threads, run$quiet, run$strata,
                  start, vcov)

# The pair-by-pair fits start where `start` says, or at zero.
start_beta <- function(start, X) if (is.null(start)) rep(0, ncol(X)) else start$beta
start_log_delta <- function(start) if (is.null(start)) 0 else start$log_delta

# Only the listed pairs, decided once: their outcomes are kept with the fit
# (fit$pairs), from which calibration() reads them.
fit_explicit_pairs <- function(X, hd, ties, ctl, run, start = NULL, vcov = TRUE) {
  n <- nrow(X)
  check_all_pairs_fit_memory("pairs", n, ncol(X), ties, run$blocks)
  pr <- run$pairs
  n_pairs <- length(pr$i)
  if (n_pairs == 0L) abort("`pairs` holds no pair of usable rows")
  announce(run$quiet, n_pairs, "explicit pairs", n)
  W <- call_native(`_korvat_cpp_score_segment`, hd$rules, hd$data, pr$i, pr$j, integer())$W
  opt <- call_native(`_korvat_cpp_fit_btd`, X, pr$i, pr$j, W, ties, start_beta(start, X),
                     start_log_delta(start), ctl$max_iter, ctl$tol, ctl$lambda_start, ctl$verbose)
  cov <- if (vcov) call_native(`_korvat_cpp_vcov_btd`, X, pr$i, pr$j, W, opt$beta, ld_or0(opt), ties)
  list(opt = opt, cov = cov, store = list(i = pr$i, j = pr$j, W = W), n_pairs = n_pairs)
}

# The reference engine over all pairs from a compact store of one byte per
# pair, built once.
fit_reference_compact <- function(X, hd, ties, ctl, run, start = NULL, vcov = TRUE) {
  n <- nrow(X)
  check_all_pairs_fit_memory("compact", n, ncol(X), ties, run$blocks)
  n_pairs <- n * (n - 1) / 2
  announce(run$quiet, n_pairs, sprintf("a compact store of %s", format_bytes(n_pairs)), n)
  cb <- call_native(`_korvat_cpp_compact_build`, hd$rules, hd$data, run$blocks, run$threads)
  opt <- call_native(`_korvat_cpp_compact_fit`, X, cb$codes, ties, start_beta(start, X),
                     start_log_delta(start), ctl$max_iter, ctl$tol, ctl$lambda_start, ctl$verbose,
                     run$blocks, run$threads)
  cov <- if (vcov) call_native(`_korvat_cpp_compact_vcov`, X, cb$codes, opt$beta, ld_or0(opt), ties,
                               run$blocks, run$threads, ctl$tile)
  list(opt = opt, cov = cov, store = NULL, n_pairs = n_pairs)
}

# The reference engine over all pairs, deciding them again at every
# evaluation and storing nothing.
fit_reference_stream <- function(X, hd, ties, ctl, run, start = NULL, vcov = TRUE) {
  n <- nrow(X)
  check_all_pairs_fit_memory("stream", n, ncol(X), ties, run$blocks)
  n_pairs <- n * (n - 1) / 2
  announce(run$quiet, n_pairs, "streaming (nothing stored)", n)
  opt <- call_native(`_korvat_cpp_stream_fit`, X, hd$rules, hd$data, ties, start_beta(start, X),
                     start_log_delta(start), ctl$max_iter, ctl$tol, ctl$lambda_start, ctl$verbose,
                     run$blocks, run$threads)
  cov <- if (vcov) call_native(`_korvat_cpp_stream_vcov`, X, hd$rules, hd$data, opt$beta,
                               ld_or0(opt), ties, run$blocks, run$threads, ctl$tile)
  list(opt = opt, cov = cov, store = NULL, n_pairs = n_pairs)
}

# The totals engine: each subject's wins minus losses and the tied pairs are
# counted once; the fit then needs only the linear predictors, evaluated over
# pairs of groups of identical covariate rows; one more pass over the pairs at
# the estimates gives the sandwich's score sums. `path = "compact"` keeps a
# compact store for that pass instead of deciding the pairs again.
fit_totals_path <- function(path, X, hd, ties, ctl, blocks, threads, quiet, strata, start = NULL,
                            vcov = TRUE) {
  n <- nrow(X)
  s <- strata_codes(strata, n)
  if (!is.null(s)) {
    # Subjects ordered by stratum: each stratum is then one run of rows, which
    # is what the covariance pass walks; the order changes no result.
    o <- order(s)
    X <- X[o, , drop = FALSE]
    hd <- hd_subset(hd, rows = o)
    s <- s[o]
  }
  sizes <- if (is.null(s)) n else tabulate(s)
  n_pairs <- sum(sizes * (sizes - 1) / 2)
  if (n_pairs == 0) abort("`strata`: no stratum holds two subjects, so there is no pair to fit")
  how <- if (path == "compact") sprintf("totals, a compact store of %s", format_bytes(n_pairs))
         else "totals (nothing stored)"
  announce(quiet, n_pairs, how, n)
  # the design needs no pair: every buffer of the passes is known before the first
  des <- native_totals_model("design", X = X, strata = if (is.null(s)) integer() else s, collapse = TRUE)
  q <- ncol(X) + ties
  check_totals_fit_memory(path, n, length(des$m), q, blocks, threads, !is.null(s))
  if (uses_km(hd)) check_score_influence_memory(hd, q, blocks)
  if (uses_km(hd) && !is.null(s)) check_km_strata_memory(hd, n, s)
  tot <- strata_totals(hd, s, blocks, threads)
  wk <- group_sums(tot$w, des$group, length(des$m))
  opt <- native_totals_model("fit", X = des$X, m = des$m, stratum_end = des$stratum_end, w = wk,
                             T = tot$T, use_delta = ties,
                             beta_start = if (is.null(start)) rep(0, ncol(X)) else start$beta,
                             log_delta_start = if (is.null(start)) 0 else start$log_delta,
                             max_iter = ctl$max_iter, tol = ctl$tol,
                             lambda_start = ctl$lambda_start, verbose = ctl$verbose,
                             blocks = blocks, threads = threads, evaluator = NULL,
                             evaluation = evaluation_code(ctl$evaluation))
  if (!vcov) return(list(opt = opt, cov = NULL, store = NULL, n_pairs = n_pairs))
  choice <- count_scores_choice(ctl$covariance %||% "auto", hd, des, n_pairs,
                                drop(des$X %*% opt$beta), ties)
  if (choice$method == "rows") {
    sc <- count_scores(des, hd, opt, ties, tot, threads)
  } else if (choice$method == "range sums") {
    sc <- count_scores_continuous(des, hd, opt, ties, tot, threads)
  } else {
    codes <- if (path == "compact" && is.null(s))
      call_native(`_korvat_cpp_compact_build`, hd$rules, hd$data, blocks, threads)$codes else raw(0)
    sc <- totals_scores(des, hd, codes, opt, ties, n, q, blocks, threads)
  }
  # Kaplan-Meier scores come from the pooled curve, itself an estimate: each
  # subject's influence on the total score through the curve joins its score
  # (see ?km_scoring, Fits). Within strata each stratum has its own curve.
  if (uses_km(hd)) sc$U <- sc$U + km_score_influence(hd, des, s, ties, blocks, threads)
  cov <- native_totals_model("vcov", U = sc$U, C = sc$C, info = opt$neg_hessian, m_pairs = n_pairs,
                             n = n)
  # the score sums, rows back in the data's order, for cluster-robust covariances
  U <- sc$U
  if (!is.null(s)) U[o, ] <- sc$U
  list(opt = opt, cov = cov, store = NULL, n_pairs = n_pairs,
       scores = list(U = U, C = sc$C, info = opt$neg_hessian),
       reports = list(totals_evaluation = hd$evaluation,
                      covariance_evaluation = c(rows = "counting", `range sums` = "range sums",
                                                pairs = "pairs")[[choice$method]],
                      covariance_note = choice$note))
}

# The sandwich with the score sums of the subjects of a cluster added before
# their outer products are taken: the clusters, not the subjects, are the
# independent units. The own-pair correction and the scaling stay those of
# the subjects' U-statistic, so one subject per cluster gives the usual
# sandwich. The cluster totals fill the first rows of a matrix of n rows (the
# others zero), which the covariance core reads as it reads U.
cluster_robust_cov <- function(scores, cluster, n_pairs) {
  n <- nrow(scores$U)
  Uc <- rowsum(scores$U, cluster, reorder = FALSE)
  U <- matrix(0, n, ncol(scores$U))
  U[seq_len(nrow(Uc)), ] <- Uc
  native_totals_model("vcov", U = U, C = scores$C, info = scores$info, m_pairs = n_pairs, n = n)
}

# The covariance pass's per-subject score sums U and own-pair sums C: one
# visit of every pair at the estimates, its exact per-subject totals then
# turned into U and C (src/fit/score_pass.h).
totals_scores <- function(des, hd, codes, opt, ties, n, q, blocks, threads) {
  native_totals_model("score_sums", des$X, m = des$m, stratum_end = des$stratum_end,
                      group = des$group, rules = hd$rules, data = hd$data, codes = codes,
                      beta = opt$beta, log_delta = ld_or0(opt), use_delta = ties, blocks = blocks,
                      threads = threads)
}

# U and C from the covariance pass's sums over blocks that cover every block
# once (one call here, or the workers of a cluster in any split).
score_merge <- function(des, ties, parts) {
  native_totals_model("score_sums", des$X, m = des$m, stratum_end = des$stratum_end,
                      group = des$group, use_delta = ties, parts = parts)
}

# The optimiser's evaluation choice as the native code numbers it.
evaluation_code <- function(evaluation) {
  match(evaluation %||% "auto", c("auto", "exact", "expansion")) - 1L
}

# Number of blocks of the covariance pass: whole groups of
# native_limits$score_group_rows rows (kScoreGroupRows in
# src/fit/score_pass.h), at most `blocks`.
score_blocks <- function(n, blocks)
  as.integer(max(1L, min(blocks, ceiling(n / native_limits$score_group_rows))))

# Each subject's influence on the fit's total score through the pooled
# Kaplan-Meier curve its scores come from: the cohort's, or its stratum's
# (the rows are in stratum order).
km_score_influence <- function(hd, des, s, ties, blocks, threads) {
  x <- des$X[des$group, , drop = FALSE]
  influence <- function(rows)
    native_influence(hd$rules, hd_subset(hd, rows = rows)$data, X = x[rows, , drop = FALSE],
                     use_delta = ties, blocks = blocks, threads = threads)
  if (is.null(s)) return(influence(seq_len(nrow(x))))
  out <- matrix(0, nrow(x), ncol(x) + ties)
  for (k in unique(s)) {
    rows <- which(s == k)
    if (length(rows) >= 2L) out[rows, ] <- influence(rows)
  }
  out
}

# Per-group sums of per-subject totals, in group order.
group_sums <- function(x, group, K) {
  out <- numeric(K)
  s <- rowsum(x, group, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

# `strata` (already subset to the kept rows) as stratum numbers 1..S, or NULL.
strata_codes <- function(strata, n) {
  if (is.null(strata)) return(NULL)
  if (length(strata) != n) abort("`strata` must have one value per row used by the fit")
  if (anyNA(strata)) {
    bad <- which(is.na(strata))
    abort(class = "korvat_error_strata",
          sprintf("`strata` has missing values (rows %s): give every subject a stratum or drop those rows",
                  paste(bad[seq_len(min(5L, length(bad)))], collapse = ", ")))
  }
  match(strata, unique(strata))
}

# Outcome totals of the pairs within each stratum.
strata_totals <- function(hd, s, blocks, threads) {
  if (is.null(s)) return(outcome_totals(hd, blocks, threads))
  n <- nrow(hd$data)
  w <- numeric(n)
  ties <- numeric(n)
  T <- 0
  for (k in seq_len(max(s))) {
    idx <- which(s == k)
    if (length(idx) < 2L) next
    sub <- hd_subset(hd, rows = idx)
    tk <- outcome_totals(sub, blocks, threads)
    w[idx] <- tk$w
    ties[idx] <- tk$ties
    T <- T + tk$T
  }
  list(w = w, ties = ties, T = T)
}

ld_or0 <- function(opt) if (is.na(opt$log_delta)) 0 else opt$log_delta

announce <- function(quiet, n_pairs, how, n) {
  if (!quiet && n_pairs >= 1e6)
    inform(sprintf("btd: fitting %s pairs of %s subjects, %s",
                    format(n_pairs, big.mark = ",", scientific = FALSE),
                    format(n, big.mark = ","), how))
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.1f GiB", b / 2^30)
  else if (b >= 2^20) sprintf("%.1f MiB", b / 2^20)
  else sprintf("%.0f bytes", b)
}

# Row numbers of `data` to positions among the kept rows, dropping pairs that
# lost a row to na.action. A pair of a subject with itself is rejected; a pair
# listed twice counts twice.
explicit_pairs <- function(pairs, keep, n_data) {
  if (is.data.frame(pairs)) pairs <- as.matrix(pairs)
  if (!is.matrix(pairs) || ncol(pairs) != 2L || !is.numeric(pairs))
    abort("`pairs` must be a two-column numeric matrix or data frame of row numbers")
  # one pass for the range (NA when any is missing) and, for doubles, one
  # for whole numbers (2 x 10^7 integer pairs: 0.19 s, against 1.16 s for
  # four separate tests)
  r <- range(pairs)
  if (anyNA(r) || r[1] < 1 || r[2] > n_data ||
      (!is.integer(pairs) && !all(pairs == trunc(pairs))))
    abort(sprintf("`pairs` must hold row numbers between 1 and %d", n_data))
  self <- which(pairs[, 1] == pairs[, 2])
  if (length(self))
    abort(class = "korvat_error_pairs",
          sprintf("`pairs` compares a row with itself (pair %s): every pair needs two different rows",
                  paste(self[seq_len(min(5L, length(self)))], collapse = ", ")))
  pos <- match(seq_len(n_data), keep)
  i <- pos[pairs[, 1]]
  j <- pos[pairs[, 2]]
  ok <- !is.na(i) & !is.na(j)
  list(i = as.integer(i[ok]), j = as.integer(j[ok]))
}

# `strata` as given to btd(): a column name of `data` or one value per row.
strata_for_data <- function(strata, data) {
  resolve_column(strata, data, "strata", class = "korvat_error_strata", allow_na = TRUE)
}
