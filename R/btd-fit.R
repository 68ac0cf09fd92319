#' Fit a Bradley-Terry-Davidson model from a design matrix
#'
#' The fitting routine behind [btd()], as [stats::glm.fit()] is behind
#' [stats::glm()]: it takes the design matrix and the hierarchy's data row
#' for row, with strata, clusters and explicit pairs given as vectors and
#' row numbers of `x`, and fits the model by the engine and path of
#' `control`. `btd()` builds the design from a formula (model frame,
#' `na.action`, contrasts) and calls it; call `btd.fit()` directly to fit a
#' design built another way, or many designs on the same data without a
#' formula.
#'
#' A column named `"(Intercept)"` is dropped: the intercept cancels in every
#' pair. A column that the pairs cannot tell apart (constant, a linear
#' combination of others, or constant within every stratum or set of linked
#' pairs) is left out with `NA` as its coefficient, as in `btd()`. For the
#' same design, data and settings, `btd.fit()` gives the same estimates,
#' covariances and log-likelihood as `btd()`, to the bit.
#'
#' @param x A numeric matrix of covariates, one row per subject, one named
#'   column per coefficient, such as [stats::model.matrix()] or
#'   `model.matrix()` of a `btd()` fit gives (its `assign` and `contrasts`
#'   attributes are kept). No missing or infinite values.
#' @param hierarchy A hierarchy from [gpc_hierarchy()] (or a single rule),
#'   whose columns are read from `data`.
#' @param data A data frame holding the hierarchy's columns, one row per row
#'   of `x`, in the same order.
#' @param strata Optional stratification: one value per row of `x`; pairs
#'   are formed within strata only (totals engine, all pairs).
#' @param weights Subject weights. Only `NULL` (every subject counts once)
#'   or all weights equal to one are accepted: the pairs of the fit are not
#'   weighted yet.
#' @param pairs Optional two-column matrix or data frame of row numbers of
#'   `x` restricting the fit to those pairs (path `"pairs"`).
#' @param cluster_id Optional clusters of subjects that are not independent,
#'   one value per row of `x`; see [btd()].
#' @param ties Whether to estimate the tie parameter; see [btd()].
#' @param control Settings from [btd_control()], including the `engine` and
#'   the `path` of the fit.
#' @param threads,blocks,cluster,quiet As in [btd()].
#' @return An object of class `btd`, as [btd()] returns, with the call of
#'   `btd.fit()` and without what a formula gives (`formula`, `terms`,
#'   `model`, `xlevels`, `na.action` are `NULL`): the methods that read the
#'   fit alone ([summary()], [coef()], [vcov()], [confint()], [logLik()],
#'   [fitted()], [tidy()][tidy-korvat], [calibration()]) work on it, while
#'   `predict()` on new data, `model.frame()` and `anova()` need the terms
#'   of a `btd()` fit and say so.
#' @seealso [btd()], [btd_control()].
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' d <- korvat_trial[1:200, ]
#' fit <- btd(~ arm + age, data = d, hierarchy = h)
#' refit <- btd.fit(model.matrix(fit), h, d)
#' all.equal(coef(fit), coef(refit))
#' @export
btd.fit <- function(x, hierarchy, data = NULL, strata = NULL, weights = NULL, pairs = NULL,
                    cluster_id = NULL, ties = TRUE, control = btd_control(), threads = NULL,
                    blocks = NULL, cluster = NULL, quiet = FALSE) {
  call <- match.call()
  check_flag(ties, "ties")
  check_flag(quiet, "quiet")
  control <- checked_control(control)
  design <- fit_design(x)
  n <- nrow(design$X)
  if (missing(hierarchy)) abort("`hierarchy` is required: see gpc_hierarchy()",
                                class = "korvat_error_argument")
  hd <- fit_hierarchy_data(hierarchy, data, n)
  check_fit_weights(weights, n)
  strata <- fit_row_values(strata, n, "strata", "korvat_error_strata")
  cluster_id <- fit_row_values(cluster_id, n, "cluster_id", "korvat_error_argument")
  if (!is.null(cluster_id) && !is.factor(cluster_id)) cluster_id <- factor(cluster_id)
  listed <- if (!is.null(pairs)) fit_pair_positions(pairs, n)
  fit <- fit_btd_design(design$X, design$assign, hd, ties, control, strata = strata,
                        listed = listed, cluster_id = cluster_id, threads = threads,
                        blocks = blocks, cluster = cluster, quiet = quiet)
  fit$call <- call
  fit["contrasts"] <- list(design$contrasts)
  fit
}

