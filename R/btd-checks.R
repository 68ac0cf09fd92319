# What btd() checks around the fit: the covariates before it (formula, levels,
# aliasing) and the estimates after it (separation, the tie parameter at its
# boundary, how the optimiser stopped). The checks after the fit read only
# what the optimiser returns, so they cost no pass over the pairs.

# The one-sided covariate formula, with `.` standing for every column of
# `data` except those the hierarchy reads (its outcome), as lm(y ~ .) leaves
# out y, and list columns (event times), which no covariate can be.
covariate_formula <- function(formula, data, hierarchy) {
  if (length(formula) == 3L)
    abort(sprintf(paste0("`formula` must be one-sided, such as ~ arm + age: the outcome of every ",
                         "pair comes from `hierarchy`, so drop the left-hand side `%s`"),
                  paste(deparse(formula[[2L]]), collapse = " ")),
          class = "korvat_error_formula")
  if ("." %in% all.vars(formula)) {
    outcome <- hierarchy_columns(hierarchy)
    # a column the formula names besides `.` stays known to terms(), which
    # otherwise warns that its variable list changed
    keep <- union(setdiff(names(data), outcome), intersect(all.vars(formula), names(data)))
    covariates <- data[keep]
    covariates <- covariates[!vapply(covariates, is.list, logical(1)) |
                               names(covariates) %in% all.vars(formula)]
    # a variable of the formula that is not a column (one of the formula's
    # environment, or a typo that model.frame() reports) stands in as a
    # column too: terms() warns of a changed variable list otherwise
    elsewhere <- setdiff(all.vars(formula), c(".", names(data)))
    if (length(elsewhere)) covariates[elsewhere] <- list(numeric(nrow(covariates)))
    formula <- stats::formula(stats::terms(formula, data = covariates))
  }
  formula
}

hierarchy_columns <- function(hierarchy) {
  unique(unlist(lapply(hierarchy, function(r) c(r$column, r$event, r$eligible, r$followup))))
}

# A factor, character or logical covariate with one level among the rows used
# would stop model.matrix() with a message that names no covariate; so would
# any such covariate when na.action leaves no row at all (with `~ .` a column
# of missing values is enough).
check_covariate_levels <- function(mf) {
  if (nrow(mf) < 2L)
    abort(sprintf(paste0("`data` must have at least 2 complete rows for the covariates; %d ",
                         "remain after `na.action`"), nrow(mf)),
          class = "korvat_error_formula")
  for (name in names(mf)) {
    v <- mf[[name]]
    if (!(is.factor(v) || is.character(v) || is.logical(v))) next
    lv <- unique(as.character(v[!is.na(v)]))
    if (length(lv) < 2L)
      abort(sprintf(paste0("`formula`: covariate `%s` has only one level (\"%s\") among the %d ",
                           "rows used; a covariate must vary between subjects, so drop it"),
                    name, lv[1], nrow(mf)),
            class = "korvat_error_formula")
  }
  invisible()
}

# Columns of the design that the pairs cannot estimate. A coefficient enters
# the likelihood only through the pair differences x_a - x_b, so what the fit
# can identify is the span of those differences over the pairs it uses. When
# pairs are formed within sets of subjects (one set for all pairs, the strata,
# or the connected components of an explicit pair list: a path of listed
# pairs links any two subjects of a component, so their difference is a sum
# of listed differences), that span is exactly the span of the design centred
# within each set. A column is aliased when it is constant within every set
# (exactly, or to rounding: what centring leaves is below 1e-12 of the
# column's own size, so that a centring rounded to 1e-17 never passes for
# variation), or lies in the span of the columns before it, found by a
# pivoting QR with lm()'s relative tolerance, which a change of units cannot
# move.
aliased_columns <- function(X, sets = NULL) {
  p <- ncol(X)
  out <- rep(FALSE, p)
  if (!p) return(out)
  if (is.null(sets)) sets <- rep(1L, nrow(X))
  first <- match(sets, sets)
  const <- vapply(seq_len(p), function(k) all(X[, k] == X[first, k]), logical(1))
  codes <- match(sets, unique(sets))
  centre <- function(M) {
    means <- rowsum(M, codes, reorder = TRUE) / tabulate(codes)
    M - means[codes, , drop = FALSE]
  }
  varies <- which(!const)
  if (length(varies)) {
    M <- X[, varies, drop = FALSE]
    Xc <- centre(M)
    tiny <- sqrt(colSums(Xc^2)) <= 1e-12 * sqrt(colSums(M^2))
    const[varies[tiny]] <- TRUE
    Xc <- Xc[, !tiny, drop = FALSE]
  }
  out[const] <- TRUE
  if (any(!const)) {
    qx <- qr(Xc, tol = 1e-7)
    lost <- qx$pivot[seq_len(ncol(Xc)) > qx$rank]
    out[which(!const)[lost]] <- TRUE
  }
  stats::setNames(out, colnames(X))
}

