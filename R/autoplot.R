#' ggplot2 pictures of win statistics, fits, power and sensitivity
#'
#' `autoplot()` methods (ggplot2 must be installed; it is not loaded by
#' korvat) that return a ggplot object, to be printed, themed or saved with
#' [ggplot2::ggsave()]. The base `plot()` methods stay; `plot(x, type =
#' "maraca")` and the other types drawn only here print the ggplot.
#'
#' For win statistics, `type`:
#' * `"levels"`: per level, the shares of pairs won by each group there and
#'   still tied after it; a segment too narrow for its label has it above
#'   the bar.
#' * `"forest"`: the statistic cumulated up to each level with its interval,
#'   the numbers in a column of their own (ratio and odds on a log axis).
#' * `"strata"`: with strata, a forest of the statistic of the whole
#'   hierarchy in each stratum and combined.
#' * `"maraca"`: the maraca plot of a hierarchical endpoint (Karpefors et
#'   al. 2023): each time-to-event level takes a share of the x axis equal to
#'   the share of subjects whose first event in the order of the hierarchy
#'   it is; each arm's curve climbs, along that level's follow-up, by the
#'   share of the arm with that outcome. The last level, when numeric, shows
#'   the values of the subjects without any event as a violin and box plot
#'   per arm, placed at the height the arm's curve reached. Along the foot of
#'   each time-to-event part run its own follow-up times, from 0 (a part too
#'   narrow for a label leaves it out), and along the continuous part its
#'   values. The caption gives the win statistics of the whole hierarchy.
#' * `"km"`: the Kaplan-Meier curves of each time-to-event rule by arm, from
#'   the times as scored (after horizons), as Kaplan-Meier scoring uses them.
#'   Under each rule's curves, unless `risk_table = FALSE`, the numbers of
#'   each arm at risk (subjects whose time is at least that time, as
#'   [survival::survfit()] counts `n.risk`) at the breaks of the rule's time
#'   axis. The curves and numbers are of all the subjects of each arm, strata
#'   pooled.
#'
#' For a [btd()] fit, `type = "coefficients"` (adjusted win ratios, or win
#' odds for a fit with `ties = FALSE`, with their
#' intervals, log axis) or `"calibration"` (the panels of [calibration()]).
#'
#' @param object The object to draw.
#' @param type What to draw; see Details.
#' @param statistic `"net benefit"`, `"win ratio"` or `"win odds"`.
#' @param comparison Which comparison (number or label) with more than two
#'   groups.
#' @param risk_table For `type = "km"`: `TRUE` (the default) for the table of
#'   numbers at risk under the curves, `FALSE` for the curves alone.
#' @param ... Passed to [calibration()] for a fit's calibration; otherwise
#'   unused.
#' @return A ggplot object.
#' @references
#' Karpefors M, Lindholm D, Gasparyan SB (2023). The maraca plot: a novel
#' visualization of hierarchical composite endpoints. *Clinical Trials* 20,
#' 84-88.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   h <- gpc_hierarchy(gpc_tte("death_time", "death", label = "death"),
#'                      gpc_tte("event_time", "event", label = "hospitalisation"),
#'                      gpc_numeric("qol_change", threshold = 5, label = "QoL"))
#'   ws <- win_statistics(h, korvat_trial[1:400, ], group = "arm")
#'   ggplot2::autoplot(ws, type = "maraca")
#'   ggplot2::autoplot(ws, type = "forest", statistic = "win ratio")
#' }
#' @name autoplot-korvat
NULL

need_ggplot2 <- function() {
  if (!requireNamespace("ggplot2", quietly = TRUE))
    abort("this plot needs the ggplot2 package; install it with install.packages(\"ggplot2\")",
          class = "korvat_error_argument")
}
ggplot2_plot <- function(p) p

arm_colours <- function(pr) stats::setNames(c("#1b9e77", "#d95f02"), rev(pr))

# %-labels with the same rounding as the prints
pct_label <- function(p) sprintf("%.1f%%", 100 * p)