# The fit of a design whose rows are the subjects of `hd`: the design X (no
# intercept column, every value finite) with its columns' terms `assign`,
# strata and cluster_id one value per row, and the explicit pairs `listed`
# as positions i, j among the rows (NULL for all pairs). btd() and btd.fit()
# both end here, so a formula and its design give the same fit to the bit.
fit_btd_design <- function(X, assign, hd, ties, control, strata = NULL, listed = NULL,
                           cluster_id = NULL, threads = NULL, blocks = NULL, cluster = NULL,
                           quiet = FALSE) {
  n <- nrow(X)
  path <- control$path
  engine <- control$engine
  if (!is.null(listed)) {
    if (path %in% c("compact", "stream"))
      abort(sprintf("`path = \"%s\"` uses all pairs; drop `pairs` or use path = \"pairs\"", path))
    path <- "pairs"
    if (identical(control$evaluation, "expansion"))
      abort(paste0("`control`: evaluation = \"expansion\" approximates the sums over all pairs; ",
                   "the pairs of an explicit `pairs` list are summed exactly: use ",
                   "btd_control(evaluation = \"auto\") or \"exact\""),
            class = "korvat_error_argument")
  } else if (path == "pairs") {
    abort("`path = \"pairs\"` needs `pairs`")
  }
  if (path == "auto") {
    fits <- n * (n - 1) / 2 <= getOption("korvat.compact_limit", 2^30) &&
      length(hd$rules) <= native_limits$max_compact_rules
    path <- if (engine == "reference" && fits) "compact" else "stream"
  }
  if (path == "compact" && length(hd$rules) > native_limits$max_compact_rules)
    abort(sprintf("`path = \"compact\"` supports at most %d rules in the hierarchy",
                  native_limits$max_compact_rules))
  refuse_combination("btd", scoring = if (uses_km(hd)) "km" else "gehan",
                     strata = !is.null(strata), pairs = !is.null(listed),
                     cluster = !is.null(cluster), engine = engine, path = path,
                     cluster_id = !is.null(cluster_id))
  if (!is.null(cluster_id)) {
    if (isTRUE(control$jackknife))
      abort("`cluster_id` with the jackknife: the jackknife leaves out one subject, not one ",
            "cluster; drop `jackknife = TRUE` from `control`", class = "korvat_error_argument")
    if (anyNA(cluster_id)) abort("`cluster_id` must not be missing for rows used in the fit",
                                 class = "korvat_error_argument")
  }
  # Columns the pairs cannot tell apart have no estimate: they are left out of
  # the fit and reported as NA, as lm() and glm() do. That is decided on the
  # pairs the fit uses: a constant column (the intercept cancels in every
  # pair), an exact linear combination, and also a column that varies only
  # between strata or only between subjects never listed together.
  s_codes <- strata_codes(strata, n)
  if (!is.null(s_codes) && all(tabulate(s_codes) < 2L))
    abort("`strata`: no stratum holds two subjects, so there is no pair to fit")
  if (!is.null(listed) && !length(listed$i)) abort("`pairs` holds no pair of usable rows")
  al <- design_aliasing(X, strata = s_codes, pairs = listed)
  report_aliasing(al)
  aliased <- al$aliased
  X_all <- X
  X <- X[, !aliased, drop = FALSE]
  if (ncol(X) == 0L && !ties)
    abort(paste0("`formula` has no covariate that varies between subjects of the pairs the fit ",
                 "uses and `ties = FALSE`: the model has nothing to estimate"))
  # On a cluster the workers' threads set the default blocks.
  ex <- execution_options(threads, blocks, cluster, stage = hd[c("rules", "data")], n = n)
  on.exit(close_execution(ex), add = TRUE)
  threads <- ex$threads
  blocks <- ex$blocks
  # the per-subject outcome totals by counting where it covers the rules
  hd <- with_evaluation(hd, if (runs_here(ex)) control$totals %||% "auto" else "pairs")

  # Every fit runs on the standardised design, so the units of a covariate
  # change neither the optimiser's steps nor its convergence test; the
  # estimates and covariances are mapped back below.
  std <- standardise_columns(X)
  run <- list(blocks = blocks, threads = threads, quiet = quiet, strata = strata, pairs = listed,
              session = ex$session)
  fitted <- btd_fitter(engine, path, ex$session %||% process_backend)(std$X, hd, ties, control,
                                                                      run)
  if (!is.null(cluster_id))
    fitted$cov <- cluster_robust_cov(fitted$scores, cluster_id, fitted$n_pairs)
  dx <- diagnose_fit(fitted$opt, std$X, ties, control$max_iter, al$sets)
  opt <- unstandardise_opt(fitted$opt, std$scale)
  if (isTRUE(control$jackknife))
    fitted$cov$V_jackknife <- jackknife_vcov(btd_fitter(engine, path), std$X, hd, ties, control,
                                             run, fitted$opt)
  cov <- unstandardise_cov(fitted$cov, std$scale, ties)

  # Parameters in full: the aliased columns' coefficients are NA, and their
  # rows and columns of the covariances too.
  pnames <- c(colnames(X_all), if (ties) "log(delta)")
  fitted_par <- c(!aliased, if (ties) TRUE)
  coefs <- stats::setNames(rep(NA_real_, length(pnames)), pnames)
  coefs[fitted_par] <- c(opt$beta, if (ties) opt$log_delta)
  # Estimates that do not exist (separation, a tie parameter at its boundary)
  # have no variance either: whatever the sandwich, the information or the
  # jackknife (whose refits all stop at the same boundary) hold for them is
  # an artefact of where the optimiser stopped, so their rows and columns
  # are NA in every covariance, as summary() reports them.
  not_estimable <- as.character(intersect(dx$not_estimable, pnames[fitted_par]))
  in_full <- function(m) {
    full <- matrix(NA_real_, length(pnames), length(pnames), dimnames = list(pnames, pnames))
    full[fitted_par, fitted_par] <- m
    full[not_estimable, ] <- NA_real_
    full[, not_estimable] <- NA_real_
    full
  }

  report_fit_problems(dx, opt, cov, c(colnames(X), if (ties) "log(delta)"))

  # The elements a formula gives (call, formula, terms, xlevels, contrasts,
  # na.action, model) are NULL here; btd() fills them in their places.
  structure(list(
    coefficients = coefs, beta = stats::setNames(opt$beta, colnames(X)),
    log_delta = if (ties) opt$log_delta else NA_real_, ties = ties,
    vcov_sandwich = in_full(cov$V_sandwich), vcov_model = in_full(cov$V_model),
    vcov_jackknife = if (!is.null(cov$V_jackknife)) in_full(cov$V_jackknife),
    singular = cov$singular, loglik = opt$loglik,
    converged = opt$converged && !dx$separation && dx$boundary == "none",
    separation = dx$separation, boundary = dx$boundary,
    not_estimable = not_estimable,
    aliased = stats::setNames(aliased, colnames(X_all)), assign = assign,
    optimizer = c(opt[c("converged", "n_iter", "grad_norm", "lambda_end", "trials_per_iter",
                        "n_full_evals")], list(stop = dx$stop)),
    n = n, n_pairs = fitted$n_pairs, path = path, evaluation = opt$evaluation %||% "exact",
    totals_evaluation = fitted$reports$totals_evaluation,
    covariance_evaluation = fitted$reports$covariance_evaluation,
    covariance_note = fitted$reports$covariance_note,
    blocks = blocks, threads = threads,
    call = NULL, formula = NULL, terms = NULL, xlevels = NULL, contrasts = NULL,
    na.action = NULL, x = X, model = NULL, hierarchy = hd,
    pairs = fitted$store, strata = strata, cluster_id = cluster_id),
    class = "btd")
}

