#' Bradley-Terry-Davidson regression on pairwise comparisons
#'
#' Explains the outcomes (win, loss, tie) of pairwise comparisons of subjects
#' by their covariates. With linear predictors \eqn{\eta = X\beta} and
#' \eqn{f = (\eta_a - \eta_b)/2}, subject a beats subject b with probability
#' \eqn{e^f / (e^f + e^{-f} + \delta)} and they tie with probability
#' \eqn{\delta / (e^f + e^{-f} + \delta)} (Davidson's tie model). The model has
#' no intercept: it would cancel in every pair.
#'
#' By default every pair of subjects is used (with `strata`, every pair within
#' a stratum). The default engine (`engine = "totals"`) decides each pair once
#' to count every subject's wins minus losses and the tied pairs; the
#' likelihood, its gradient and information then depend on the data only
#' through these totals and the linear predictors, so the optimiser's
#' evaluations never revisit the hierarchy, and subjects with identical
#' covariate rows are evaluated together (a cohort with a few hundred distinct
#' rows costs a few hundred squared pairs per evaluation). One more pass over
#' the pairs at the estimates gives the sandwich; where the counting
#' evaluator covers the rules its sums are taken without visiting a pair
#' (`btd_control(covariance =)`, reported in `fit$covariance_evaluation`):
#' with few distinct covariate rows per stratum by counting each subject's
#' wins, losses and ties against every group of identical rows
#' (`"counting"`), with continuous covariates by range sums of the outcomes
#' weighted by the partners' covariate rows and a Chebyshev expansion of the
#' pair kernels in the partner's linear predictor (`"range sums"`; see the
#' section Evaluation).
#' Under this engine
#' `path = "auto"` and `"stream"` decide the pairs on the hierarchy in both
#' passes and store nothing; `path = "compact"` builds a compact store of one
#' byte per pair for the covariance pass (worthwhile only when the hierarchy
#' is costly to evaluate; not with `strata`).
#'
#' `engine = "reference"` evaluates pair by pair at every step: the outcomes
#' then come either from a compact store of one byte per pair built once
#' (`path = "compact"`, chosen automatically while it needs less than
#' `getOption("korvat.compact_limit", 2^30)` bytes), or are decided again at
#' every evaluation without storing anything (`path = "stream"`). With
#' `pairs`, only the listed pairs are used (`path = "pairs"`, either engine);
#' a pair of a row with itself is an error, and a pair listed twice counts
#' twice. The estimates are maximum
#' likelihood by damped Newton steps; standard errors are sandwich estimates
#' that account for the dependence between pairs sharing a subject (scaled as
#' a U-statistic of order two), a jackknife over subjects on request, or
#' model-based (not for inference; see the section on covariances).
#'
#' Results are reproducible: for given data and `blocks` they are bit for bit
#' the same for any number of `threads`, and the default `blocks` (32) is the
#' same on every machine whatever its load.
#'
#' @section Evaluation:
#' Between the outcome pass and the covariance pass, the totals engine's
#' optimiser needs sums over pairs of smooth functions of the difference of
#' two linear predictors. With continuous covariates every subject is its own
#' covariate row and these sums visit every pair; on large cohorts they are
#' instead computed from a separable Chebyshev expansion of the pair kernels
#' on panels of the linear predictor's range (four units wide), in time
#' linear in the number of subjects. The number of points per panel comes
#' from a proven bound: every kernel value is interpolated to within 1e-14 of
#' its largest value on the panels, so sums, estimates and standard errors
#' agree with the exact evaluation to many more digits than are ever
#' reported. `btd_control(evaluation = )` forces either evaluation;
#' `fit$evaluation` tells which was used (`"both"` when the cheaper one
#' changed between iterations).
#'
#' The sandwich's range sums use the same kind of bound: each kernel is
#' interpolated in the partner's linear predictor over the stratum's range,
#' at the Chebyshev points that bring every kernel value within 1e-14 of its
#' bound, and a subject's sums of the pair outcomes times the interpolant's
#' basis and covariate row are range sums of the counting evaluator. The
#' score sums and own-pair terms, and so the standard errors, agree with the
#' pass over the pairs to about 1e-13 (tested to 1e-10, with strata, ties,
#' heavy-tailed and separation-scale linear predictors). Their cost grows
#' with the number of points, that is with the spread of the linear
#' predictor: `"auto"` takes them when they cost less than the pairs.
#'
#' @section Covariates that cannot be estimated:
#' A covariate that is constant, or a linear combination of others (the
#' intercept cancels in every pair, so a constant column is one), is left out
#' of the fit with a message (class `korvat_message_aliased`) and its
#' coefficient is reported as `NA`, as in [stats::lm()]; `vcov()`,
#' `confint()`, `summary()`, `anova()` and `tidy()` carry `NA` for it and
#' `predict()` ignores it. A factor or character covariate with a single
#' level among the rows used stops with an error naming it.
#'
#' A coefficient enters the model only through the differences of the
#' covariates over the pairs the fit uses, so identification is decided on
#' those differences. With `strata`, a covariate constant within every
#' stratum (the stratification variable itself, a site-level covariate with
#' sites as strata), or a linear combination of others within strata, has no
#' estimate; with `pairs`, the same holds within the sets of subjects the
#' listed pairs link (a covariate constant within every matched pair). Such a
#' coefficient is `NA` in every method, as above, with a warning of class
#' `korvat_warning_aliased` naming it, and the other terms are fitted
#' without it: their estimates are those of the fit that leaves it out. The
#' test is lm()'s pivoted QR (relative tolerance 1e-7, so a change of units
#' cannot move it) on the design centred within each stratum or linked set,
#' whose columns span exactly the pair differences; it costs one pass over
#' the pair list and a QR of the design.
#'
#' @section Estimates that do not exist:
#' When the covariates predict the outcomes of the pairs perfectly
#' (separation), the likelihood has no maximum: the coefficients run off to
#' infinity. When no pair ties, or every pair ties, the tie parameter is at
#' its boundary (delta 0 or infinite). Both are detected from the fit itself
#' (the spread of the linear predictors and the information left in the
#' coefficients and in log(delta)); `btd()` then warns (classes
#' `korvat_warning_separation`, `korvat_warning_boundary`), sets `converged`
#' to `FALSE`, `separation` or `boundary` (`"no ties"`, `"all ties"`), lists
#' the parameters in `not_estimable`, and every method gives `NA` for those
#' parameters instead of confident tests: their rows and columns of `vcov()`
#' (sandwich, model-based and jackknife, whose refits all stop at the same
#' boundary), their standard errors, tests and intervals in `summary()`,
#' `confint()`, `tidy()` and `anova()`, and every statistic of
#' [btd_contrast()] that depends on them. The estimates themselves are
#' where the optimiser stopped, as [stats::glm()] reports them. With no ties
#' at all, fit with `ties = FALSE`. The spread of the linear predictors that
#' points to separation is measured within strata (or the sets of subjects an
#' explicit pair list links), since only pairs within them are compared.
#'
#' @section Covariances:
#' Pairs that share a subject are dependent. The sandwich covariance (the
#' default of every method) accounts for that through each subject's sum of
#' pair scores, scaled as a U-statistic of order two. With a few dozen
#' subjects it is too small: in null simulations its 5 % Wald tests reject
#' about 7-10 % of the time at 30 to 60 subjects. `control =
#' btd_control(jackknife = TRUE)` adds the delete-one-subject jackknife
#' covariance (one refit per subject), which brings them back near 5 %; use
#' it with `type = "jackknife"` in [summary()], [confint()], [anova()] and
#' [vcov()]. The model-based covariance (`type = "model"`, the inverse
#' information) treats the pairs as independent and ignores their dependence
#' through shared subjects: its standard errors are far too small (its Wald
#' tests reject more than half of the time under the null), so it is
#' reported for comparison, not for inference.
#'
#' Every covariate is centred and scaled to unit standard deviation inside
#' the fit, and the convergence test applies to that standardised problem;
#' estimates and covariances are reported in the covariates' own units.
#' Multiplying a covariate by \eqn{10^k} divides its coefficient and standard
#' error by \eqn{10^k} and leaves everything else unchanged.
#'
#' @section Likelihood:
#' The log-likelihood sums over pairs, which are dependent when they share a
#' subject: it is a pseudo-likelihood. Likelihood-ratio tests and information
#' criteria built on it are not valid (`AIC()` and `BIC()` stop); Wald tests
#' with the sandwich covariance are, as in [anova.btd()].
#'
#' @param formula A one-sided formula of covariates, such as `~ arm + age`.
#'   Factors are expanded by [stats::model.matrix()]; any intercept is dropped.
#'   The outcome comes from `hierarchy`, so a left-hand side is an error; `.`
#'   stands for every column of `data` except those the hierarchy reads
#'   (times, event indicators, values, eligibility).
#' @param data A data frame holding the covariates and the hierarchy's columns.
#' @param hierarchy A hierarchy from [gpc_hierarchy()] (or a single rule).
#' @param ties Whether to estimate the tie parameter \eqn{\delta}. Without it a
#'   tie counts as half a win and half a loss, so exp(coefficient) is an
#'   adjusted win odds rather than a win ratio (see [summary.btd()]). With
#'   it, \eqn{\delta} is reported as an estimate with its confidence interval
#'   and no test: it is a nuisance parameter with no null value.
#' @param path `"auto"`, `"compact"`, `"stream"` or `"pairs"`; see Details.
#' @param pairs Optional two-column matrix or data frame of row numbers of
#'   `data` (first subject, second subject) restricting the fit to those pairs.
#'   Pairs with a row removed by `na.action` are dropped.
#' @param control Optimiser settings from [btd_control()].
#' @param threads Number of worker threads (default: [korvat_threads()]).
#' @param blocks Number of row blocks the pairs are cut into; results depend on
#'   it only through rounding. The default, 32, is the same on every machine.
#' @param na.action What to do with missing covariates, as in [stats::glm()];
#'   the hierarchy's rows follow the same subset. Missing values in the
#'   hierarchy's own columns are handled by its rules.
#' @param quiet Suppress the message announcing a fit on many pairs.
#' @param engine `"totals"` (default) or `"reference"`: how all-pairs fits are
#'   computed; see Details. Both give the same estimates and covariances up to
#'   rounding.
#' @param strata Optional stratification, the name of a column of `data` or a
#'   vector with one value per row of `data`: pairs are formed within strata
#'   only (totals engine, all pairs). Missing values are an error. The sandwich
#'   then counts the within-stratum pairs.
#' @param cluster Optional cluster from the `parallel` package: the passes over
#'   the pairs run on its workers, `threads` each (totals engine, all pairs, no
#'   `strata`); see [korvat_cluster].
#' @param cluster_id Optional clusters of subjects that are not independent
#'   (two eyes of a patient, the patients of a centre), a column name or a
#'   vector with one value per row of `data`: the sandwich adds the score sums
#'   of the subjects of a cluster before taking their outer products, so the
#'   clusters are the independent units (totals engine, all pairs; not with
#'   the jackknife). With one subject per cluster it is the usual sandwich.
#'   The estimates do not change.
#' @return An object of class `btd` with methods [print()], [summary()],
#'   [coef()], [vcov()], [confint()], [anova()], [logLik()], [nobs()],
#'   [predict()], [fitted()], [model.frame()], [model.matrix()], [format()],
#'   [augment()][tidy-korvat] and [plot()]. Its elements include
#'   `coefficients`, `converged` (`FALSE` also under separation or a tie
#'   parameter at its boundary), `separation`, `boundary`, `not_estimable`,
#'   `aliased` and `optimizer` (with `stop`: `"converged"`, `"stalled"` when
#'   no damped step improved the likelihood, or `"limit"` at `max_iter`).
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
                engine = c("totals", "reference"), strata = NULL, cluster = NULL,
                cluster_id = NULL) {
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

  # Covariates: model frame, missing values by na.action, intercept dropped.
  formula <- covariate_formula(formula, data, as_hierarchy(hierarchy))
  # model.frame()'s own errors (a column not in `data`, an unusable na.action)
  # and warnings (log of a negative value) are reported as korvat's, naming
  # the argument
  mf <- tryCatch(withCallingHandlers(
    stats::model.frame(formula, data = data, na.action = na.action, drop.unused.levels = TRUE),
    warning = function(w) {
      warn("`formula`: ", conditionMessage(w), class = "korvat_warning_formula")
      invokeRestart("muffleWarning")
    }), error = function(e) {
      if (is_time_limit(e)) stop(e)
      abort("`formula` cannot be evaluated on `data`: ", conditionMessage(e),
            class = "korvat_error_formula")
    })
  check_covariate_levels(mf)
  mf <- plain_covariates(mf)
  tt <- stats::terms(mf)
  check_design_memory(mf, tt)
  # Coded as with an intercept (dropped below) even for `~ 0 + f` or `- 1`:
  # the intercept cancels in every pair, so `~ 0 + sex` means `~ sex`, and a
  # full set of dummies (summing to a constant) is never formed.
  attr(tt, "intercept") <- 1L
  X <- stats::model.matrix(tt, mf)
  contr <- attr(X, "contrasts")
  assign <- attr(X, "assign")[colnames(X) != "(Intercept)"]
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  storage.mode(X) <- "double"
  na_act <- attr(mf, "na.action")
  keep <- seq_len(nrow(data))
  if (!is.null(na_act)) keep <- keep[-as.integer(na_act)]
  n <- length(keep)
  if (n < 2L) abort("`data` must have at least 2 complete rows for the covariates")
  if (any(!is.finite(X)))
    abort("`formula`: covariates must be finite")
  hd <- hierarchy_for_data(hierarchy, data[keep, , drop = FALSE])
  if (!is.null(pairs)) {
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
  n_pairs <- if (path == "pairs") NA_real_ else n * (n - 1) / 2
  if (path == "auto") {
    fits <- n_pairs <= getOption("korvat.compact_limit", 2^30) &&
      length(hd$rules) <= native_limits$max_compact_rules
    path <- if (engine == "reference" && fits) "compact" else "stream"
  }
  if (path == "compact" && length(hd$rules) > native_limits$max_compact_rules)
    abort(sprintf("`path = \"compact\"` supports at most %d rules in the hierarchy",
                  native_limits$max_compact_rules))
  refuse_combination("btd", scoring = if (uses_km(hd)) "km" else "gehan",
                     strata = !is.null(strata), pairs = !is.null(pairs),
                     cluster = !is.null(cluster), engine = engine, path = path,
                     cluster_id = !is.null(cluster_id))
  if (!is.null(strata)) strata <- strata_for_data(strata, data)[keep]
  if (!is.null(cluster_id)) {
    if (isTRUE(control$jackknife))
      abort("`cluster_id` with the jackknife: the jackknife leaves out one subject, not one ",
            "cluster; drop `jackknife = TRUE` from `control`", class = "korvat_error_argument")
    cluster_id <- resolve_units(cluster_id, data, "cluster_id")[keep]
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
  listed <- if (path == "pairs") explicit_pairs(pairs, keep, nrow(data))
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
  session <- open_cluster(cluster, hd[c("rules", "data")], n, threads, blocks)
  on.exit(close_cluster(session), add = TRUE)
  threads <- resolve_threads(threads)
  blocks <- if (is.null(session)) resolve_blocks(blocks, threads) else session$blocks
  # the per-subject outcome totals by counting where it covers the rules
  hd <- with_evaluation(hd, if (is.null(session)) control$totals %||% "auto" else "pairs")

  # Every path fits the standardised design, so the units of a covariate
  # change neither the optimiser's steps nor its convergence test; the
  # estimates and covariances are mapped back below.
  std <- standardise_columns(X)
  fitted <- fit_btd_path(path, std$X, hd, ties, ctl = control, pairs = pairs, keep = keep,
                         n_data = nrow(data), blocks = blocks, threads = threads, quiet = quiet,
                         engine = engine, strata = strata, cluster = session)
  if (!is.null(cluster_id))
    fitted$cov <- cluster_robust_cov(fitted$scores, cluster_id, fitted$n_pairs)
  dx <- diagnose_fit(fitted$opt, std$X, ties, control$max_iter, al$sets)
  opt <- unstandardise_opt(fitted$opt, std$scale)
  if (isTRUE(control$jackknife))
    fitted$cov$V_jackknife <- jackknife_vcov(path, std$X, hd, ties, control, pairs, keep, nrow(data),
                                             blocks, threads, quiet, engine, strata, fitted$opt)
  cov <- unstandardise_cov(fitted$cov, std$scale, ties)
  store <- fitted$store
  n_pairs <- fitted$n_pairs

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
    n = n, n_pairs = n_pairs, path = path, evaluation = opt$evaluation %||% "exact",
    totals_evaluation = if (engine == "totals" && path != "pairs") hd$evaluation,
    covariance_evaluation = if (engine == "totals" && path != "pairs")
      fitted$covariance_evaluation %||% "pairs",
    covariance_note = if (engine == "totals" && path != "pairs")
      fitted$covariance_note %||%
        if (!is.null(session) && control$covariance != "pairs") "the analysis runs on a cluster",
    blocks = blocks, threads = threads,
    call = call, formula = formula, terms = tt, xlevels = stats::.getXlevels(tt, mf),
    contrasts = contr, na.action = na_act, x = X, model = mf, hierarchy = hd,
    pairs = store, strata = strata, cluster_id = cluster_id),
    class = "btd")
}