#' @rdname autoplot-korvat
#' @exportS3Method ggplot2::autoplot
autoplot.gpc_win_statistics <- function(object, type = c("levels", "forest", "strata", "maraca", "km"),
                                        statistic = "net benefit", comparison = 1,
                                        risk_table = TRUE, ...) {
  need_ggplot2()
  type <- match_arg(type)
  if (!isTRUE(risk_table) && !isFALSE(risk_table))
    abort("`risk_table` must be TRUE (numbers at risk under the Kaplan-Meier curves) or FALSE",
          class = "korvat_error_argument")
  statistic <- resolve_statistic(statistic)
  ci <- resolve_comparison(object, comparison)
  switch(type,
         levels = autoplot_levels(object, ci),
         forest = autoplot_forest(object, ci, statistic),
         strata = autoplot_strata(object, ci, statistic),
         maraca = autoplot_maraca(object, ci),
         km = autoplot_km(object, ci, risk_table))
}

autoplot_levels <- function(x, ci) {
  label <- x$comparisons[ci]; pr <- x$comparison_pairs[[ci]]
  key <- if (is.null(x$strata)) "all" else "combined"
  bl <- x$by_level[x$by_level$comparison == label & x$by_level$stratum == key, ]
  K <- nrow(bl)
  parts <- c(paste(pr[2], "wins"), paste(pr[1], "wins"), "still tied")
  seg <- data.frame(level = rep(bl$level, 3), part = factor(rep(parts, each = K), levels = parts),
                    share = c(bl$wins, bl$losses, bl$ties), stringsAsFactors = FALSE)
  seg$start <- stats::ave(seg$share, seg$level, FUN = function(v) c(0, cumsum(v))[seq_along(v)])
  seg$y <- match(seg$level, rev(bl$level))
  seg$mid <- 100 * (seg$start + seg$share / 2)
  seg$label <- pct_label(seg$share)
  wide <- seg$share >= 0.07
  # a narrow segment's label goes above the bar, staggered so neighbours do
  # not overlap
  seg$ly <- ifelse(wide, seg$y, seg$y + 0.45)
  seg$lx <- seg$mid
  narrow <- which(!wide)
  for (i in narrow) {
    same <- narrow[seg$y[narrow] == seg$y[i] & narrow < i]
    if (length(same) && min(abs(seg$lx[same] - seg$lx[i])) < 7)
      seg$lx[i] <- max(seg$lx[same]) + 7
  }
  cols <- c(unname(arm_colours(pr)), "grey80")
  names(cols) <- parts
  ggplot2::ggplot(seg) +
    ggplot2::geom_rect(ggplot2::aes(xmin = 100 * .data$start, xmax = 100 * (.data$start + .data$share),
                                    ymin = .data$y - 0.32, ymax = .data$y + 0.32, fill = .data$part),
                       colour = "white") +
    ggplot2::geom_text(ggplot2::aes(x = .data$lx, y = .data$ly, label = .data$label),
                       data = seg[wide, ], size = 3.2) +
    ggplot2::geom_text(ggplot2::aes(x = .data$lx, y = .data$ly, label = .data$label),
                       data = seg[!wide, ], size = 2.8, colour = "grey25") +
    ggplot2::scale_fill_manual(values = cols, name = NULL) +
    ggplot2::scale_y_continuous(breaks = seq_len(K), labels = rev(bl$level),
                                expand = ggplot2::expansion(add = c(0.5, 0.6))) +
    ggplot2::scale_x_continuous(limits = c(0, 104), breaks = seq(0, 100, 20),
                                expand = ggplot2::expansion(0)) +
    ggplot2::labs(x = "Percentage of pairs across groups", y = NULL,
                  title = sprintf("Pairs decided at each level: %s vs %s", pr[2], pr[1]),
                  caption = "Each bar: the pairs still tied before the level (100% at the first).") +
    ggplot2::theme_minimal(base_size = 11) +
    ggplot2::theme(legend.position = "bottom", panel.grid.major.y = ggplot2::element_blank(),
                   panel.grid.minor = ggplot2::element_blank())
}

