# A btd() fit of the totals engine on remote workers (a cluster's or a future
# plan's session, R/cluster.R). The steps are those of fit_totals_path(), with every pass over
# the pairs run on the workers:
#   1. the outcome totals: per-subject vectors, sent back once;
#   2. the design (distinct covariate rows, their sizes and each subject's
#      row) goes to the workers once;
#   3. each evaluation of the optimiser sends the coefficients and receives
#      one parameter-space record per block, merged here in block order;
#   4. the covariance's score pass sends back its per-subject score totals
#      once; exact fixed-point sums, so any split of its blocks gives the same.
# For a given `blocks`, every figure is the one of the in-process fit.
fit_totals_cluster <- function(X, hd, ties, ctl, session, quiet) {
  n <- nrow(X)
  n_pairs <- n * (n - 1) / 2
  announce(quiet, n_pairs, sprintf("totals on %d %s", session$workers, session$workers_are), n)
  des <- native_totals_model("design", X = X, strata = integer(), collapse = TRUE)
  check_cluster_fit_memory(n, length(des$m), ncol(X) + ties, session$blocks, session$workers)
  if (uses_km(hd)) check_score_influence_memory(hd, ncol(X) + ties, session$blocks)
  tot <- outcome_totals(attach_session(hd, session), session$blocks, NULL)
  wk <- group_sums(tot$w, des$group, length(des$m))
  remote_extend(session, list(X = des$X, m = des$m, stratum_end = des$stratum_end,
                               group = des$group))

  # The optimiser calls the evaluator from compiled code, which keeps only the
  # message of an R error; the worker's classed error is kept here and raised
  # again once the optimiser has stopped.
  failed <- NULL
  eta_blocks <- length(native_housekeeping("row_blocks", n = nrow(des$X),
                                            blocks = session$blocks)) - 1L
  evaluator <- function(beta, log_delta, need_info) {
    rec <- tryCatch(
      remote_run(session, "eval", list(beta = beta, log_delta = log_delta, use_delta = ties,
                                        need_info = need_info), eta_blocks),
      korvat_error = function(e) {
        failed <<- e
        stop(e)
      })
    do.call(cbind, rec)
  }
  opt <- tryCatch(
    native_totals_model("fit", X = des$X, m = des$m, stratum_end = des$stratum_end, w = wk,
                        T = tot$T, use_delta = ties, beta_start = rep(0, ncol(X)),
                        log_delta_start = 0, max_iter = ctl$max_iter, tol = ctl$tol,
                        lambda_start = ctl$lambda_start, verbose = ctl$verbose,
                        blocks = session$blocks, threads = 1L, evaluator = evaluator,
                        evaluation = evaluation_code(ctl$evaluation)),
    error = function(e) stop(if (is.null(failed)) e else failed))

  sc <- remote_run(session, "scores", list(beta = opt$beta, log_delta = ld_or0(opt),
                                            use_delta = ties), score_blocks(n, session$blocks))
  sc <- score_merge(des, ties, lapply(sc, `[[`, "sums"))
  # Kaplan-Meier scores: the pooled curve's influence, one scan run whole by
  # the first worker (as in the process: see fit_totals_path())
  if (uses_km(hd)) sc$U <- sc$U + cluster_score_influence(session, des, ties)
  cov <- native_totals_model("vcov", U = sc$U, C = sc$C, info = opt$neg_hessian, m_pairs = n_pairs,
                             n = n)
  list(opt = opt, cov = cov, store = NULL, n_pairs = n_pairs,
       scores = list(U = sc$U, C = sc$C, info = opt$neg_hessian))
}

# The fits a cluster can run: every pair, with the totals engine, no strata.

# Each subject's influence on the total score through the pooled curve
# (km_score_influence()), on the first worker: its per-block derivative
# buffers are not shared out.
cluster_score_influence <- function(session, des, ties) {
  args <- list(x = des$X[des$group, , drop = FALSE], use_delta = ties, blocks = session$blocks)
  remote_whole(session, "score_influence", args, "while scanning the pooled curve's influence")
}

# This R session receives, per evaluation, one record of 1 + q + q^2 doubles
# per block of the K distinct rows from the workers (held twice while they
# are bound together), and at the end each worker's fixed-point score totals
# (n x (5 + 2q) of 16 bytes), added into one more such table, then U (n x q).
check_cluster_fit_memory <- function(n, K, q, blocks, workers) {
  width <- (1 + q + q * q) * 8
  records <- 2 * used_blocks(max(K - 1, 1), blocks) * width
  scores <- (workers + 3) * n * (5 + 2 * q) * 16 + 3 * n * q * 8
  check_memory(max(records, scores) + 8 * q * q * 8, "blocks",
               sprintf("the block records of %s parameters sent back by the cluster's workers",
                       format(q, big.mark = ",")),
               "use fewer blocks, or merge the rare levels of a factor of many levels")
}
