#' Estimates, covariance and intervals of win statistics
#'
#' The methods R's model functions answer to, for the result of
#' [win_statistics()]: `coef()` gives the estimates of one statistic (one per
#' comparison, or per comparison and level), `vcov()` their covariance,
#' `confint()` their intervals, `nobs()` the number of subjects analysed and
#' `summary()` a compact table of every comparison's three statistics.
#'
#' `coef()` gives the statistics as printed: the net benefit, and the win
#' ratio and win odds themselves (not their logarithms). Their standard errors
#' are printed on the scale of the column `scale` of the tables (the log
#' scale for the ratio and the odds, and the atanh scale for the net benefit
#' with `nb_interval = "atanh"`), and `vcov()` gives the covariance on that
#' same scale, so that `sqrt(diag(vcov(x, statistic = s)))` is the printed
#' standard error; its attribute `"scale"` says which. The covariances come
#' from the subjects' influence terms ([influence()][influence.gpc_win_statistics]):
#' the covariance of two estimates is the sum over the subjects of the
#' products of their terms, which also covers two comparisons sharing a
#' reference group and two levels of the same comparison.
#'
#' `confint()` at the analysis's own `conf.level` returns the printed
#' intervals (bootstrap percentile intervals with `inference = "bootstrap"`).
#' At another level it recomputes them the same way: symmetric on the scale
#' of the standard error and transformed back, or the percentiles of the
#' bootstrap draws.
#'
#' @param object,x Win statistics from [win_statistics()].
#' @param statistic `"net benefit"`, `"win ratio"` or `"win odds"` (or with
#'   underscores).
#' @param level For `coef()`, `vcov()` and `summary()`: the levels of the
#'   hierarchy whose cumulative statistics are given (numbers, labels as in
#'   the result's `levels`, or `"all"`); by default the whole hierarchy. For
#'   `confint()` this is the confidence level, as for every `confint()`
#'   method, and the hierarchy's levels are chosen by `hierarchy_level`.
#' @param hierarchy_level For `confint()`: the levels of the hierarchy, as
#'   `level` of `coef()`.
#' @param stratum With strata: `"combined"` (the default) or one stratum.
#' @param parm Which estimates (names or positions among `coef()`'s); by
#'   default all.
#' @param ... Unused.
#' @return `coef()`: a named vector, one value per comparison (named by the
#'   comparison), or per comparison and level (named `"comparison: level"`).
#'   `vcov()`: the matching covariance matrix. `confint()`: a matrix with the
#'   lower and upper limits. `nobs()`: the number of subjects in the compared
#'   groups. `summary()`: an object of class `summary.gpc_win_statistics`
#'   with `coefficients` (a data frame: comparison, statistic, estimate,
#'   std.error, scale, conf.low, conf.high, z, p.value) and `levels` (per
#'   level and comparison: the shares won by each group and the
#'   contribution to the net benefit).
#' @seealso [format.gpc_win_statistics()] for a table ready for a paper.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' ws <- win_statistics(h, korvat_trial[1:300, ], group = "arm")
#' coef(ws, statistic = "win ratio")
#' confint(ws, statistic = "win ratio")
#' coef(ws, level = "all")
#' vcov(ws, level = "all")
#' summary(ws)
#' @name win_statistics_methods
NULL

#' @rdname win_statistics_methods
#' @export
coef.gpc_win_statistics <- function(object, statistic = "net benefit", level = NULL,
                                    stratum = NULL, ...) {
  rows <- ws_rows(object, statistic, level, stratum)
  stats::setNames(rows$estimate, ws_names(object, rows))
}

