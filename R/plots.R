#' Plots of win statistics by level
#'
#' `type = "levels"` draws one horizontal bar per level of the hierarchy: the
#' bar is as long as the share of pairs that reach that level (those tied on
#' every level before it), split into the pairs won there by the compared
#' group, those won by the reference group and those still tied afterwards.
#' `type = "forest"` draws the cumulative net benefit, win ratio or win odds up
#' to each level with its confidence interval (ratio and odds on a log scale).
#'
#' @param x Win statistics from [win_statistics()].
#' @param type `"levels"` or `"forest"` (base graphics), or `"strata"`,
#'   `"maraca"` or `"km"`, drawn by ggplot2 (see [autoplot-korvat]).
#' @param statistic For the forest plot: `"net benefit"`, `"win ratio"` or
#'   `"win odds"`.
#' @param comparison Which comparison (number or label) with more than two
#'   groups.
#' @param stratum With `strata`: the stratum to draw (a name from
#'   `x$strata$stratum`); by default the strata combined.
#' @param cols Colours of the compared group's wins, the reference group's
#'   wins and the ties.
#' @param risk_table For `type = "km"`: whether to show the numbers at risk
#'   under the curves (see [autoplot-korvat]).
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_tte("event_time", "event"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' ws <- win_statistics(h, korvat_trial[1:300, ], group = "arm")
#' plot(ws)
#' plot(ws, type = "forest", statistic = "win ratio")
#' @export
plot.gpc_win_statistics <- function(x, type = c("levels", "forest", "strata", "maraca", "km"),
                                    statistic = c("net benefit", "win ratio", "win odds"),
                                    comparison = 1, cols = c("#1b9e77", "#d95f02", "grey80"),
                                    stratum = NULL, risk_table = TRUE, ...) {
  type <- match_arg(type)
  statistic <- match_arg(statistic)
  if (type %in% c("strata", "maraca", "km")) {
    # drawn with ggplot2 only
    print(autoplot.gpc_win_statistics(x, type = type, statistic = statistic,
                                      comparison = comparison, risk_table = risk_table))
    return(invisible(x))
  }
  if (!is.numeric(comparison) && !is.character(comparison))
    abort(sprintf("`comparison` must be a number from 1 to %d or one of %s",
                  length(x$comparisons), paste0("\"", x$comparisons, "\"", collapse = ", ")))
  if (is.numeric(comparison)) {
    if (length(comparison) != 1L || !comparison %in% seq_along(x$comparisons))
      abort(sprintf("`comparison` must be a number from 1 to %d or one of %s",
                    length(x$comparisons), paste0("\"", x$comparisons, "\"", collapse = ", ")))
    ci <- comparison
  } else {
    ci <- match(comparison, x$comparisons)
    if (length(ci) != 1L || is.na(ci))
      abort(sprintf("`comparison` must be one of %s", paste0("\"", x$comparisons, "\"", collapse = ", ")))
  }
  label <- x$comparisons[ci]
  pr <- x$comparison_pairs[[ci]]
  key <- plot_stratum_key(x, label, stratum)
  if (type == "levels") {
    bl <- x$by_level[x$by_level$comparison == label & x$by_level$stratum == key, ]
    # every helper argument named, so that a graphical col = in `...` cannot
    # partially match `cols` and push the colours into plot()'s xlim
    plot_level_bars(bl = bl, pr = pr, cols = cols, where = stratum_title(key), ...)
  } else {
    cu <- x$cumulative[x$cumulative$comparison == label & x$cumulative$stratum == key &
                         x$cumulative$statistic == statistic, ]
    plot_level_forest(cu = cu, pr = pr, statistic = statistic, conf.level = x$conf.level,
                      where = stratum_title(key), ...)
  }
  invisible(x)
}

# The rows of the tables a plot draws: the strata combined (or the analysis
# without strata), or one named stratum.
plot_stratum_key <- function(x, label, stratum) {
  key <- if (is.null(x$strata)) "all" else "combined"
  if (is.null(stratum)) return(key)
  ok <- c(key, if (!is.null(x$strata)) x$strata$stratum[x$strata$comparison == label])
  if (!is.atomic(stratum) || length(stratum) != 1L || is.na(stratum) ||
      !as.character(stratum) %in% ok)
    abort(sprintf("`stratum` must be one of %s, not %s", paste0("\"", ok, "\"", collapse = ", "),
                  describe_value(stratum)), class = "korvat_error_argument")
  as.character(stratum)
}

stratum_title <- function(key) if (key %in% c("all", "combined")) "" else sprintf(", stratum %s", key)

plot_level_bars <- function(bl, pr, cols, where = "", ...) {
  K <- nrow(bl)
  op <- graphics::par(mar = c(6, max(6, 0.55 * max(nchar(bl$level))), 2.5, 1))
  on.exit(graphics::par(op))
  y <- rev(seq_len(K))
  graphics::plot(c(0, 100), c(0.4, K + 0.8), type = "n", yaxt = "n", xaxs = "i",
                 xlab = "", ylab = "",
                 main = sprintf("Pairs decided at each level: %s vs %s%s", pr[2], pr[1], where),
                 ...)
  graphics::title(xlab = "Percentage of pairs across groups", line = 2.2)
  graphics::axis(2, at = y, labels = bl$level, las = 1, tick = FALSE)
  seg <- cbind(bl$wins, bl$losses, bl$ties) * 100
  for (k in seq_len(K)) {
    left <- c(0, cumsum(seg[k, ])[1:2])
    right <- cumsum(seg[k, ])
    graphics::rect(left, y[k] - 0.35, right, y[k] + 0.35, col = cols, border = "white")
    txt <- sprintf("%.1f%%", seg[k, ])
    # a label that does not fit inside its segment goes above the bar,
    # pushed right of a neighbour's so that the two do not overlap
    show <- graphics::strwidth(txt, cex = 0.8) < 0.9 * (right - left)
    if (any(show)) graphics::text(((left + right) / 2)[show], y[k], txt[show], cex = 0.8)
    at <- ((left + right) / 2)
    last <- -Inf
    for (j in which(!show & seg[k, ] > 0)) {
      xj <- max(at[j], last + graphics::strwidth(txt[j], cex = 0.7) * 1.1)
      graphics::text(xj, y[k] + 0.35, txt[j], cex = 0.7, pos = 3, offset = 0.15, col = "grey25",
                     xpd = NA)
      last <- xj
    }
  }
  # the legend sits in the bottom margin, below the axis title
  usr <- graphics::par("usr")
  line_in <- graphics::par("mai")[1] / graphics::par("mar")[1]
  y_leg <- graphics::grconvertY(graphics::grconvertY(usr[3], "user", "inches") - 4 * line_in,
                                "inches", "user")
  graphics::legend(mean(usr[1:2]), y_leg, xjust = 0.5, yjust = 0.5, xpd = NA, horiz = TRUE,
                   bty = "n", fill = cols, border = "white", cex = 0.85,
                   legend = c(paste(pr[2], "wins"), paste(pr[1], "wins"), "still tied"))
}

plot_level_forest <- function(cu, pr, statistic, conf.level, where = "", ...) {
  K <- nrow(cu)
  ratio <- statistic != "net benefit"
  labs <- paste("up to", cu$level)
  op <- graphics::par(mar = c(5.2, max(6, 0.55 * max(nchar(labs))), 2.5, 10))
  on.exit(graphics::par(op))
  y <- rev(seq_len(K))
  rng <- range(c(cu$conf.low, cu$conf.high, if (ratio) 1 else 0), finite = TRUE)
  if (ratio) rng <- exp(log(rng) + c(-1, 1) * 0.05 * diff(log(rng)))
  else rng <- rng + c(-1, 1) * 0.05 * diff(rng)
  graphics::plot(rng, c(0.5, K + 0.7), type = "n", yaxt = "n", log = if (ratio) "x" else "",
                 xlab = "", ylab = "", main = sprintf("%s vs %s%s", pr[2], pr[1], where), ...)
  graphics::axis(2, at = y, labels = labs, las = 1, tick = FALSE)
  graphics::title(xlab = sprintf("Cumulative %s (%s%% CI)%s", statistic, format(100 * conf.level),
                                 if (ratio) ", log scale" else ""),
                  line = 2.5)
  graphics::mtext(sprintf("Estimate (%s%% CI)", format(100 * conf.level)), side = 4, at = K + 0.5,
                  las = 1, line = 0.5, cex = 0.85, font = 2, padj = 0)
  graphics::abline(v = if (ratio) 1 else 0, lty = 2, col = "grey50")
  graphics::segments(cu$conf.low, y, cu$conf.high, y, lwd = 2)
  graphics::points(cu$estimate, y, pch = 15, cex = 1.3)
  txt <- sprintf("%s (%s, %s)", fmt_num(cu$estimate, 3), fmt_num(cu$conf.low, 3),
                 fmt_num(cu$conf.high, 3))
  graphics::mtext(txt, side = 4, at = y, las = 1, line = 0.5, cex = 0.85)
  graphics::mtext(sprintf("favours %s", pr[1]), side = 1, line = 3.9, adj = 0, cex = 0.8, col = "grey30")
  graphics::mtext(sprintf("favours %s", pr[2]), side = 1, line = 3.9, adj = 1, cex = 0.8, col = "grey30")
}