# `control` checked as btd_control() checks its arguments: an object that
# did not come from it, or whose settings were changed to values it refuses,
# stops here naming `control`.
checked_control <- function(control) {
  if (!inherits(control, "btd_control"))
    abort("`control` must come from btd_control()", class = "korvat_error_argument")
  known <- names(formals(btd_control))
  extra <- setdiff(names(control), known)
  if (length(extra))
    abort(sprintf("`control` holds %s that btd_control() does not make (%s): build it with btd_control()",
                  if (length(extra) == 1L) "a setting" else "settings", name_some(extra)),
          class = "korvat_error_argument")
  tryCatch(do.call(btd_control, unclass(control)), korvat_error = function(e)
    abort("`control`: ", conditionMessage(e), "; build it with btd_control()",
          class = "korvat_error_argument"))
}

# The design of btd.fit(): a numeric matrix without the intercept column,
# as doubles, with named columns and every value finite; its `assign` and
# `contrasts` attributes (those of model.matrix()) kept for the fit.
fit_design <- function(x) {
  if (missing(x) || !is.matrix(x) || !(is.numeric(x) || is.logical(x)) || is.object(x))
    abort("`x` must be a numeric matrix of covariates, one row per subject, such as ",
          "model.matrix() gives", class = "korvat_error_argument")
  if (is.null(colnames(x)) && ncol(x)) colnames(x) <- paste0("x", seq_len(ncol(x)))
  bad <- is.na(colnames(x)) | !nzchar(colnames(x))
  if (any(bad))
    abort(sprintf("`x` has columns without a name (column %s): name every column",
                  name_some(which(bad))), class = "korvat_error_argument")
  dup <- unique(colnames(x)[duplicated(colnames(x))])
  if (length(dup))
    abort(sprintf("`x` has columns named more than once (%s): give every column its own name",
                  name_some(dup)), class = "korvat_error_argument")
  cols <- colnames(x) != "(Intercept)"
  assign <- attr(x, "assign")
  assign <- if (length(assign) == ncol(x)) assign[cols]
  contrasts <- attr(x, "contrasts")
  X <- x[, cols, drop = FALSE]
  storage.mode(X) <- "double"
  if (nrow(X) < 2L)
    abort(sprintf("`x` must have at least 2 rows (subjects); it has %d", nrow(X)),
          class = "korvat_error_argument")
  if (any(!is.finite(X)))
    abort(sprintf("`x` must hold finite covariates: column %s has missing or infinite values",
                  name_some(colnames(X)[colSums(!is.finite(X)) > 0])),
          class = "korvat_error_argument")
  list(X = X, assign = assign, contrasts = contrasts)
}