# A forest plot of rows with estimate, conf.low, conf.high and a label; the
# numbers go in a column of their own at the right, under a header.
forest_plot <- function(d, statistic, conf.level, title, pr, caption = NULL) {
  ratio <- statistic != "net benefit"
  null <- if (ratio) 1 else 0
  d$y <- rev(seq_len(nrow(d)))
  # a pooled row (all subjects, combined strata) is drawn as a diamond
  d$pooled <- factor(if (is.null(d$pooled)) rep(FALSE, nrow(d)) else d$pooled,
                     levels = c(FALSE, TRUE))
  d$text <- sprintf("%s (%s, %s)", fmt_num(d$estimate, 2), fmt_num(d$conf.low, 2),
                    fmt_num(d$conf.high, 2))
  rng <- range(c(d$conf.low, d$conf.high, null), finite = TRUE)
  # the panel spans the intervals; the column of numbers sits in the right
  # margin, just beyond the panel, so that it does not stretch the axis
  pad <- function(r, f) if (ratio) exp(log(r) + c(-1, 1) * f * diff(log(r))) else
    r + c(-1, 1) * f * diff(r)
  xl <- pad(rng, 0.04)
  tx <- pad(xl, 0.06)[2]
  hx <- tx
  pct <- format(100 * conf.level)
  xlab <- sprintf("%s (%s%% CI)%s", cap(statistic), pct, if (ratio) ", log scale" else "")
  p <- ggplot2::ggplot(d, ggplot2::aes(y = .data$y)) +
    ggplot2::geom_vline(xintercept = null, linetype = 2, colour = "grey50") +
    ggplot2::geom_errorbarh(ggplot2::aes(xmin = .data$conf.low, xmax = .data$conf.high),
                            height = 0.2, na.rm = TRUE) +
    ggplot2::geom_point(ggplot2::aes(x = .data$estimate, shape = .data$pooled,
                                     size = .data$pooled), na.rm = TRUE, show.legend = FALSE) +
    ggplot2::scale_shape_manual(values = c("FALSE" = 15, "TRUE" = 18)) +
    ggplot2::scale_size_manual(values = c("FALSE" = 2.8, "TRUE" = 4.2)) +
    ggplot2::geom_text(ggplot2::aes(x = tx, label = .data$text), hjust = 0, size = 3.3) +
    ggplot2::annotate("text", x = hx, y = nrow(d) + 0.55, label = sprintf("Estimate (%s%% CI)", pct),
                      hjust = 0, fontface = "bold", size = 3.3) +
    ggplot2::scale_y_continuous(breaks = d$y, labels = d$label,
                                expand = ggplot2::expansion(add = c(0.5, 0.7))) +
    ggplot2::coord_cartesian(xlim = xl, clip = "off") +
    ggplot2::labs(x = xlab, y = NULL, title = title,
                  caption = caption %||% sprintf("Left of %s favours %s, right favours %s.",
                                                 null, pr[1], pr[2])) +
    ggplot2::theme_minimal(base_size = 11) +
    ggplot2::theme(panel.grid.minor = ggplot2::element_blank(),
                   panel.grid.major.y = ggplot2::element_blank(),
                   plot.margin = ggplot2::margin(5.5, 125, 5.5, 5.5))
  if (ratio) p <- p + ggplot2::scale_x_log10()
  p
}

autoplot_forest <- function(x, ci, statistic) {
  label <- x$comparisons[ci]; pr <- x$comparison_pairs[[ci]]
  key <- if (is.null(x$strata)) "all" else "combined"
  cu <- x$cumulative[x$cumulative$comparison == label & x$cumulative$stratum == key &
                       x$cumulative$statistic == statistic, ]
  cu$label <- paste("up to", cu$level)
  forest_plot(cu, statistic, x$conf.level,
              sprintf("Cumulative %s: %s vs %s", statistic, pr[2], pr[1]), pr)
}