#' @rdname win_statistics_methods
#' @export
vcov.gpc_win_statistics <- function(object, statistic = "net benefit", level = NULL,
                                    stratum = NULL, ...) {
  rows <- ws_rows(object, statistic, level, stratum)
  col <- c("net benefit" = "net_benefit", "win ratio" = "log_win_ratio",
           "win odds" = "log_win_odds")[[rows$statistic[1]]]
  key <- rows$stratum[1]
  # one column of influence terms per estimate, subjects matched by row
  terms <- lapply(seq_len(nrow(rows)), function(i) {
    pc <- object$projections[[rows$comparison[i]]]
    d <- comparison_influence(pc, match(rows$level[i], object$levels), key)
    v <- d[[col]]
    # on the atanh scale the net benefit's term is divided by 1 - NB^2
    if (rows$scale[i] == "atanh") v <- v / (1 - rows$estimate[i]^2)
    stats::setNames(v, d$row)
  })
  subjects <- sort(unique(as.integer(unlist(lapply(terms, names)))))
  M <- vapply(terms, function(v) {
    out <- numeric(length(subjects))
    out[match(as.integer(names(v)), subjects)] <- v
    out
  }, numeric(length(subjects)))
  M <- matrix(M, nrow = length(subjects))
  V <- crossprod(M)
  # an estimate without a standard error (no pair lost, say) has no covariance
  V[is.na(rows$std.error), ] <- NA_real_
  V[, is.na(rows$std.error)] <- NA_real_
  nm <- ws_names(object, rows)
  dimnames(V) <- list(nm, nm)
  attr(V, "scale") <- unique(rows$scale)
  V
}

#' @rdname win_statistics_methods
#' @export
confint.gpc_win_statistics <- function(object, parm, level = 0.95, statistic = "net benefit",
                                       hierarchy_level = NULL, stratum = NULL, ...) {
  check_number(level, "level", lower = 0, upper = 1)
  if (level <= 0 || level >= 1)
    abort("`level` must lie strictly between 0 and 1 (the confidence level; choose the ",
          "hierarchy's levels with `hierarchy_level`)", class = "korvat_error_argument")
  rows <- ws_rows(object, statistic, hierarchy_level, stratum)
  nm <- ws_names(object, rows)
  a <- (1 - level) / 2
  if (isTRUE(all.equal(level, object$conf.level))) {
    ci <- cbind(rows$conf.low, rows$conf.high)
  } else if (identical(object$inference, "bootstrap")) {
    ci <- t(vapply(seq_len(nrow(rows)), function(i) {
      d <- object$bootstrap[[rows$comparison[i]]]$draws
      stats::quantile(d[, rows$stratum[i], rows$level[i], rows$statistic[i]], c(a, 1 - a),
                      na.rm = TRUE, names = FALSE)
    }, numeric(2)))
  } else {
    z <- stats::qnorm(1 - a)
    ci <- t(vapply(seq_len(nrow(rows)), function(i) {
      sc <- working_scale(rows$scale[i])
      sc$from(sc$to(rows$estimate[i]) + c(-1, 1) * z * rows$std.error[i])
    }, numeric(2)))
  }
  ci <- matrix(ci, ncol = 2L, dimnames = list(nm, sprintf("%s %%", format(100 * c(a, 1 - a),
                                                                        trim = TRUE,
                                                                        digits = 3))))
  if (!missing(parm)) {
    if (is.numeric(parm) && all(parm %in% seq_along(nm))) return(ci[parm, , drop = FALSE])
    if (is.character(parm) && all(parm %in% nm)) return(ci[parm, , drop = FALSE])
    abort(sprintf("`parm` must name estimates among %s, or give their positions",
                  paste0("\"", nm, "\"", collapse = ", ")), class = "korvat_error_argument")
  }
  ci
}

#' @rdname win_statistics_methods
#' @export
nobs.gpc_win_statistics <- function(object, ...) {
  groups <- unique(unlist(object$comparison_pairs))
  as.integer(sum(object$n[groups]))
}

