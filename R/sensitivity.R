#' Sensitivity of the win statistics to thresholds and horizon
#'
#' Recomputes the net benefit, win ratio and win odds of the whole hierarchy
#' over a grid of thresholds of one or more rules and, optionally, of the
#' time horizon of the time-to-event rules, each with its interval, so that a
#' report can show how much the conclusion depends on these choices.
#'
#' Every grid point is one analysis of the two groups as [win_statistics()]
#' makes it (same estimates, standard errors and intervals for the whole
#' hierarchy, with the same `strata` and stratum `weights`), but it scans the
#' cross-group pairs once, on the whole hierarchy, instead of once per level,
#' and skips the per-level tables; the data are checked once. Everything
#' else a rule says is kept at every grid point: its direction, its
#' `inclusive` reading of the threshold, its scoring, window and eligibility.
#'
#' A label names every rule that carries it: a hierarchy that repeats an
#' endpoint (a time to death at the first level and again at the last, say,
#' as [km_scoring] recommends) has both rules varied together by one entry
#' of `thresholds` or `horizon`, so that the endpoint is measured alike
#' wherever it appears. To vary them apart, give them distinct labels.
#'
#' The time rules are those of [gpc_tte()] and [gpc_recurrent()]: a horizon
#' cuts the follow-up of both there (a recurrent rule then counts the events
#' up to the horizon within the follow-up the pair shares).
#'
#' @inheritParams win_statistics
#' @param group The grouping (column name or vector) of exactly two levels.
#' @param thresholds A named list: for each rule to vary, named by its label
#'   (as printed by the hierarchy), the thresholds to try; a label carried by
#'   several rules varies all of them.
#' @param horizon Optional horizons to try: a vector applied to every time
#'   rule ([gpc_tte()] and [gpc_recurrent()]), or a named list of vectors by
#'   rule label.
#' @param nb_interval Interval of the net benefit, as in [win_statistics()].
#' @param correction Censoring correction of the first rule at every point
#'   of the grid, as in [win_statistics()]: `"none"`, `"ipcw"` or
#'   `"uninformative"`.
#' @param censoring With `correction = "ipcw"`, the censoring model, as in
#'   [win_statistics()]: `NULL` for Kaplan-Meier weights, or a one-sided
#'   formula of covariates for a Cox model of the censoring times per group.
#' @return An object of class `gpc_sensitivity`: a list with `grid` (one row
#'   per grid point and statistic: the grid values, `statistic`, `estimate`,
#'   `std.error`, `conf.low`, `conf.high`, `p.value`), `varying` (the names of
#'   the grid columns) and the settings. `plot()` draws lines with
#'   confidence bands for one varying setting and a heat map for two.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death", label = "death"),
#'                    gpc_numeric("qol_change", threshold = 5, label = "QoL"))
#' se <- gpc_sensitivity(h, korvat_trial[1:300, ], group = "arm",
#'                       thresholds = list(death = c(0, 30, 90)))
#' se
#' plot(se)
#' @export
gpc_sensitivity <- function(hierarchy, data, group, thresholds = list(), horizon = NULL,
                            ref = NULL, conf.level = 0.95, nb_interval = c("wald", "atanh"),
                            threads = NULL, blocks = NULL, strata = NULL,
                            weights = c("size", "inverse variance", "pairs", "equal"),
                            correction = c("none", "ipcw", "uninformative"), censoring = NULL) {
  hierarchy <- as_hierarchy(hierarchy)
  if (missing(group)) abort("`group` is required: a column name or a vector of two levels")
  check_number(conf.level, "conf.level", lower = 0, upper = 1)
  if (conf.level <= 0 || conf.level >= 1) abort("`conf.level` must lie strictly between 0 and 1")
  nb_scale <- c(wald = "identity", atanh = "atanh")[[match_arg(nb_interval)]]
  weights <- match_arg(weights)
  correction <- match_arg(correction)
  hd0 <- hierarchy_for_data(hierarchy, data)  # checks the data once, with the rules as given
  refuse_combination("gpc_sensitivity", correction = correction,
                     scoring = if (uses_km(hd0)) "km" else "gehan")
  check_correction(hd0, correction)
  censoring_z <- censoring_design(censoring, data, correction)
  labels <- vapply(hierarchy, `[[`, "", "label")
  timed <- vapply(hierarchy, function(r) r$kind %in% c("tte", "recurrent"), logical(1))
  thresholds <- check_grid_list(thresholds, labels, "thresholds", lower = 0)
  if (!is.null(horizon) && !is.list(horizon)) {
    if (!any(timed))
      abort("`horizon`: the hierarchy has no time rule (gpc_tte() or gpc_recurrent())",
            class = "korvat_error_argument")
    horizon <- stats::setNames(rep(list(horizon), length(unique(labels[timed]))),
                               unique(labels[timed]))
    shared <- TRUE
  } else {
    shared <- FALSE
  }
  horizon <- check_grid_list(horizon %||% list(), labels, "horizon", lower = 0, positive = TRUE)
  # a label that names a time rule and another rule: the horizon reaches the time rules
  bad <- setdiff(names(horizon), labels[timed])
  if (length(bad))
    abort(sprintf("`horizon`: rule \"%s\" is not a time rule (gpc_tte() or gpc_recurrent())",
                  bad[1]), class = "korvat_error_argument")
  if (!length(thresholds) && !length(horizon))
    abort("give `thresholds` or `horizon` to vary", class = "korvat_error_argument")
  axes <- c(if (length(thresholds))
              stats::setNames(thresholds, paste0("threshold: ", names(thresholds))),
            if (shared) list(horizon = horizon[[1]])
            else if (length(horizon)) stats::setNames(horizon, paste0("horizon: ", names(horizon))))
  grid <- expand.grid(axes, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  g <- resolve_groups(group, data, two = TRUE)
  s <- resolve_strata(strata, data)
  pair <- resolve_comparisons(g, ref, "reference")[[1]]
  cells <- comparison_cells(g, s, pair)
  small <- vapply(cells, function(cl) min(length(cl$ref), length(cl$trt)) < 2L, logical(1))
  if (any(small))
    abort(sprintf("`group`: each group needs at least two subjects for a variance%s",
                  if (is.null(s)) "" else sprintf(" in every stratum (stratum \"%s\" has fewer)",
                                                  names(cells)[which(small)[1]])),
          class = if (is.null(s)) "korvat_error_argument" else "korvat_error_strata")
  ex <- execution_options(threads, blocks)
  threads <- ex$threads
  blocks <- ex$blocks
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  rows <- lapply(seq_len(nrow(grid)), function(r) {
    h <- hierarchy
    for (lab in names(thresholds)) {
      for (k in which(labels == lab)) h[[k]]$threshold <- grid[[paste0("threshold: ", lab)]][r]
    }
    for (lab in names(horizon)) {
      value <- grid[[if (shared) "horizon" else paste0("horizon: ", lab)]][r]
      for (k in which(labels == lab & timed)) h[[k]]$horizon <- value
    }
    hd <- with_evaluation(hierarchy_for_data(h, data), getOption("korvat.evaluation", "auto"))
    hd$censoring_z <- censoring_z
    m <- whole_hierarchy_cells(hd, cells, weights, blocks, threads, correction)
    st <- stat_table(matrix(m, 1L, dimnames = list(NULL, names(m))), "all", z, nb_scale)
    data.frame(grid[rep(r, 3L), , drop = FALSE], statistic = st$statistic,
               estimate = st$estimate, std.error = st$std.error, conf.low = st$conf.low,
               conf.high = st$conf.high, p.value = st$p.value, scale = st$scale,
               check.names = FALSE, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(list(grid = out, varying = names(axes), comparison = sprintf("%s vs %s", pair[2], pair[1]),
                 conf.level = conf.level, strata = if (!is.null(s)) levels(s),
                 weights = if (!is.null(s)) weights), class = "gpc_sensitivity")
}

# A named list of numeric vectors, one per rule label; each value checked.
check_grid_list <- function(x, labels, arg, lower, positive = FALSE) {
  if (!is.list(x) || (length(x) && (is.null(names(x)) || any(!nzchar(names(x))))))
    abort(sprintf("`%s` must be a named list of values by rule label (%s)", arg,
                  paste0("\"", labels, "\"", collapse = ", ")), class = "korvat_error_argument")
  bad <- setdiff(names(x), labels)
  if (length(bad))
    abort(sprintf("`%s`: no rule is labelled \"%s\"; the labels are %s", arg, bad[1],
                  paste0("\"", labels, "\"", collapse = ", ")), class = "korvat_error_argument")
  for (nm in names(x)) {
    v <- x[[nm]]
    if (!is.numeric(v) || !length(v) || anyNA(v) || any(!is.finite(v)) || any(v < lower) ||
        (positive && any(v <= 0)))
      abort(sprintf("`%s`: the values for \"%s\" must be %s finite numbers", arg, nm,
                    if (positive) "positive" else "non-negative"), class = "korvat_error_argument")
  }
  x
}

#' @rdname gpc_sensitivity
#' @param x A `gpc_sensitivity` object.
#' @param digits Digits to print.
#' @param ... Unused (`print`), or graphical parameters passed to
#'   [graphics::plot()] (`plot`).
#' @export
print.gpc_sensitivity <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat(sprintf("Sensitivity of the win statistics (%s) to %s\n\n", x$comparison,
              paste(x$varying, collapse = " and ")))
  d <- x$grid
  ci <- function(st) estimate_with_ci(d[d$statistic == st, ], digits)
  tab <- d[d$statistic == "net benefit", x$varying, drop = FALSE]
  tab$`Net benefit` <- ci("net benefit"); tab$`Win ratio` <- ci("win ratio")
  tab$`Win odds` <- ci("win odds")
  print(tab, row.names = FALSE)
  cat(sprintf("\n%s%% confidence intervals.%s\n", format(100 * x$conf.level),
              if (is.null(x$strata)) ""
              else sprintf(" Pairs within %d strata, combined with %s weights.", length(x$strata),
                           x$weights)))
  invisible(x)
}

#' @rdname gpc_sensitivity
#' @param statistic Which statistic to plot.
#' @export
plot.gpc_sensitivity <- function(x, statistic = c("net benefit", "win ratio", "win odds"), ...) {
  statistic <- match_arg(statistic)
  d <- x$grid[x$grid$statistic == statistic, ]
  ratio <- statistic != "net benefit"
  varying <- x$varying[vapply(x$varying, function(v) length(unique(d[[v]])) > 1L, logical(1))]
  if (!length(varying)) varying <- x$varying[1]
  if (length(varying) > 2L)
    abort("`x`: the plot shows one or two varying settings; subset the grid", class = "korvat_error_argument")
  op <- graphics::par(mar = c(4.5, 4.8, 3, if (length(varying) == 2L) 6 else 1), las = 1)
  on.exit(graphics::par(op))
  pct <- format(100 * x$conf.level)
  if (length(varying) == 1L) {
    v <- d[[varying]]
    o <- order(v)
    rng <- range(c(d$conf.low, d$conf.high, if (ratio) 1 else 0), finite = TRUE)
    graphics::plot(v[o], d$estimate[o], type = "n", ylim = rng, log = if (ratio) "y" else "",
                   xlab = axis_name(varying), ylab = sprintf("%s (%s%% CI)", cap(statistic), pct),
                   main = sprintf("%s: %s", x$comparison, cap(statistic)), ...)
    graphics::polygon(c(v[o], rev(v[o])), c(d$conf.low[o], rev(d$conf.high[o])),
                      col = "grey85", border = NA)
    graphics::abline(h = if (ratio) 1 else 0, lty = 2, col = "grey40")
    graphics::lines(v[o], d$estimate[o], lwd = 2)
    graphics::points(v[o], d$estimate[o], pch = 19)
  } else {
    xv <- sort(unique(d[[varying[1]]])); yv <- sort(unique(d[[varying[2]]]))
    z <- matrix(NA_real_, length(xv), length(yv))
    z[cbind(match(d[[varying[1]]], xv), match(d[[varying[2]]], yv))] <- d$estimate
    sig <- matrix(FALSE, length(xv), length(yv))
    sig[cbind(match(d[[varying[1]]], xv), match(d[[varying[2]]], yv))] <-
      if (ratio) d$conf.low > 1 | d$conf.high < 1 else d$conf.low > 0 | d$conf.high < 0
    centre <- if (ratio) 0 else 0
    zz <- if (ratio) log(z) else z
    # the scale reaches well beyond the largest effect, so that the cells keep
    # visible differences instead of all taking the end colour
    lim <- 1.6 * max(abs(zz - centre), na.rm = TRUE)
    if (!is.finite(lim) || lim == 0) lim <- 1
    cols <- grDevices::hcl.colors(21, "Blue-Red 2", rev = TRUE)
    brks <- seq(-lim, lim, length.out = 22)
    graphics::image(seq_along(xv), seq_along(yv), zz, col = cols, breaks = brks, axes = FALSE,
                    xlab = axis_name(varying[1]), ylab = "", ...)
    graphics::title(ylab = axis_name(varying[2]), line = 3.6)
    graphics::axis(1, at = seq_along(xv), labels = format(xv))
    graphics::axis(2, at = seq_along(yv), labels = format(yv))
    graphics::box()
    lab <- fmt_num(z, if (ratio) 2 else 3)
    graphics::text(rep(seq_along(xv), length(yv)), rep(seq_along(yv), each = length(xv)),
                   ifelse(sig, paste0(lab, "*"), lab), cex = 0.8)
    graphics::title(main = sprintf("%s: %s", x$comparison, cap(statistic)))
    graphics::mtext(sprintf("* %s%% CI excludes %s", pct, if (ratio) 1 else 0), side = 1,
                    line = 3.3, adj = 1, cex = 0.75, col = "grey30")
    # colour key in the right margin
    usr <- graphics::par("usr")
    kx <- usr[2] + c(0.04, 0.09) * diff(usr[1:2])
    ky <- seq(usr[3], usr[4], length.out = length(cols) + 1L)
    graphics::rect(kx[1], ky[-length(ky)], kx[2], ky[-1], col = cols, border = NA, xpd = NA)
    ticks <- pretty(c(-lim, lim), 4)
    ticks <- ticks[abs(ticks) <= lim]
    ty <- usr[3] + (ticks + lim) / (2 * lim) * diff(usr[3:4])
    graphics::text(kx[2], ty, if (ratio) format(round(exp(ticks), 2)) else format(ticks),
                   pos = 4, cex = 0.75, xpd = NA)
    graphics::text(mean(kx), usr[4], cap(statistic), pos = 3, cex = 0.8, xpd = NA, font = 2)
  }
  invisible(x)
}

axis_name <- function(v) {
  v <- sub("^threshold: (.*)$", "Threshold of \\1", v)
  sub("^horizon: (.*)$", "Horizon of \\1", sub("^horizon$", "Horizon", v))
}

cap <- function(s) paste0(toupper(substring(s, 1, 1)), substring(s, 2))