autoplot_strata <- function(x, ci, statistic) {
  if (is.null(x$strata))
    abort("`type = \"strata\"` needs win statistics computed with `strata`",
          class = "korvat_error_argument")
  label <- x$comparisons[ci]; pr <- x$comparison_pairs[[ci]]
  K <- x$levels[length(x$levels)]
  st <- x$strata[x$strata$comparison == label, ]
  cu <- x$cumulative[x$cumulative$comparison == label & x$cumulative$level == K &
                       x$cumulative$statistic == statistic, ]
  cu <- cu[match(c(st$stratum, "combined"), cu$stratum), ]
  cu$label <- c(sprintf("%s (n = %d)", st$stratum, st$n_ref + st$n_trt), "Combined")
  cu$pooled <- cu$stratum == "combined"
  het <- x$heterogeneity[x$heterogeneity$comparison == label, ]
  forest_plot(cu, statistic, x$conf.level,
              sprintf("%s by stratum: %s vs %s", cap(statistic), pr[2], pr[1]), pr,
              caption = sprintf("Heterogeneity of the net benefit: Q = %s on %d df, p = %s. Left of %s favours %s.",
                                fmt_num(het$Q, 2), het$df, format.pval(het$p.value, digits = 2),
                                if (statistic == "net benefit") 0 else 1, pr[1]))
}

autoplot_subgroups <- function(x, statistic) {
  need_ggplot2()
  e <- x$estimates[x$estimates$statistic == statistic, ]
  e$label <- ifelse(e$subgroup == "all", sprintf("All (n = %d)", e$n),
                    sprintf("%s (n = %d)", e$subgroup, e$n))
  e <- rbind(e[e$subgroup != "all", ], e[e$subgroup == "all", ])
  e$pooled <- e$subgroup == "all"
  it <- x$interaction[x$interaction$statistic == statistic, ]
  pr <- rev(strsplit(x$comparison, " vs ", fixed = TRUE)[[1]])
  forest_plot(e, statistic, x$conf.level,
              sprintf("%s by %s: %s", cap(statistic), x$subgroup, x$comparison), pr,
              caption = sprintf("Interaction: Cochran's Q = %s on %d df, p = %s. Left of %s favours %s.",
                                fmt_num(it$Q, 2), it$df, format.pval(it$p.value, digits = 2),
                                if (statistic == "net benefit") 0 else 1, pr[1]))
}

#' @rdname autoplot-korvat
#' @exportS3Method ggplot2::autoplot
autoplot.gpc_subgroups <- function(object, statistic = "net benefit", ...)
  autoplot_subgroups(object, resolve_statistic(statistic))

#' @rdname autoplot-korvat
#' @exportS3Method ggplot2::autoplot
autoplot.gpc_over_time <- function(object, ...) autoplot_over_time(object)

autoplot_over_time <- function(x) {
  need_ggplot2()
  e <- x$estimates
  e$statistic <- factor(cap(e$statistic), levels = c("Net benefit", "Win ratio", "Win odds"))
  e$null <- ifelse(e$statistic == "Net benefit", 0, 1)
  ggplot2::ggplot(e, ggplot2::aes(x = .data$time, y = .data$estimate)) +
    ggplot2::geom_hline(ggplot2::aes(yintercept = .data$null), linetype = 2, colour = "grey50") +
    ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$conf.low, ymax = .data$conf.high),
                         fill = "grey85") +
    ggplot2::geom_line(linewidth = 0.8) + ggplot2::geom_point(size = 1.8) +
    ggplot2::facet_wrap(~statistic, scales = "free_y") +
    ggplot2::labs(x = "Horizon (follow-up time)", y = "Estimate",
                  title = sprintf("Win statistics over follow-up: %s", x$comparison),
                  caption = sprintf("Band: %s%% confidence intervals; time-to-event rules restricted to the horizon.",
                                    format(100 * x$conf.level))) +
    ggplot2::theme_minimal(base_size = 11)
}