#' @rdname win_statistics_methods
#' @export
summary.gpc_win_statistics <- function(object, level = NULL, stratum = NULL, ...) {
  per_stat <- lapply(c("net benefit", "win ratio", "win odds"), function(st)
    ws_rows(object, st, level, stratum))
  co <- do.call(rbind, per_stat)
  co <- co[order(match(co$comparison, object$comparisons), match(co$level, object$levels)), ]
  coefficients <- data.frame(comparison = co$comparison, level = co$level,
                             statistic = co$statistic, estimate = co$estimate,
                             std.error = co$std.error, scale = co$scale, conf.low = co$conf.low,
                             conf.high = co$conf.high, z = co$z, p.value = co$p.value,
                             stringsAsFactors = FALSE)
  key <- per_stat[[1]]$stratum[1]
  bl <- object$by_level[object$by_level$stratum == key, ]
  levels <- data.frame(comparison = bl$comparison, level = bl$level, wins = bl$wins,
                       losses = bl$losses, ties = bl$ties, contribution = bl$contribution,
                       stringsAsFactors = FALSE)
  rownames(coefficients) <- rownames(levels) <- NULL
  structure(list(coefficients = coefficients, levels = levels, n = object$n,
                 comparison_pairs = object$comparison_pairs, comparisons = object$comparisons,
                 stratum = key, heterogeneity = object$heterogeneity,
                 conf.level = object$conf.level, inference = object$inference),
            class = "summary.gpc_win_statistics")
}

#' @rdname win_statistics_methods
#' @param digits Digits to print.
#' @export
print.summary.gpc_win_statistics <- function(x, digits = 3, ...) {
  check_digits(digits)
  pct <- format(100 * x$conf.level)
  for (ci in seq_along(x$comparisons)) {
    label <- x$comparisons[ci]
    pr <- x$comparison_pairs[[ci]]
    if (ci > 1) cat("\n")
    cat(sprintf("%s (n = %d) vs %s (n = %d)%s\n", pr[2], x$n[[pr[2]]], pr[1], x$n[[pr[1]]],
                if (x$stratum %in% c("all", "combined")) "" else
                  sprintf(", stratum %s", x$stratum)))
    lv <- x$levels[x$levels$comparison == label, ]
    tab <- data.frame(Level = abbreviate_labels(lv$level, 28), a = fmt_pct(lv$wins),
                      b = fmt_pct(lv$losses), Contribution = fmt_num(lv$contribution, digits),
                      check.names = FALSE, stringsAsFactors = FALSE)
    names(tab)[2:3] <- paste(abbreviate_labels(pr[2:1], 12), "wins")
    print_fitted(tab, left = 1L)
    co <- x$coefficients[x$coefficients$comparison == label, ]
    tab <- data.frame(Statistic = cap(co$statistic), Estimate = fmt_num(co$estimate, digits),
                      SE = fmt_num(co$std.error, digits),
                      Scale = co$scale,
                      CI = sprintf("(%s, %s)", fmt_num(co$conf.low, digits),
                                   fmt_num(co$conf.high, digits)),
                      `p value` = format.pval(co$p.value, digits = digits, eps = 1e-4),
                      check.names = FALSE, stringsAsFactors = FALSE)
    names(tab)[names(tab) == "CI"] <- paste0(pct, "% CI")
    if (length(unique(co$level)) > 1L)
      tab <- cbind(Level = abbreviate_labels(co$level, 18), tab, stringsAsFactors = FALSE)
    cat("\n")
    print_fitted(tab, left = which(names(tab) %in% c("Level", "Statistic")))
    het <- x$heterogeneity[x$heterogeneity$comparison == label, , drop = FALSE]
    if (!is.null(het) && nrow(het))
      cat_wrapped(sprintf("Heterogeneity across strata: Q = %s on %d df, p = %s",
                          fmt_num(het$Q, 2), het$df,
                          format.pval(het$p.value, digits = digits, eps = 1e-4)))
  }
  cat("\n")
  cat_wrapped(paste0("SE of the win ratio and win odds on the log scale",
                     if (identical(x$inference, "bootstrap")) "; bootstrap percentile intervals"
                     else "", "."))
  invisible(x)
}