# The connected components of the graph whose edges are the pairs (i, j) on
# subjects 1..n, as the smallest subject number of each component: roots are
# hooked to the smaller root of an edge joining two components, then every
# label follows its pointers to its root; pointers only ever decrease, so no
# cycle forms, and every round removes at least one root per edge left
# between components. Edges inside one component are dropped as they appear.
pair_components <- function(i, j, n) {
  lab <- seq_len(n)
  repeat {
    li <- lab[i]
    lj <- lab[j]
    across <- li != lj
    if (!any(across)) break
    i <- i[across]; j <- j[across]
    li <- li[across]; lj <- lj[across]
    lab[pmax(li, lj)] <- pmin(li, lj)
    repeat {
      up <- lab[lab]
      if (identical(up, lab)) break
      lab <- up
    }
  }
  lab
}

# Aliasing of the design on the pairs the fit uses. `plain` is what the design
# itself cannot carry (a constant column, an exact linear combination of
# others: lm() drops the same); `pairs_only` is what only the way pairs are
# formed removes (a covariate constant within every stratum, or within every
# listed pair), which the data alone would not show the user.
design_aliasing <- function(X, strata = NULL, pairs = NULL) {
  check_design_qr_memory(nrow(X), ncol(X))
  plain <- aliased_columns(X)
  sets <- if (!is.null(pairs)) pair_components(pairs$i, pairs$j, nrow(X))
          else if (!is.null(strata)) strata
  on_pairs <- if (is.null(sets)) plain else aliased_columns(X, sets) | plain
  # which columns are (to rounding) constant within every set, for the
  # warning's words: a column taken alone is aliased only when it is
  constant <- vapply(seq_len(ncol(X)), function(k)
    if (is.null(sets)) plain[[k]] else aliased_columns(X[, k, drop = FALSE], sets), logical(1))
  names(constant) <- colnames(X)
  list(aliased = on_pairs, plain = plain, pairs_only = on_pairs & !plain, sets = sets,
       constant = constant, within = if (!is.null(pairs)) "pairs" else if (!is.null(strata)) "strata")
}

report_aliasing <- function(al) {
  if (any(al$plain))
    inform(sprintf("btd: %d coefficient%s not defined because of aliasing (a constant covariate, or one that is a linear combination of the others; the intercept cancels in every pair): %s. %s reported as NA.",
                   sum(al$plain), if (sum(al$plain) == 1) "" else "s",
                   paste(names(al$plain)[al$plain], collapse = ", "),
                   if (sum(al$plain) == 1) "It is" else "They are"),
           class = "korvat_message_aliased")
  if (!any(al$pairs_only)) return(invisible())
  lost <- al$pairs_only
  set <- if (al$within == "strata") "stratum" else "listed pair"
  why <- c(if (any(lost & al$constant))
             sprintf("%s %s not vary within any %s", paste(names(lost)[lost & al$constant], collapse = ", "),
                     if (sum(lost & al$constant) == 1) "does" else "do", set),
           if (any(lost & !al$constant))
             sprintf("%s %s a linear combination of the other covariates within every %s",
                     paste(names(lost)[lost & !al$constant], collapse = ", "),
                     if (sum(lost & !al$constant) == 1) "is" else "are", set))
  how <- if (al$within == "strata") "pairs are formed within strata only (`strata`)"
         else "only the listed pairs are compared (`pairs`)"
  n_lost <- sum(lost)
  warn(class = "korvat_warning_aliased", sprintf(paste0(
    "btd: %s, and %s, so no pair difference carries %s. %s reported as NA and the other ",
    "terms are fitted without %s."),
    paste(why, collapse = "; "), how,
    if (n_lost == 1) "it" else "them",
    if (n_lost == 1) "Its coefficient is" else "Their coefficients are",
    if (n_lost == 1) "it" else "them"))
}

