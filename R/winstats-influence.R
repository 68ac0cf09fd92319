# Per-subject influence terms of the win statistics: the first-order
# (Hoeffding) projections of the two-sample U-statistics, centred within each
# group of each stratum and weighted as the strata are combined. They are
# scaled like dfbeta residuals, so that the sum of their squares over the
# subjects is the variance the analysis reports and the sum of products of two
# statistics' terms is their covariance: that is what the joint normal
# distribution behind the multiplicity adjustments is built from.

# Terms of one comparison at level k for one stratum key ("all", "combined" or
# a stratum). `pc` holds the comparison's cell projections and weights.
comparison_influence <- function(pc, k, key) {
  cells <- pc$cells
  w <- if (key %in% c("all", "combined")) pc$weights else
    stats::setNames(as.numeric(names(cells) == key), names(cells))
  use <- which(w > 0)
  PW <- sum(vapply(use, function(s) w[s] * cells[[s]]$pw[k], numeric(1)))
  PL <- sum(vapply(use, function(s) w[s] * cells[[s]]$pl[k], numeric(1)))
  NB <- PW - PL
  parts <- list()
  for (s in use) for (role in c("trt", "ref")) {
    g <- cells[[s]][[role]]
    ng <- length(g$rows)
    # a group of one subject has no variance to estimate
    scale <- if (ng > 1L) w[s] / sqrt(ng * (ng - 1)) else NA_real_
    aw <- (g$w[, k] - mean(g$w[, k])) * scale
    al <- (g$l[, k] - mean(g$l[, k])) * scale
    parts[[length(parts) + 1L]] <- data.frame(
      row = g$rows, role = rep(role, ng), stratum = rep(names(cells)[s], ng),
      net_benefit = aw - al, log_win_ratio = aw / PW - al / PL,
      log_win_odds = 2 * (aw - al) / (1 - NB^2), part = rep("projection", ng),
      stringsAsFactors = FALSE)
  }
  # the jumps of the Kaplan-Meier curves' ends (R/km-tail.R), one term per
  # subject whose time ends its group's curves in a resample
  K <- length(cells[[1]]$pw)
  for (s in use) for (role in names(cells[[s]]$tail)) {
    tl <- cells[[s]]$tail[[role]]
    m <- length(tl$rows)
    aw <- w[s] * tl$terms[, k]
    al <- w[s] * tl$terms[, K + k]
    parts[[length(parts) + 1L]] <- data.frame(
      row = tl$rows, role = rep(role, m), stratum = rep(names(cells)[s], m),
      net_benefit = aw - al, log_win_ratio = aw / PW - al / PL,
      log_win_odds = 2 * (aw - al) / (1 - NB^2), part = rep("curve end", m),
      stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, parts)
  attr(out, "net_benefit") <- NB
  out
}

#' Influence terms of the win statistics
#'
#' Each subject's influence term on the net benefit, the log win ratio and the
#' log win odds: its first-order (Hoeffding) projection on the two-sample
#' U-statistics, the share of the other group it beats minus (for the net
#' benefit) the share it loses to, centred at its group's mean (within its
#' stratum) and weighted as the strata are combined.
#'
#' The terms are scaled like dfbeta residuals: a subject of a group of
#' \eqn{n_g} subjects gets \eqn{w_s (u_i - \bar u_g) / \sqrt{n_g (n_g - 1)}},
#' so that the sum of the squared terms is exactly the variance that
#' [win_statistics()] reports (on the net benefit scale, and on the log scale
#' for the ratio and the odds), and the sum of the products of two
#' statistics' terms is their covariance. Terms from separate analyses of the
#' same subjects (another hierarchy, another endpoint, another comparison)
#' combine the same way: match them by `row` and sum the products to get the
#' covariance of the two estimates. They differ from the textbook projection
#' \eqn{(u_i - \bar u_g) / n_g} only by the factor \eqn{\sqrt{n_g / (n_g -
#' 1)}}.
#'
#' With Kaplan-Meier scoring and `km_se = "curves"` a few subjects have a
#' second row, of `part` `"curve end"`: the last subjects of each group, whose
#' times end the group's curves when the cohort is resampled (see
#' [km_scoring], section "Standard errors"). Those rows belong to the
#' variance like the others; match terms of two analyses by `row` and `part`.
#'
#' @param model Win statistics from [win_statistics()].
#' @param level Which level's cumulative statistics (a number, or a level
#'   label as in the result's `levels`); by default the whole hierarchy.
#' @param stratum With strata: `"combined"` (the default) or one stratum.
#' @param ... Unused.
#' @return A data frame with one row per subject and comparison: the
#'   `comparison`, the subject's `row` in the data, its `group` and
#'   `stratum`, its terms `net_benefit`, `log_win_ratio` and
#'   `log_win_odds`, and the `part` of the variance they belong to
#'   (`"projection"`, or `"curve end"` as described above). Subjects that take
#'   part in no comparison do not appear.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' ws <- win_statistics(h, korvat_trial[1:200, ], group = "arm")
#' inf <- influence(ws)
#' # the sum of squares is the reported variance
#' c(sqrt(sum(inf$net_benefit^2)), ws$estimates$std.error[1])
#' @importFrom stats influence
#' @export
influence.gpc_win_statistics <- function(model, level = NULL, stratum = NULL, ...) {
  x <- model
  k <- resolve_level(level, x$levels)
  key <- ws_stratum_key(x, stratum)
  rows <- lapply(seq_along(x$comparisons), function(ci) {
    pc <- x$projections[[ci]]
    d <- comparison_influence(pc, k, key)
    pr <- x$comparison_pairs[[ci]]
    data.frame(comparison = x$comparisons[ci], row = d$row,
               group = ifelse(d$role == "trt", pr[2], pr[1]), stratum = d$stratum,
               net_benefit = d$net_benefit, log_win_ratio = d$log_win_ratio,
               log_win_odds = d$log_win_odds, part = d$part, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# A level given as a number or a label; NULL is the last level.
resolve_level <- function(level, levels) {
  K <- length(levels)
  if (is.null(level)) return(K)
  if (is.numeric(level) && length(level) == 1L && !is.na(level) && level %in% seq_len(K))
    return(as.integer(level))
  if (is.character(level) && length(level) == 1L && level %in% levels) return(match(level, levels))
  abort(sprintf("`level` must be a number from 1 to %d or one of %s", K,
                paste0("\"", levels, "\"", collapse = ", ")), class = "korvat_error_argument")
}