#' Settings of the btd optimiser
#'
#' @param max_iter Iteration limit of the damped Newton optimiser.
#' @param tol Convergence tolerance on the scaled gradient (largest absolute
#'   gradient entry over one plus the absolute log-likelihood). A fit also
#'   ends converged when the Newton step promises a gain below what the
#'   log-likelihood's rounding can resolve, which on millions of pairs can
#'   happen before the scaled gradient falls below `tol`.
#' @param lambda_start Initial damping added to the information matrix.
#' @param verbose Print one trace line at iterations 1 to 3 and every tenth.
#' @param tile Edge, in subjects, of the cache tiles of the covariance pass.
#' @param evaluation How the totals engine evaluates the log-likelihood, its
#'   gradient and information between the outcome pass and the covariance
#'   pass. `"exact"` sums over every pair of distinct covariate rows (O(K^2)
#'   for K distinct rows). `"expansion"` replaces the smooth pair kernels by a
#'   separable Chebyshev expansion in the two linear predictors, on panels of
#'   the linear predictor's range, which costs O(K r) with r about 40 points
#'   per panel; every kernel value is within 1e-14 of its bound (see the
#'   section Evaluation of [btd()]), so the sums agree with the exact ones to
#'   about 1e-13 relative and the estimates to far below their standard
#'   errors. `"auto"` (the default) takes the cheaper of the two at each
#'   evaluation: the exact sums for collapsed or small designs, the expansion
#'   for continuous covariates on large cohorts. The fit reports the one used
#'   in `fit$evaluation`. On a cluster, the exact sums run on the workers and
#'   the expansion in the calling process.
#' @param totals How the totals engine's per-subject outcome totals (each
#'   subject's wins minus losses and ties over all pairs) are obtained:
#'   `"auto"` (counting whenever every rule is covered and the fit runs in
#'   this process), `"counting"` (sorting and range counting, see
#'   [evaluation]) or `"pairs"` (a scan of every pair). The totals are the
#'   same whole numbers either way; the fit reports the one used in
#'   `fit$totals_evaluation`.
#' @param covariance How the totals engine's covariance pass (the sandwich's
#'   per-subject score sums and the pairs' own score products at the
#'   estimates) is taken: `"counting"` (no pair is visited: with few
#'   distinct covariate rows per stratum, each subject's wins, losses and
#'   ties against every group of identical rows, counted by the counting
#'   evaluator; otherwise range sums of the outcomes with the covariate rows
#'   and an expansion of the pair kernels as weights, whichever costs less),
#'   `"pairs"` (a pass over every pair) or `"auto"`: counting where it covers
#'   the rules and costs less than the pairs. The counts per row agree with
#'   the pair pass to rounding, the range sums to about 1e-13. Which ran
#'   (`"counting"`, `"range sums"` or `"pairs"`), and why the pairs were
#'   visited, is in `fit$covariance_evaluation` and `fit$covariance_note`.
#'   On a cluster the pairs are visited.
#'   The default is the option `korvat.evaluation` (`"auto"` by default).
#' @param jackknife Also compute the delete-one-subject jackknife covariance
#'   (one refit per subject), used by `vcov(fit, type = "jackknife")` and the
#'   other methods' `type = "jackknife"`. With a few dozen subjects the sandwich
#'   is too small (Wald tests at 5 % reject 7-10 % of the time under the null);
#'   the jackknife brings the rejection rate back near 5 %. See the section
#'   on covariances in [btd()].
#' @return A list of class `btd_control`.
#' @examples
#' btd_control(max_iter = 50, verbose = TRUE)
#' @export
btd_control <- function(max_iter = 100, tol = 1e-8, lambda_start = 1e-3, verbose = FALSE,
                        tile = 256, evaluation = c("auto", "exact", "expansion"),
                        jackknife = FALSE, totals = getOption("korvat.evaluation", "auto"),
                        covariance = getOption("korvat.evaluation", "auto")) {
  evaluation <- match_arg(evaluation)
  totals <- match_arg(totals, c("auto", "counting", "pairs"))
  covariance <- match_arg(covariance, c("auto", "counting", "pairs"))
  check_number(max_iter, "max_iter", lower = 0, upper = .Machine$integer.max, integer = TRUE)
  check_number(tol, "tol", lower = 0)
  check_number(lambda_start, "lambda_start", lower = 0)
  check_flag(verbose, "verbose")
  check_number(tile, "tile", lower = 1, upper = .Machine$integer.max, integer = TRUE)
  check_flag(jackknife, "jackknife")
  structure(list(max_iter = as.integer(max_iter), tol = tol, lambda_start = lambda_start,
                 verbose = verbose, tile = as.integer(tile), evaluation = evaluation,
                 jackknife = jackknife, totals = totals, covariance = covariance),
            class = "btd_control")
}

