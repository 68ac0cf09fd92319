#' Bradley-Terry-Davidson regression on pairwise comparisons
#'
#' Explains the outcomes (win, loss, tie) of pairwise comparisons of subjects
#' by their covariates. With linear predictors \eqn{\eta = X\beta} and
#' \eqn{f = (\eta_a - \eta_b)/2}, subject a beats subject b with probability
#' \eqn{e^f / (e^f + e^{-f} + \delta)} and they tie with probability
#' \eqn{\delta / (e^f + e^{-f} + \delta)} (Davidson's tie model). The model has
#' no intercept: it would cancel in every pair.
#'
#' By default every pair of subjects is used. The outcomes then come from the
#' hierarchy, either from a compact store of one byte per pair built once
#' (`path = "compact"`, chosen automatically while it needs less than
#' `getOption("korvat.compact_limit", 2^30)` bytes), or decided again at every
#' evaluation without storing anything (`path = "stream"`). With `pairs`, only
#' the listed pairs are used (`path = "pairs"`). The estimates are maximum
#' likelihood by damped Newton steps; standard errors are sandwich estimates
#' that account for the dependence between pairs sharing a subject (scaled as
#' a U-statistic of order two), or model-based on request.
#'
#' Results are reproducible: for given data and `blocks` they are bit for bit
#' the same for any number of `threads`.
#'
#' @param formula A one-sided formula of covariates, such as `~ arm + age`.
#'   Factors are expanded by [stats::model.matrix()]; any intercept is dropped.
#' @param data A data frame holding the covariates and the hierarchy's columns.
#' @param hierarchy A hierarchy from [gpc_hierarchy()] (or a single rule).
#' @param ties Whether to estimate the tie parameter \eqn{\delta}. Without it a
#'   tie counts as half a win and half a loss.
#' @param path `"auto"`, `"compact"`, `"stream"` or `"pairs"`; see Details.
#' @param pairs Optional two-column matrix or data frame of row numbers of
#'   `data` (first subject, second subject) restricting the fit to those pairs.
#'   Pairs with a row removed by `na.action` are dropped.
#' @param control Optimiser settings from [btd_control()].
#' @param threads Number of worker threads (default: [korvat_threads()]).
#' @param blocks Number of row blocks the pairs are cut into; results depend on
#'   it only through rounding. The default is fixed up to eight threads.
#' @param na.action What to do with missing covariates, as in [stats::glm()];
#'   the hierarchy's rows follow the same subset. Missing values in the
#'   hierarchy's own columns are handled by its rules.
#' @param quiet Suppress the message announcing a fit on many pairs.
#' @param engine `"totals"` or `"reference"`: how all-pairs fits are computed.
#' @param strata Optional stratification: pairs are formed within strata only.
#' @param cluster Optional `parallel` cluster for the pair scans.
#' @return An object of class `btd` with methods [print()], [summary()],
#'   [coef()], [vcov()], [confint()], [logLik()], [nobs()] and [predict()].
#' @seealso [calibration()], [win_statistics()].
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_tte("event_time", "event"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' fit <- btd(~ arm + age + sex, data = korvat_trial[1:300, ], hierarchy = h)
#' summary(fit)
#' @export
btd <- function(formula, data, hierarchy, ties = TRUE,
                path = c("auto", "compact", "stream", "pairs"), pairs = NULL,
                control = btd_control(), threads = NULL, blocks = NULL,
                na.action = getOption("na.action"), quiet = FALSE,
                engine = c("totals", "reference"), strata = NULL, cluster = NULL) {
  call <- match.call()
  if (missing(formula) || !inherits(formula, "formula"))
    abort("`formula` must be a formula of covariates, such as ~ arm + age")
  if (missing(data)) abort("`data` is required: a data frame")
  check_data_frame(data)
  if (missing(hierarchy)) abort("`hierarchy` is required: see gpc_hierarchy()")
  check_flag(ties, "ties")
  check_flag(quiet, "quiet")
  path <- match_arg(path)
  engine <- match_arg(engine)
  if (!inherits(control, "btd_control"))
    abort("`control` must come from btd_control()")
  threads <- resolve_threads(threads)
  blocks <- resolve_blocks(blocks, threads)

  # Covariates: model frame, missing values by na.action, intercept dropped.
  if (length(formula) == 3L) formula <- formula[-2L]
  # model.frame()'s own errors (a column not in `data`, an unusable na.action)
  # and warnings (log of a negative value) are reported as korvat's, naming
  # the argument
  design <- tryCatch(withCallingHandlers({
    mf <- stats::model.frame(formula, data = data, na.action = na.action, drop.unused.levels = TRUE)
    tt <- stats::terms(mf)
    # coded as with an intercept (dropped below) even for `~ 0 + f` or `- 1`:
    # a full set of dummies sums to a constant, which no pair can inform
    attr(tt, "intercept") <- 1L
    list(mf = mf, tt = tt, X = stats::model.matrix(tt, mf))
  }, warning = function(w) {
    warn("`formula`: ", conditionMessage(w), class = "korvat_warning_formula")
    invokeRestart("muffleWarning")
  }), error = function(e) abort("`formula` cannot be evaluated on `data`: ", conditionMessage(e),
                                class = "korvat_error_formula"))
  mf <- design$mf
  tt <- design$tt
  X <- design$X
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  storage.mode(X) <- "double"
  na_act <- attr(mf, "na.action")
  keep <- seq_len(nrow(data))
  if (!is.null(na_act)) keep <- keep[-as.integer(na_act)]
  n <- length(keep)
  if (n < 2L) abort("`data` must have at least 2 complete rows for the covariates")
  if (ncol(X) == 0L && !ties)
    abort("`formula` has no covariate and `ties = FALSE`: the model has nothing to estimate")
  if (any(!is.finite(X)))
    abort("`formula`: covariates must be finite")
  hd <- hierarchy_for_data(hierarchy, data[keep, , drop = FALSE])

  if (!is.null(pairs)) {
    if (path %in% c("compact", "stream"))
      abort(sprintf("`path = \"%s\"` uses all pairs; drop `pairs` or use path = \"pairs\"", path))
    path <- "pairs"
  } else if (path == "pairs") {
    abort("`path = \"pairs\"` needs `pairs`")
  }
  n_pairs <- if (path == "pairs") NA_real_ else n * (n - 1) / 2
  if (path == "auto") {
    fits <- n_pairs <= getOption("korvat.compact_limit", 2^30) && length(hd$rules) <= 84L
    path <- if (fits) "compact" else "stream"
  }
  if (path == "compact" && length(hd$rules) > 84L)
    abort("`path = \"compact\"` supports at most 84 rules in the hierarchy")

  fitted <- fit_btd_path(path, X, hd, ties, ctl = control, pairs = pairs, keep = keep,
                         n_data = nrow(data), blocks = blocks, threads = threads, quiet = quiet,
                         engine = engine, strata = strata, cluster = cluster)
  opt <- fitted$opt
  cov <- fitted$cov
  store <- fitted$store
  n_pairs <- fitted$n_pairs

  pnames <- c(colnames(X), if (ties) "log(delta)")
  coefs <- c(opt$beta, if (ties) opt$log_delta)
  names(coefs) <- pnames
  name_matrix <- function(m) {
    dimnames(m) <- list(pnames, pnames)
    m
  }
  if (!opt$converged)
    warn(class = "korvat_warning_convergence", sprintf("btd: the optimiser did not converge after %d iterations (scaled gradient %.3g); estimates may be unreliable. Try a larger `max_iter` in btd_control().",
                    opt$n_iter, opt$grad_norm))
  # columns collinear with a constant (which cancels in every pair) make the
  # information singular even where its numerical rank test is fooled by scale
  if (ncol(X) > 0L && qr(cbind(1, X))$rank < ncol(X) + 1L) cov$singular <- TRUE
  if (isTRUE(cov$singular))
    warn(class = "korvat_warning_singular", "btd: the information matrix is singular (a covariate may be constant or collinear with others, or perfectly separate the outcomes); standard errors use a pseudo-inverse and are not reliable.")

  structure(list(
    coefficients = coefs, beta = stats::setNames(opt$beta, colnames(X)),
    log_delta = if (ties) opt$log_delta else NA_real_, ties = ties,
    vcov_sandwich = name_matrix(cov$V_sandwich), vcov_model = name_matrix(cov$V_model),
    singular = cov$singular, loglik = opt$loglik, converged = opt$converged,
    optimizer = opt[c("n_iter", "grad_norm", "lambda_end", "trials_per_iter", "n_full_evals")],
    n = n, n_pairs = n_pairs, path = path, blocks = blocks, threads = threads,
    call = call, formula = formula, terms = tt, xlevels = stats::.getXlevels(tt, mf),
    contrasts = attr(X, "contrasts"), na.action = na_act, x = X, hierarchy = hd,
    pairs = store),
    class = "btd")
}

#' Settings of the btd optimiser
#'
#' @param max_iter Iteration limit of the damped Newton optimiser.
#' @param tol Convergence tolerance on the scaled gradient (largest absolute
#'   gradient entry over one plus the absolute log-likelihood).
#' @param lambda_start Initial damping added to the information matrix.
#' @param verbose Print one trace line at iterations 1 to 3 and every tenth.
#' @param tile Edge, in subjects, of the cache tiles of the covariance pass.
#' @return A list of class `btd_control`.
#' @examples
#' btd_control(max_iter = 50, verbose = TRUE)
#' @export
btd_control <- function(max_iter = 100, tol = 1e-8, lambda_start = 1e-3, verbose = FALSE,
                        tile = 256) {
  check_number(max_iter, "max_iter", lower = 0, upper = .Machine$integer.max, integer = TRUE)
  check_number(tol, "tol", lower = 0)
  check_number(lambda_start, "lambda_start", lower = 0)
  check_flag(verbose, "verbose")
  check_number(tile, "tile", lower = 1, upper = .Machine$integer.max, integer = TRUE)
  structure(list(max_iter = as.integer(max_iter), tol = tol, lambda_start = lambda_start,
                 verbose = verbose, tile = as.integer(tile)), class = "btd_control")
}

#' Number of worker threads the parallel runtime offers
#'
#' The OpenMP runtime's current default team size (it follows, for example,
#' the `OMP_NUM_THREADS` environment variable). Functions of this package use
#' it when `threads` is not given.
#' @return An integer of at least 1.
#' @examples
#' korvat_threads()
#' @export
korvat_threads <- function() call_native(`_korvat_cpp_openmp_threads`)