autoplot_maraca <- function(x, ci) {
  md <- maraca_data(x, ci)
  pr <- md$pr
  cols <- arm_colours(pr)
  e <- x$estimates[x$estimates$comparison == x$comparisons[ci], ]
  cap_txt <- paste(vapply(c("win ratio", "net benefit", "win odds"), function(st) {
    d <- e[e$statistic == st, ]
    sprintf("%s %s (%s, %s)", cap(st), fmt_num(d$estimate, 2), fmt_num(d$lower, 2),
            fmt_num(d$upper, 2))
  }, ""), collapse = "; ")
  cap_txt <- sprintf("%s vs %s, %s%% CI: %s", pr[2], pr[1], format(100 * x$conf.level), cap_txt)
  breaks <- c(md$starts, 100)
  mids <- (breaks[-1] + breaks[-length(breaks)]) / 2
  lab_x <- c(mids[seq_along(md$widths)], if (!is.null(md$continuous)) mids[length(mids)])
  p <- ggplot2::ggplot() +
    ggplot2::geom_vline(xintercept = md$starts[-1], colour = "grey60", linetype = 3) +
    ggplot2::geom_step(ggplot2::aes(x = .data$x, y = .data$y, colour = .data$arm,
                                    group = interaction(.data$arm, .data$level)),
                       data = md$curves, linewidth = 0.8)
  if (!is.null(md$continuous)) {
    cd <- md$continuous
    # the violins sit at the heights the arms' curves reached; they get
    # narrower when those heights are close, so that they do not overlap
    gap <- abs(diff(range(md$ends)))
    vw <- max(3, min(12, 0.9 * gap))
    p <- p +
      ggplot2::geom_violin(ggplot2::aes(x = .data$x, y = .data$y, fill = .data$arm,
                                        group = .data$arm),
                           data = cd, alpha = 0.35, colour = NA, width = vw,
                           orientation = "y", scale = "width", position = "identity") +
      ggplot2::geom_boxplot(ggplot2::aes(x = .data$x, y = .data$y, group = .data$arm,
                                         colour = .data$arm),
                            data = cd, width = vw / 4, orientation = "y", outlier.shape = NA,
                            fill = NA, position = "identity")
  }
  # each part's own scale along its foot: follow-up times in the time-to-event
  # parts, the values in the continuous one
  tk <- maraca_ticks(md)
  p <- p + ggplot2::geom_text(ggplot2::aes(x = .data$text_x, y = -Inf, label = .data$label,
                                           hjust = .data$hjust),
                              data = tk, vjust = -0.5, size = 2.8, colour = "grey30")
  p + ggplot2::scale_colour_manual(values = cols, name = NULL) +
    ggplot2::scale_fill_manual(values = cols, name = NULL) +
    ggplot2::scale_x_continuous(breaks = lab_x, labels = md$labels, limits = c(0, 100),
                                expand = ggplot2::expansion(0.01)) +
    ggplot2::scale_y_continuous(limits = c(0, NA), expand = ggplot2::expansion(c(0.06, 0.05))) +
    ggplot2::labs(x = NULL, y = "Cumulative percentage of the arm",
                  title = "Maraca plot of the hierarchical endpoint",
                  subtitle = paste0("Time-to-event parts: width = share of subjects with that first event;\n",
                                    "time runs from 0 within each (times at the foot).",
                                    if (!is.null(md$continuous))
                                      sprintf("\nLast part: %s of the subjects without an event.",
                                              md$cont_label) else ""),
                  caption = cap_txt) +
    ggplot2::theme_minimal(base_size = 11) +
    ggplot2::theme(legend.position = "bottom", panel.grid.minor = ggplot2::element_blank(),
                   panel.grid.major.x = ggplot2::element_blank(),
                   plot.subtitle = ggplot2::element_text(size = 9, colour = "grey30"))
}