#' Number of worker threads the parallel runtime offers
#'
#' The OpenMP runtime's current default team size (it follows, for example,
#' the `OMP_NUM_THREADS` environment variable).
#'
#' @section Threads korvat uses:
#' When `threads` is not given, a call takes `korvat_threads()`, but no more
#' than `getOption("korvat.threads")` when that is set (the test suite sets 2;
#' `OMP_NUM_THREADS` is read only when R starts) and no more than the
#' processors that other running work leaves idle when the call
#' starts (the runnable tasks of `/proc/loadavg` on Linux): on a machine
#' already busy, a second thread would wait for a processor at every join
#' and make the call slower than one thread. A given `threads` is used as
#' given, within these limits that hold for every scan: never more threads
#' than processors or row blocks; one thread for a scan of fewer than about
#' 260,000 pairs per thread, where starting a team costs more than it saves;
#' one thread in a process forked from one that loaded korvat (as
#' [parallel::mclapply()] does), whose copy of the OpenMP runtime cannot
#' safely start a team. After each call the runtime's idle threads are let
#' go instead of spinning while R works. None of this changes a result: the
#' figures are the same bits on any number of threads, since the row blocks
#' that fix the order of the sums do not follow the team (by default 32 on
#' every machine, busy or idle).
#'
#' @section Interrupting a long call:
#' The scans over all pairs run their row blocks in waves of a fraction of a
#' second and look for a user interrupt (Ctrl-C, Esc) and for a time limit
#' of [setTimeLimit()] between waves, on R's own thread. A call then stops
#' within about a second with no thread left running (on a machine busy
#' with other work, or with few row blocks for many subjects, a wave can take
#' longer: one row block per thread). On a `cluster` (see [korvat_cluster])
#' the workers finish the blocks they were given; the next call on that
#' cluster first collects their late answers.
#' @return An integer of at least 1.
#' @examples
#' korvat_threads()
#' @export
korvat_threads <- function() call_native(`_korvat_cpp_openmp_threads`)