# Separation: the likelihood keeps rising as the coefficients run off to
# infinity, so the optimiser stops wherever the gradient has become tiny
# (or at its bound on the linear predictors). There, some pairs' outcomes are
# predicted with near certainty (the linear predictors span more than
# `separation_half_range` twice over: a probability below e^-10 for the most
# distant pair), and the information along some direction of the
# coefficients has vanished: moving every pair's f by up to one unit changes
# the log-likelihood by less than `separation_information` / 2, less than a
# small fraction of what a single pair with an uncertain outcome carries. A
# strong but finite effect keeps the information of its uncertain pairs, so
# it is not flagged. The optimiser may also stall on the way out, every step
# refused by its bound on the linear predictors while the gradient is still
# far from zero; with linear predictors already that spread, that is the same
# finding caught earlier.
separation_half_range <- 5
separation_information <- 0.01

# Information for log(delta) below this means fewer than about one expected
# tie (or one decided pair) remains: the tie parameter heads for 0 or
# infinity. With at least one tie and one decided pair the information at the
# maximum is at least 1/2.
boundary_information <- 0.2

# Only pairs within one set of subjects are compared (the strata, or the
# connected components of an explicit pair list), so spreads of the linear
# predictors and of the columns are taken within sets: a stratum-level
# spread is no pair's, and mistaking it for one would flag separation in a
# stratified fit whose pairs are far from certain.
within_range <- function(v, sets = NULL) {
  if (is.null(sets)) return(max(v) - min(v))
  o <- order(sets, v)
  s <- sets[o]
  first <- !duplicated(s)
  last <- !duplicated(s, fromLast = TRUE)
  max(v[o][last] - v[o][first])
}

diagnose_fit <- function(opt, X, ties, max_iter, sets = NULL) {
  beta_names <- colnames(X)
  p <- ncol(X)
  H <- opt$neg_hessian
  q <- nrow(H)
  separation <- FALSE
  half_range <- 0
  if (p > 0L) {
    eta <- drop(X %*% opt$beta)
    half_range <- if (all(is.finite(eta))) within_range(eta, sets) / 2 else Inf
    if (is.finite(half_range) && half_range > separation_half_range) {
      # information per unit of each column's half-range of f
      scale <- apply(X, 2L, function(v) within_range(v, sets) / 2)
      Hs <- H[seq_len(p), seq_len(p), drop = FALSE] * outer(scale, scale)
      ev <- eigen(Hs, symmetric = TRUE, only.values = TRUE)$values
      separation <- all(is.finite(ev)) && min(ev) < separation_information
    }
  }
  trials <- opt$trials_per_iter
  stalled <- !opt$converged && length(trials) && trials[length(trials)] == 10L
  if (stalled && is.finite(half_range) && half_range > separation_half_range &&
      isTRUE(opt$grad_norm > 1e-6))
    separation <- TRUE
  # the optimiser's own bound on the linear predictors (a half-range of 100)
  if (is.finite(half_range) && half_range > 99) separation <- TRUE
  ld_flat <- ties && H[q, q] < boundary_information
  # Separation makes the outcomes certain, so the tie parameter loses its
  # information as well; it is then no separate finding.
  boundary <- if (!ld_flat || separation) "none"
              else if (opt$log_delta > 0) "all ties" else "no ties"
  not_estimable <- c(if (separation) beta_names, if (ld_flat) "log(delta)",
                     if (boundary == "all ties") beta_names)
  stop <- if (opt$converged) "converged" else if (stalled) "stalled" else "limit"
  list(separation = separation, half_range = half_range, boundary = boundary,
       not_estimable = unique(as.character(not_estimable)), stop = stop)
}