#' A table of win statistics for a paper
#'
#' `format(x, style = "paper")` (or `as.data.frame(x, style = "paper")`)
#' gives one row per level of the hierarchy with the pairs won by each group
#' at that level and the pairs still tied after it, as "n (%)", and the net
#' benefit, win ratio and win odds cumulated up to the level with their
#' intervals, all as text, so that `knitr::kable()` prints it as it stands.
#' `format(x)` (`style = "print"`) gives the lines `print()` writes.
#'
#' The counts are pairs across the two groups (summed over strata); with
#' Kaplan-Meier scoring they are sums of fractional scores, shown with one
#' decimal. The percentages are shares of those pairs; with strata, the
#' statistics are the combined (weighted) ones of the analysis, so a
#' percentage can differ slightly from the share the weighted statistics
#' imply.
#'
#' @param x Win statistics from [win_statistics()].
#' @param style `"print"` or `"paper"`.
#' @param comparison Which comparisons (numbers or labels); by default all.
#'   With more than one, a column `Comparison` leads.
#' @param digits Digits of the statistics.
#' @param row.names,optional Unused; for compatibility with the generic.
#' @param ... Unused.
#' @return `style = "paper"`: a data frame of character columns.
#'   `style = "print"`: a character vector of lines.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' ws <- win_statistics(h, korvat_trial[1:300, ], group = "arm")
#' format(ws, style = "paper")
#' if (requireNamespace("knitr", quietly = TRUE))
#'   knitr::kable(format(ws, style = "paper"))
#' @export
format.gpc_win_statistics <- function(x, style = c("print", "paper"), comparison = NULL,
                                      digits = 2, ...) {
  style <- match_arg(style)
  if (style == "print") return(utils::capture.output(print(x, ...)))
  check_digits(digits)
  if (!is.null(comparison) && (!is.atomic(comparison) || !length(comparison)))
    resolve_comparison(x, list())  # refuses with the message listing the comparisons
  idx <- if (is.null(comparison)) seq_along(x$comparisons) else
    vapply(comparison, function(cmp) resolve_comparison(x, cmp), integer(1))
  pct <- format(100 * x$conf.level)
  rows <- lapply(idx, function(ci) {
    label <- x$comparisons[ci]
    pr <- x$comparison_pairs[[ci]]
    cnt <- level_pair_counts(x, label)
    key <- if (is.null(x$strata)) "all" else "combined"
    cu <- x$cumulative[x$cumulative$comparison == label & x$cumulative$stratum == key, ]
    est <- function(st) {
      d <- cu[cu$statistic == st, ]
      d <- d[match(x$levels, d$level), ]
      sprintf("%s (%s, %s)", fmt_num(d$estimate, digits), fmt_num(d$conf.low, digits),
              fmt_num(d$conf.high, digits))
    }
    out <- data.frame(Comparison = label, Level = x$levels,
                      a = n_pct(cnt$wins, cnt$total), b = n_pct(cnt$losses, cnt$total),
                      Tied = n_pct(cnt$ties, cnt$total),
                      nb = est("net benefit"), wr = est("win ratio"), wo = est("win odds"),
                      stringsAsFactors = FALSE, check.names = FALSE)
    names(out)[3:8] <- c(paste0(pr[2], " wins, n (%)"), paste0(pr[1], " wins, n (%)"),
                         "Tied after, n (%)", sprintf("Net benefit (%s%% CI)", pct),
                         sprintf("Win ratio (%s%% CI)", pct), sprintf("Win odds (%s%% CI)", pct))
    out
  })
  if (length(rows) > 1L) {
    # the columns of the groups' wins say "compared" and "reference" when the
    # comparisons do not share their groups
    rows <- lapply(rows, function(d) { names(d)[3:4] <- c("Wins, n (%)", "Losses, n (%)"); d })
    out <- do.call(rbind, rows)
  } else {
    out <- rows[[1]]
    out$Comparison <- NULL
  }
  rownames(out) <- NULL
  out
}

