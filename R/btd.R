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
#' [vcov()]. Each refit decides aliasing on its own pairs as the fit does:
#' when leaving a subject out leaves a coefficient without an estimate (the
#' subject alone carried a covariate's variation within a stratum or a set
#' of linked pairs), that coefficient's jackknife covariance is `NA`, with a
#' warning of class `korvat_warning_jackknife` naming it, and the other
#' coefficients' jackknife covariances are kept. The model-based covariance (`type = "model"`, the inverse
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
#'   When given, it sets `control`'s path; otherwise that of `control`
#'   (`"auto"` by default) is used.
#' @param pairs Optional two-column matrix or data frame of row numbers of
#'   `data` (first subject, second subject) restricting the fit to those pairs.
#'   Pairs with a row removed by `na.action` are dropped.
#' @param control Settings of the fit from [btd_control()]: the optimiser's, the
#'   evaluations', the engine and the path.
#' @param threads Number of worker threads (default: the session's setting,
#'   [korvat_threads()]).
#' @param blocks Number of row blocks the pairs are cut into; results depend on
#'   it only through rounding. The default, 32, is the same on every machine.
#' @param na.action What to do with missing covariates, as in [stats::glm()];
#'   the hierarchy's rows follow the same subset. Within a `subset`, it
#'   numbers the rows of the subset, as in [stats::lm()]. Missing values in
#'   the hierarchy's own columns are handled by its rules.
#' @param subset Optional rows of `data` to fit, as in [stats::glm()]: a
#'   logical vector with a value per row (`NA` leaves the row out) or
#'   distinct row numbers, evaluated in `data`. `pairs`, `strata` and
#'   `cluster_id` still refer to the rows of `data`; pairs with a row left
#'   out are dropped.
#' @param contrasts Optional contrasts for the factors of the formula, as in
#'   [stats::glm()]: a named list of contrast functions, their names or
#'   matrices, such as `list(site = "contr.sum")`.
#' @param quiet Suppress the message announcing a fit on many pairs.
#' @param engine `"totals"` (default) or `"reference"`: how all-pairs fits are
#'   computed; see Details. Both give the same estimates and covariances up to
#'   rounding. When given, it sets `control`'s engine; otherwise that of
#'   `control` (`"totals"` by default) is used.
#' @param strata Optional stratification, the name of a column of `data` or a
#'   vector with one value per row of `data`: pairs are formed within strata
#'   only (totals engine, all pairs). Missing values are an error. The sandwich
#'   then counts the within-stratum pairs.
#' @param cluster Where the passes over the pairs run (totals engine, all
#'   pairs, no `strata`; see [korvat_backend()]): `NULL` (this process), a
#'   cluster from the `parallel` package (its workers, `threads` each; see
#'   [korvat_cluster]) or `"future"` (the workers of the current
#'   [future::plan()]).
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
#' @seealso [btd.fit()], the fit of a design matrix that `btd()` builds from
#'   the formula; [calibration()], [win_statistics()].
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
                cluster_id = NULL, subset = NULL, contrasts = NULL) {
  call <- match.call()
  if (missing(formula) || !inherits(formula, "formula"))
    abort("`formula` must be a formula of covariates, such as ~ arm + age")
  if (missing(data)) abort("`data` is required: a data frame")
  check_data_frame(data)
  if (missing(hierarchy)) abort("`hierarchy` is required: see gpc_hierarchy()")
  check_flag(ties, "ties")
  check_flag(quiet, "quiet")
  if (!inherits(control, "btd_control"))
    abort("`control` must come from btd_control()", class = "korvat_error_argument")
  # `path` and `engine`, when given, set those of `control` (whose settings
  # btd.fit() checks)
  if (!missing(path)) control$path <- match_arg(path)
  if (!missing(engine)) control$engine <- match_arg(engine)

  # Covariates: the rows of `subset`, then the model frame, which drops those
  # with a missing covariate (na.action numbers the rows of the subset, as in
  # lm()); the intercept is dropped by btd.fit().
  rows <- subset_rows(data, substitute(subset), parent.frame())
  formula <- covariate_formula(formula, data, as_hierarchy(hierarchy))
  # model.frame()'s own errors (a column not in `data`, an unusable na.action)
  # and warnings (log of a negative value) are reported as korvat's, naming
  # the argument
  mf <- tryCatch(withCallingHandlers(
    stats::model.frame(formula, data = if (is.null(rows)) data else data[rows, , drop = FALSE],
                       na.action = na.action, drop.unused.levels = TRUE),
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
  # Coded as with an intercept (dropped by btd.fit()) even for `~ 0 + f` or
  # `- 1`: the intercept cancels in every pair, so `~ 0 + sex` means `~ sex`,
  # and a full set of dummies (summing to a constant) is never formed.
  attr(tt, "intercept") <- 1L
  X <- model_design(tt, mf, contrasts)
  na_act <- attr(mf, "na.action")
  keep <- rows %||% seq_len(nrow(data))
  if (!is.null(na_act)) keep <- keep[-as.integer(na_act)]
  if (length(keep) < 2L) abort("`data` must have at least 2 complete rows for the covariates")
  if (any(!is.finite(X[, colnames(X) != "(Intercept)"])))
    abort("`formula`: covariates must be finite")

  # The hierarchy, strata, clusters and pairs of the kept rows, for the fit
  # of the design.
  hd <- hierarchy_for_data(hierarchy, data[keep, , drop = FALSE])
  if (!is.null(strata)) strata <- strata_for_data(strata, data)[keep]
  if (!is.null(cluster_id)) cluster_id <- resolve_units(cluster_id, data, "cluster_id")[keep]
  if (!is.null(pairs)) {
    listed <- explicit_pairs(pairs, keep, nrow(data))
    pairs <- cbind(listed$i, listed$j)
  }
  fit <- btd.fit(X, hd, strata = strata, pairs = pairs, cluster_id = cluster_id, ties = ties,
                 control = control, threads = threads, blocks = blocks, cluster = cluster,
                 quiet = quiet)
  fit[c("call", "formula", "terms", "xlevels", "contrasts", "na.action", "model")] <-
    list(call, formula, tt, stats::.getXlevels(tt, mf), attr(X, "contrasts"), na_act, mf)
  fit
}

# The design of the model frame, with the contrasts of `contrasts` (NULL:
# R's defaults) for its factors; model.matrix()'s refusals and warnings (a
# contrast for a variable that is not a factor of the formula) name the
# argument.
model_design <- function(tt, mf, contrasts) {
  # a covariate model.matrix() cannot code (complex numbers, say)
  if (is.null(contrasts)) return(tryCatch(stats::model.matrix(tt, mf), error = function(e) {
    if (is_time_limit(e)) stop(e)
    abort("`formula`: its design cannot be built from `data`: ", conditionMessage(e),
          class = "korvat_error_formula")
  }))
  if (!is.list(contrasts) || is.null(names(contrasts)) || any(!nzchar(names(contrasts))))
    abort("`contrasts` must be a named list, such as list(site = \"contr.sum\")",
          class = "korvat_error_argument")
  factors <- names(mf)[vapply(mf, is.factor, logical(1))]
  absent <- setdiff(names(contrasts), factors)
  if (length(absent))
    abort(sprintf("`contrasts` names %s, which %s not a factor of the formula",
                  name_some(absent), if (length(absent) == 1L) "is" else "are"),
          class = "korvat_error_argument")
  tryCatch(stats::model.matrix(tt, mf, contrasts.arg = contrasts), error = function(e) {
    if (is_time_limit(e)) stop(e)
    abort("`contrasts` cannot be applied: ", conditionMessage(e), class = "korvat_error_argument")
  })
}

#' Settings of a btd fit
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
#' @param engine `"totals"` or `"reference"`: how all-pairs fits are
#'   computed (see [btd()]); `btd()`'s `engine`, when given, sets it.
#' @param path `"auto"`, `"compact"`, `"stream"` or `"pairs"`: how the pairs'
#'   outcomes reach the fit (see [btd()]); `btd()`'s `path`, when given, sets
#'   it. A fit with explicit `pairs` takes `"pairs"` under `"auto"`.
#' @return A list of class `btd_control`, read by [btd()] and [btd.fit()].
#' @examples
#' btd_control(max_iter = 50, verbose = TRUE)
#' btd_control(engine = "reference", path = "stream")
#' @export
btd_control <- function(max_iter = 100, tol = 1e-8, lambda_start = 1e-3, verbose = FALSE,
                        tile = 256, evaluation = c("auto", "exact", "expansion"),
                        jackknife = FALSE, totals = getOption("korvat.evaluation", "auto"),
                        covariance = getOption("korvat.evaluation", "auto"),
                        engine = c("totals", "reference"),
                        path = c("auto", "compact", "stream", "pairs")) {
  evaluation <- match_arg(evaluation)
  engine <- match_arg(engine)
  path <- match_arg(path)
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
                 jackknife = jackknife, totals = totals, covariance = covariance,
                 engine = engine, path = path),
            class = "btd_control")
}