autoplot_km <- function(x, ci, risk_table = TRUE) {
  d <- km_data(x, ci)
  pr <- x$comparison_pairs[[ci]]
  cols <- arm_colours(pr)
  labs <- ggplot2::labs(x = "Time", y = "Event-free (Kaplan-Meier)",
                        title = "Kaplan-Meier curves of the time-to-event rules, as scored",
                        caption = paste0("Times cut at the rule's horizon, if any:\nthe curves Kaplan-Meier scoring (scoring = \"km\") uses.",
                                         if (any(vapply(scored_tte(x), function(t) !is.null(t$competing), NA)))
                                           "\nWith competing events: free of the event of interest, 1 - its cumulative incidence (Aalen-Johansen)." else ""))
  if (!risk_table)
    return(ggplot2::ggplot(d, ggplot2::aes(x = .data$time, y = .data$surv, colour = .data$arm)) +
             ggplot2::geom_step(linewidth = 0.8) +
             ggplot2::facet_wrap(~level, scales = "free_x") +
             ggplot2::scale_colour_manual(values = cols, name = NULL) +
             ggplot2::scale_y_continuous(limits = c(0, 1), labels = function(v) paste0(100 * v, "%")) +
             labs + ggplot2::theme_minimal(base_size = 11) + ggplot2::theme(legend.position = "bottom"))
  # The numbers at risk go in a second row of panels under the curves, one
  # line per arm, in the same columns, so they share each rule's time axis.
  # Both rows have one y scale: the curves span 0 to 1, the table's lines sit
  # at -step, -2 step, ... and the breaks and labels tell the rows apart by
  # the side of 0 they are on. The x breaks are those the numbers were
  # counted at: with the symmetric expansion below, the limits a panel's
  # breaks are asked for add up to its last time, expanded or not.
  rows <- c(" ", "Number\nat risk")
  arms <- levels(d$arm)
  step <- 0.12
  rk <- km_risk_data(x, ci)
  rk$y <- -step * as.integer(rk$arm)
  rk$row <- factor(rows[2], levels = rows)
  d$row <- factor(rows[1], levels = rows)
  floor0 <- data.frame(level = factor(levels(d$level), levels = levels(d$level)), time = 0,
                       surv = 0, row = factor(rows[1], levels = rows))
  y_breaks <- function(lim) if (mean(lim) < 0) -step * seq_along(arms) else seq(0, 1, 0.25)
  y_labels <- function(b) {
    out <- paste0(100 * b, "%")
    neg <- !is.na(b) & b < 0
    out[neg] <- arms[round(-b[neg] / step)]
    out
  }
  ggplot2::ggplot(d, ggplot2::aes(x = .data$time)) +
    ggplot2::geom_step(ggplot2::aes(y = .data$surv, colour = .data$arm), linewidth = 0.8) +
    ggplot2::geom_blank(ggplot2::aes(y = .data$surv), data = floor0) +
    ggplot2::geom_text(ggplot2::aes(y = .data$y, label = .data$n_risk, colour = .data$arm),
                       data = rk, size = 3.1, show.legend = FALSE) +
    ggplot2::facet_grid(row ~ level, scales = "free", space = "free_y") +
    ggplot2::scale_colour_manual(values = cols, name = NULL) +
    ggplot2::scale_x_continuous(breaks = function(lim) km_breaks(sum(lim)),
                                expand = ggplot2::expansion(mult = 0.05)) +
    ggplot2::scale_y_continuous(breaks = y_breaks, labels = y_labels,
                                expand = ggplot2::expansion(add = 0.06)) +
    labs + ggplot2::theme_minimal(base_size = 11) +
    ggplot2::theme(legend.position = "bottom", panel.grid.minor = ggplot2::element_blank(),
                   strip.text.y = ggplot2::element_text(angle = 0, hjust = 0, size = 9),
                   plot.title.position = "plot", plot.caption.position = "plot")
}