# Pairs won by each group at every level and still tied after it, summed over
# strata; each stratum's proportions times its number of cross pairs.
level_pair_counts <- function(x, label) {
  bl <- x$by_level[x$by_level$comparison == label, ]
  if (is.null(x$strata)) {
    pr <- x$comparison_pairs[[match(label, x$comparisons)]]
    total <- x$n[[pr[1]]] * x$n[[pr[2]]]
    cells <- list(list(d = bl, pairs = total))
  } else {
    st <- x$strata[x$strata$comparison == label, ]
    cells <- lapply(seq_len(nrow(st)), function(i)
      list(d = bl[bl$stratum == st$stratum[i], ], pairs = st$n_ref[i] * st$n_trt[i]))
    total <- sum(vapply(cells, `[[`, numeric(1), "pairs"))
  }
  add <- function(col) Reduce(`+`, lapply(cells, function(cl) cl$d[[col]] * cl$pairs))
  list(wins = add("wins"), losses = add("losses"), ties = add("ties"), total = total)
}

n_pct <- function(n, total) {
  whole <- all(abs(n - round(n)) < 1e-6 * pmax(1, abs(n)))
  sprintf("%s (%s%%)", if (whole) format(round(n), big.mark = ",", trim = TRUE)
                       else formatC(n, format = "f", digits = 1, big.mark = ","),
          formatC(100 * n / total, format = "f", digits = 1))
}

#' @rdname format.gpc_win_statistics
#' @export
as.data.frame.summary.gpc_win_statistics <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$coefficients
}

# The stratum key of `cumulative` a method reports: "all" without strata,
# "combined" by default with them, or the stratum the user names.
ws_stratum_key <- function(x, stratum) {
  if (is.null(stratum)) return(if (is.null(x$strata)) "all" else "combined")
  ok <- if (is.null(x$strata)) "all" else c("combined", unique(x$strata$stratum))
  if (!is.atomic(stratum) || length(stratum) != 1L || !as.character(stratum) %in% ok)
    abort(sprintf("`stratum` must be one of %s", paste0("\"", ok, "\"", collapse = ", ")),
          class = "korvat_error_argument")
  as.character(stratum)
}

# The rows of `cumulative` that coef(), vcov() and confint() report, in a
# fixed order: comparison, then level.
ws_rows <- function(x, statistic, level, stratum) {
  statistic <- resolve_statistic(statistic)
  ks <- if (identical(level, "all")) seq_along(x$levels) else if (is.null(level))
    length(x$levels) else vapply(level, function(l) resolve_level(l, x$levels), integer(1))
  key <- ws_stratum_key(x, stratum)
  cu <- x$cumulative[x$cumulative$statistic == statistic & x$cumulative$stratum == key, ]
  grid <- expand.grid(level = x$levels[ks], comparison = x$comparisons,
                      stringsAsFactors = FALSE)
  at <- match(paste(grid$comparison, grid$level), paste(cu$comparison, cu$level))
  # a stratum without both groups for a comparison has no row
  out <- cu[at[!is.na(at)], ]
  rownames(out) <- NULL
  out
}

ws_names <- function(x, rows) {
  if (length(unique(rows$level)) > 1L) paste0(rows$comparison, ": ", rows$level)
  else rows$comparison
}

# A comparison given by number or label, as plot() takes it.
resolve_comparison <- function(x, comparison) {
  n <- length(x$comparisons)
  msg <- sprintf("`comparison` must be a number from 1 to %d or one of %s", n,
                 paste0("\"", x$comparisons, "\"", collapse = ", "))
  if (is.numeric(comparison) && length(comparison) == 1L && comparison %in% seq_len(n))
    return(as.integer(comparison))
  if (is.character(comparison) && length(comparison) == 1L && comparison %in% x$comparisons)
    return(match(comparison, x$comparisons))
  abort(msg, class = "korvat_error_argument")
}