report_fit_problems <- function(dx, opt, cov, pnames = NULL) {
  if (dx$separation)
    warn(class = "korvat_warning_separation", sprintf(paste0(
      "btd: the covariates predict the outcomes of the pairs perfectly (separation): the ",
      "linear predictors span %.3g, the pair probabilities reach 0 or 1 and the coefficients ",
      "have no finite estimate, so no standard error or p-value is reported for them. Look ",
      "for a covariate that is part of the hierarchy's outcome or decides it, or a factor ",
      "level whose subjects win (or lose) every decided pair."), 2 * dx$half_range))
  if (dx$boundary == "no ties")
    warn(class = "korvat_warning_boundary", paste0(
      "btd: no pair ties, so the tie parameter is at its boundary (delta = 0) and log(delta) ",
      "has no finite estimate; fit with `ties = FALSE` to leave it out."))
  if (dx$boundary == "all ties")
    warn(class = "korvat_warning_boundary", paste0(
      "btd: every pair ties (the hierarchy decides no pair, e.g. when all follow-up is ",
      "censored), so the tie parameter is at its boundary (delta infinite) and no parameter has ",
      "a finite estimate; check the hierarchy against the data with gpc_counts()."))
  if (dx$separation || dx$boundary != "none") return(invisible())
  if (dx$stop == "stalled")
    warn(class = "korvat_warning_convergence", sprintf(paste0(
      "btd: the optimiser stopped at iteration %d because no damped Newton step improved the ",
      "log-likelihood (scaled gradient %.3g): the estimates are not at a maximum, and a larger ",
      "`max_iter` will not help. The likelihood is flat or badly scaled in some direction: ",
      "rescale covariates of very different ranges (e.g. age in decades), remove nearly ",
      "collinear covariates, or try another `lambda_start` in btd_control()."),
      opt$n_iter, opt$grad_norm))
  else if (dx$stop == "limit")
    warn(class = "korvat_warning_convergence", sprintf(paste0(
      "btd: the optimiser did not converge after %d iterations, the limit set by `max_iter` ",
      "(scaled gradient %.3g); estimates may be unreliable. Try a larger `max_iter` in ",
      "btd_control()."), opt$n_iter, opt$grad_norm))
  bad_var <- sandwich_not_positive(cov$V_sandwich, pnames)
  if (length(bad_var))
    warn(class = "korvat_warning_sandwich", sprintf(paste0(
      "btd: the sandwich variance of %s is not positive, so its robust standard error is ",
      "reported as NA. Each pair's own score is counted once; in small samples the terms of ",
      "pairs sharing a subject can then sum below 0. Refit with control = btd_control(jackknife ",
      "= TRUE) and use type = \"jackknife\" in summary() and confint(), or fit more subjects. ",
      "The model-based covariance is no substitute: it ignores that pairs sharing a subject are ",
      "dependent."),
      paste(bad_var, collapse = ", ")))
  if (isTRUE(cov$singular))
    warn(class = "korvat_warning_singular", paste0(
      "btd: the information matrix is singular (a covariate may be nearly collinear with ",
      "others, or nearly separate the outcomes); standard errors use a pseudo-inverse and are ",
      "not reliable."))
  invisible()
}

# Names of the parameters whose sandwich variance is not positive. The
# middle term counts every two pairs sharing a subject once, a pair with
# itself included; unlike U'U alone, that is not positive definite by
# construction.
sandwich_not_positive <- function(V, pnames) {
  if (is.null(V)) return(character())
  v <- diag(V)
  pnames[!is.na(v) & v <= 0]
}

# Covariates of a model frame as model.matrix() can read them: an integer64
# column through its own conversion (plain_numeric()), or refused.
plain_covariates <- function(mf) {
  for (name in names(mf)) {
    v <- mf[[name]]
    if (is.numeric(v) && is.object(v) && !is.matrix(v))
      mf[[name]] <- plain_numeric(v, sprintf("`formula`: covariate `%s`", name))
  }
  mf
}

# The design matrix has one column per level (less one) of each factor: a
# factor with as many levels as rows (an identifier given as a covariate)
# makes it n x n. Checked before model.matrix() allocates it.
check_design_memory <- function(mf, tt) {
  cols <- 1
  for (name in names(mf)) {
    v <- mf[[name]]
    cols <- cols + if (is.factor(v)) max(nlevels(v) - 1, 1)
                   else if (is.character(v)) max(length(unique(v)) - 1, 1)
                   else max(NCOL(v), 1)
  }
  # interactions multiply the columns of their factors; bound them by the
  # product of the columns of the variables they name
  labs <- attr(tt, "term.labels")
  for (lab in labs[grepl(":", labs, fixed = TRUE)]) {
    vars <- intersect(all.vars(str2lang(paste0("~", gsub(":", "*", lab, fixed = TRUE)))), names(mf))
    cols <- cols + prod(vapply(vars, function(nm) {
      v <- mf[[nm]]
      if (is.factor(v)) nlevels(v) else if (is.character(v)) length(unique(v)) else 1
    }, numeric(1)))
  }
  # model.matrix() holds the matrix and a copy while it builds it; a design
  # of a few megabytes is not what the guard is for
  bytes <- 2 * 8 * nrow(mf) * cols
  if (bytes < 2^24) return(invisible(bytes))
  check_memory(bytes, "formula",
               sprintf("the design matrix of %s rows and about %s columns", format(nrow(mf)),
                       format(cols, big.mark = ",", scientific = FALSE)),
               "a factor with very many levels (an identifier?) cannot be a covariate; drop it or group its levels")
}