#' @rdname autoplot-korvat
#' @exportS3Method ggplot2::autoplot
autoplot.btd <- function(object, type = c("coefficients", "calibration"), ...) {
  need_ggplot2()
  type <- match_arg(type)
  if (type == "calibration") {
    dots <- list(...)
    bad <- setdiff(names(dots) %||% rep("", length(dots)), names(formals(calibration)))
    if (length(bad) || (length(dots) && is.null(names(dots))))
      abort(sprintf("`...` of autoplot() for a fit goes to calibration(), which has no argument %s",
                    if (length(bad) && nzchar(bad[1])) sprintf("`%s`", bad[1]) else "without a name"),
            class = "korvat_error_argument")
    return(autoplot.btd_calibration(calibration(object, ...)))
  }
  td <- tidy(object, exponentiate = TRUE)
  td <- td[td$term != "delta" & td$term != "log(delta)", ]
  td$label <- td$term
  # without ties a tie counts as half a win and half a loss: exp(coef) is the win odds
  what <- btd_exp_label(object)
  forest_plot(td, "win ratio", 0.95,
              sprintf("Adjusted %s (Bradley-Terry-Davidson model)", btd_exp_label(object, TRUE)),
              c("", ""), caption = "Per unit of each covariate, all else equal; sandwich standard errors.") +
    ggplot2::labs(x = sprintf("Adjusted %s, exp(coefficient) (95%% CI), log scale", what))
}

#' @rdname autoplot-korvat
#' @exportS3Method ggplot2::autoplot
autoplot.btd_calibration <- function(object, ...) {
  need_ggplot2()
  b <- object$bins[object$bins$pairs > 0, , drop = FALSE]
  dec <- b$pairs * (b$observed_win + b$observed_loss)
  d1 <- data.frame(panel = "Decided pairs: share won by the first subject",
                   expected = b$expected_win / (b$expected_win + b$expected_loss),
                   observed = b$observed_win / (b$observed_win + b$observed_loss), pairs = b$pairs)[dec > 0, ]
  d2 <- data.frame(panel = "All pairs: share tied", expected = b$expected_tie,
                   observed = b$observed_tie, pairs = b$pairs)
  d1$n <- dec[dec > 0]; d2$n <- b$pairs
  d <- rbind(d1, if (any(b$expected_tie > 0)) d2)
  d$panel <- factor(d$panel, levels = unique(d$panel))
  # Wilson intervals, as plot() draws them: they show which bins hold few
  # pairs (too narrow, since pairs sharing a subject are not independent)
  ci <- wilson(d$observed, d$n, stats::qnorm(0.975))
  d$lo <- ci[, 1]; d$hi <- ci[, 2]
  ggplot2::ggplot(d, ggplot2::aes(x = .data$expected, y = .data$observed)) +
    ggplot2::geom_abline(slope = 1, intercept = 0, linetype = 2, colour = "grey50") +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$lo, ymax = .data$hi), width = 0,
                           colour = "#1b9e77", alpha = 0.5) +
    ggplot2::geom_point(ggplot2::aes(size = .data$pairs), colour = "#1b9e77", alpha = 0.8) +
    ggplot2::facet_wrap(~panel, scales = "free") +
    ggplot2::scale_size_area(name = "Pairs in bin", max_size = 5,
                             labels = function(v) format(v, big.mark = ",", scientific = FALSE,
                                                         trim = TRUE)) +
    ggplot2::labs(x = "Expected proportion (model)", y = "Observed proportion",
                  title = "Calibration of the Bradley-Terry-Davidson fit",
                  caption = "Bars: 95% Wilson intervals treating a bin's pairs as independent (too narrow).") +
    ggplot2::theme_minimal(base_size = 11) + ggplot2::theme(legend.position = "bottom")
}

