#' Kaplan-Meier scoring of censored pairs
#'
#' With `gpc_tte(..., scoring = "km")` a time-to-event rule scores a pair whose
#' order censoring hides by the probabilities, estimated from Kaplan-Meier
#' curves, that one subject's event comes later than the other's by more than
#' the threshold, instead of leaving the pair to the next rule as the Gehan
#' rule (`scoring = "gehan"`) does. Pairs the Gehan rule decides are decided
#' exactly as before, with weight 1; without censoring the two scorings agree
#' exactly.
#'
#' Rules compared over the follow-up a pair shares have no Kaplan-Meier
#' scoring: `gpc_tte(..., window = "shared", scoring = "km")` stops with an
#' error of class `korvat_error_km` (both subjects are censored at the same
#' time, so the order of a pair left open is not estimable from the pair's
#' data), and [gpc_recurrent()] counts events that are always observed over
#' the shared window.
#'
#' @section Curves:
#' Each subject's event time is described by the Kaplan-Meier curve of its own
#' group when the analysis has a group ([gpc_counts()] with `group`,
#' [win_statistics()]), and by the curve of the pooled cohort otherwise (counts
#' without a group, the per-subject totals of [btd()]). A curve is estimated
#' from the subjects the rule can compare: time present and, with `eligible`,
#' eligible. A `horizon` censors follow-up before anything else, so the mass
#' beyond the horizon stays undecided. At a tied time events are counted before
#' censorings, as in the Kaplan-Meier estimator: a subject censored at `t` is
#' known to have its event after `t`, and its event time has the conditional
#' survival \eqn{S(x) / S(t)}{S(x)/S(t)}, \eqn{x \ge t}{x >= t}.
#'
#' @section Formulas:
#' For a rule with `direction = "longer"` and threshold \eqn{\tau}{tau}, write
#' \eqn{S_a}{S_a} for the curve of subject a's group, \eqn{S(x)} for the
#' right-continuous curve (probability of an event after x), \eqn{S(x-)} for
#' its left limit (probability of an event at or after x), \eqn{t_{max}}{tmax}
#' for the curve's last observed time, and \eqn{S^+(x) = S(x)}{S+(x) = S(x)}
#' for \eqn{x \le t_{max}}{x <= tmax} and 0 beyond (beyond its last observed
#' time a curve is not estimable, so nothing is known to lie there). "a wins"
#' means a's event comes later than b's by more than \eqn{\tau}{tau}.
#'
#' *a censored at \eqn{t_a}{t_a}, b with an event at \eqn{t_b}{t_b}:*
#' \deqn{P(a \mbox{ wins}) = S_a^+(t_b + \tau) / S_a(t_a)}{P(a wins) = S+_a(t_b + tau) / S_a(t_a)}
#' when \eqn{t_a < t_b + \tau}{t_a < t_b + tau}, and 1 otherwise;
#' \deqn{P(b \mbox{ wins}) = 1 - S_a((t_b - \tau)-) / S_a(t_a)}{P(b wins) = 1 - S_a((t_b - tau)-) / S_a(t_a)}
#' when \eqn{t_b - \tau > t_a}{t_b - tau > t_a}, and 0 otherwise. The case of
#' an event in a and a censoring in b is the same with the roles exchanged.
#' With threshold 0 and equal times the pair is decided for the censored
#' subject by `censored_tie = "censored wins"` (the default); with
#' `censored_tie = "uninformative"` the user declined to order such a pair, and
#' its whole weight passes to the next rule.
#'
#' *Both censored:* a's conditional survival is integrated over b's
#' conditional event distribution beyond \eqn{t_b}{t_b}:
#' \deqn{P(a \mbox{ wins}) = \frac{S_a(t_a) \max(0, S_b(t_b) - S_b(t_a - \tau)) + \sum_{u > \max(t_b, t_a - \tau)} \Delta S_b(u)\, S_a^+(u + \tau)}{S_a(t_a) S_b(t_b)}}{P(a wins) = [S_a(t_a) max(0, S_b(t_b) - S_b(t_a - tau)) + sum over jump times u of S_b with u > max(t_b, t_a - tau) of dS_b(u) S+_a(u + tau)] / (S_a(t_a) S_b(t_b))}
#' where \eqn{\Delta S_b(u) = S_b(u-) - S_b(u)}{dS_b(u) = S_b(u-) - S_b(u)} is
#' the jump of b's curve at u: the first term counts b's events at or before
#' \eqn{t_a - \tau}{t_a - tau} (a is known to outlive them by more than the
#' threshold), the sum b's later events. \eqn{P(b \mbox{ wins})}{P(b wins)}
#' exchanges a and b. With `direction = "shorter"` the two probabilities are
#' exchanged.
#'
#' @section Remainder and levels:
#' What neither probability covers (events within the threshold of each other,
#' and the mass beyond a curve's last observed time) is the remainder: the
#' next rule of the hierarchy scores the pair with that weight only, and after
#' the last rule the remaining weight is a tie. A rule that decides a pair
#' entirely (every rule on a pair without censoring) ends the walk, so counts
#' per level, wins, losses and ties are sums of weights and add up to the
#' number of pairs. "Uninformative" becomes a weight as well: the weight a pair
#' has left after the first censored comparison that did not settle it
#' entirely (1 for a pair the Gehan rule flags, when no rule before it was
#' scored fractionally); "censored ties" are the part of the final tie weight of
#' those pairs.
#'
#' The curves are estimated once per call and each subject's curve values and
#' cumulative sums at its own time, shifted by the threshold, are tabulated
#' before the pairs are scanned, so a pair costs a few table lookups.
#'
#' @section Standard errors:
#' [win_statistics()] computes its U-statistic standard errors from the
#' fractional per-subject wins and losses, treating the Kaplan-Meier curves
#' as fixed. This is the usual first approximation: it ignores the variability
#' of the estimated curves, which the scores depend on, and may understate the
#' standard errors when many pairs are scored from the curves.
#'
#' @section Fits:
#' [btd()] fits Kaplan-Meier scores with its totals engine (the default): the
#' log-likelihood gives each pair's three outcome probabilities its three
#' weights, \eqn{\sum w_{win} \log p_A + w_{loss} \log p_B + w_{tie} \log
#' p_T}{sum of win log pA + loss log pB + tie log pT}, which reduces to the
#' per-subject totals of fractional wins minus losses and the total tie
#' weight, from the pooled curve. The sandwich covariance scores every pair
#' again in a second pass, the curves again treated as fixed. The compact
#' one-byte store holds whole outcomes only, so `path = "compact"` is refused,
#' as are the reference engine, explicit `pairs`, `strata` and `cluster`.
#'
#' @name km_scoring
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 30, scoring = "km"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' h
#' win_statistics(h, korvat_trial[1:300, ], group = "arm")
#'
#' \donttest{
#' # colon cancer trial: observation against levamisole plus 5-FU, death first,
#' # then recurrence, censored pairs scored from each arm's Kaplan-Meier curve
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   colon <- survival::colon
#'   death <- colon[colon$etype == 2, c("id", "rx", "time", "status")]
#'   recur <- colon[colon$etype == 1, c("id", "time", "status")]
#'   names(recur)[2:3] <- c("rtime", "rstatus")
#'   cc <- merge(death, recur, by = "id")
#'   cc <- cc[cc$rx != "Lev", ]
#'   cc$rx <- droplevels(cc$rx)
#'   hc <- gpc_hierarchy(
#'     gpc_tte("time", "status", threshold = 365, scoring = "km", label = "death"),
#'     gpc_tte("rtime", "rstatus", scoring = "km", label = "recurrence"))
#'   gpc_counts(hc, cc, group = "rx")
#'   win_statistics(hc, cc, group = "rx")
#' }
#' }
NULL

# btd() fits Kaplan-Meier scores through the totals engine: the per-subject
# totals of fractional outcomes and a covariance pass that scores each pair
# again. Paths that keep or read whole outcomes cannot take them.
check_km_fit <- function(hd, path, engine, strata, cluster = NULL) {
  if (!uses_km(hd)) return(invisible())
  if (path == "pairs" || engine != "totals")
    abort("Kaplan-Meier scoring is fitted by the totals engine on all pairs: use ",
          "engine = \"totals\" without `pairs`", class = "korvat_error_km")
  if (path == "compact")
    abort("`path = \"compact\"` stores whole outcomes only; Kaplan-Meier scoring gives ",
          "fractional ones: use path = \"stream\"", class = "korvat_error_km")
  if (!is.null(cluster))
    abort("`cluster` cannot be combined with Kaplan-Meier scoring yet: fit without `cluster`",
          class = "korvat_error_km")
  if (!is.null(strata))
    abort("`strata` cannot be combined with Kaplan-Meier scoring yet: fit without `strata` or ",
          "use scoring = \"gehan\"", class = "korvat_error_km")
}