# The hierarchy read from `data` (one row per subject of the design), or the
# hierarchy data btd() read from its kept rows.
fit_hierarchy_data <- function(hierarchy, data, n) {
  if (inherits(hierarchy, "korvat_hd")) {
    hd <- hierarchy
  } else {
    if (is.null(data)) abort("`data` is required: a data frame of the hierarchy's columns, one ",
                             "row per row of `x`", class = "korvat_error_argument")
    check_data_frame(data)
    if (nrow(data) != n)
      abort(sprintf("`data` must have one row per row of `x` (%d); it has %d", n, nrow(data)),
            class = "korvat_error_argument")
    hd <- hierarchy_for_data(hierarchy, data)
  }
  if (nrow(hd$data) != n)
    abort(sprintf("`hierarchy` holds data of %d subjects for the %d rows of `x`",
                  nrow(hd$data), n), class = "korvat_error_argument")
  hd
}

# Subject weights: the fit's pairs are unweighted, so only weights that
# change nothing are taken.
check_fit_weights <- function(weights, n) {
  if (is.null(weights)) return(invisible())
  if (!is.numeric(weights) || length(weights) != n)
    abort(sprintf("`weights` must be NULL or one number per row of `x` (%d)", n),
          class = "korvat_error_argument")
  if (anyNA(weights) || any(weights != 1))
    abort("`weights`: the BTD fit does not weight subjects; leave `weights` NULL (every ",
          "subject once), or repeat a subject's row to count it twice with explicit `pairs`",
          class = "korvat_error_argument")
  invisible()
}

# A vector of one value per row of the design (strata, clusters), or NULL.
fit_row_values <- function(v, n, arg, class) {
  if (is.null(v)) return(NULL)
  if (!is.atomic(v) || !is.null(dim(v)) || length(v) != n)
    abort(sprintf("`%s` must be a vector with one value per row of `x` (%d)", arg, n),
          class = class)
  v
}

# Explicit pairs as positions among the rows of the design, with the checks
# of btd()'s `pairs`.
fit_pair_positions <- function(pairs, n) {
  if ((is.matrix(pairs) || is.data.frame(pairs)) && nrow(pairs) == 0L && ncol(pairs) == 2L)
    return(list(i = integer(), j = integer()))
  explicit_pairs(pairs, seq_len(n), n)
}