#' @rdname autoplot-korvat
#' @exportS3Method ggplot2::autoplot
autoplot.gpc_power <- function(object, ...) {
  need_ggplot2()
  p <- object$power
  formula <- identical(object$method, "formula")
  g <- ggplot2::ggplot(p, ggplot2::aes(x = .data$n, y = .data$power)) +
    ggplot2::geom_hline(yintercept = object$target %||% numeric(), linetype = 2, colour = "grey40")
  if (!formula) {
    p$lo <- pmax(0, p$power - 1.96 * p$mc_se); p$hi <- pmin(1, p$power + 1.96 * p$mc_se)
    g <- g + ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$lo, ymax = .data$hi), data = p,
                                    width = 0)
  }
  if (is.null(object$target) || formula) g <- g + ggplot2::geom_line(colour = "grey30")
  g + ggplot2::geom_point(size = 2) +
    ggplot2::scale_y_continuous(limits = c(0, 1)) +
    ggplot2::labs(x = if (formula) "Subjects in the reference group" else "Subjects per group",
                  y = "Power",
                  title = sprintf("Power of the %s test (alpha = %s)%s", object$statistic,
                                  format(object$alpha), if (formula) ", closed form" else ""),
                  caption = if (!formula) sprintf("Bars: 95%% Monte Carlo intervals, %d trials per size",
                                                  object$n_sim)) +
    ggplot2::theme_minimal(base_size = 11)
}

#' @rdname autoplot-korvat
#' @exportS3Method ggplot2::autoplot
autoplot.gpc_sensitivity <- function(object, statistic = "net benefit", ...) {
  need_ggplot2()
  statistic <- resolve_statistic(statistic)
  d <- object$grid[object$grid$statistic == statistic, ]
  ratio <- statistic != "net benefit"
  varying <- object$varying[vapply(object$varying, function(v) length(unique(d[[v]])) > 1L,
                                   logical(1))]
  if (!length(varying)) varying <- object$varying[1]
  pct <- format(100 * object$conf.level)
  if (length(varying) == 1L) {
    d$v <- d[[varying]]
    g <- ggplot2::ggplot(d, ggplot2::aes(x = .data$v, y = .data$estimate)) +
      ggplot2::geom_hline(yintercept = if (ratio) 1 else 0, linetype = 2, colour = "grey50") +
      ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$conf.low, ymax = .data$conf.high),
                           fill = "grey85") +
      ggplot2::geom_line(linewidth = 0.8) + ggplot2::geom_point() +
      ggplot2::labs(x = axis_name(varying), y = sprintf("%s (%s%% CI)%s", cap(statistic), pct,
                                                        if (ratio) ", log scale" else ""),
                    title = sprintf("%s: %s", object$comparison, cap(statistic))) +
      ggplot2::theme_minimal(base_size = 11)
    if (ratio) g <- g + ggplot2::scale_y_log10()
    return(g)
  }
  d$x <- factor(d[[varying[1]]]); d$y <- factor(d[[varying[2]]])
  d$sig <- if (ratio) d$conf.low > 1 | d$conf.high < 1 else d$conf.low > 0 | d$conf.high < 0
  d$label <- paste0(fmt_num(d$estimate, if (ratio) 2 else 3), ifelse(d$sig, "*", ""))
  d$fillv <- if (ratio) log(d$estimate) else d$estimate
  lim <- max(abs(d$fillv), na.rm = TRUE)
  ggplot2::ggplot(d, ggplot2::aes(x = .data$x, y = .data$y, fill = .data$fillv)) +
    ggplot2::geom_tile(colour = "white") +
    ggplot2::geom_text(ggplot2::aes(label = .data$label), size = 3.2) +
    ggplot2::scale_fill_gradient2(low = "#2166ac", mid = "white", high = "#b2182b", midpoint = 0,
                                  limits = c(-lim, lim) * 1.6,
                                  labels = if (ratio) function(v) format(round(exp(v), 2)) else ggplot2::waiver(),
                                  name = cap(statistic)) +
    ggplot2::labs(x = axis_name(varying[1]), y = axis_name(varying[2]),
                  title = sprintf("%s: %s", object$comparison, cap(statistic)),
                  caption = sprintf("* %s%% CI excludes %s", pct, if (ratio) 1 else 0)) +
    ggplot2::theme_minimal(base_size = 11)
}

# `.data` is the pronoun of ggplot2's data mask, bound when aes() is
# evaluated there; ggplot2 is only suggested, so it is not imported.
utils::globalVariables(".data")
