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
#' @section Efron's tail:
#' With `scoring = "km_efron"` each curve is set to 0 just after its last
#' observed time \eqn{t_{max}}{tmax} (Efron's convention for the
#' Kaplan-Meier estimator): when the last observed time is a censoring, the
#' mass \eqn{S(t_{max})}{S(tmax)} left there is placed at that time, as if the
#' subjects censored there had their events then, so no mass is left beyond
#' the follow-up and the pairs the flat tail leaves to the next rule are
#' decided. Everything else is as with `scoring = "km"` (the default of
#' Peron and colleagues): the same formulas below, with the closed curve in
#' place of the flat one, and the pairs the Gehan rule decides are decided as
#' it does. The mass placed at \eqn{t_{max}}{tmax} comes after the events at
#' \eqn{t_{max}}{tmax}, as a censoring does at a tied time, and against a
#' positive threshold it is at \eqn{t_{max}}{tmax}: a subject censored at
#' \eqn{t_{max}}{tmax} still beats an event (or this mass) of the other group
#' at \eqn{t_{max} - \tau}{tmax - tau}, as Gehan's rule says, while a subject
#' censored earlier has its event at \eqn{t_{max}}{tmax}, which beats nothing
#' at \eqn{t_{max} - \tau}{tmax - tau}. A curve whose last observed time is
#' an event is already 0 there, and both scorings agree. The curve-aware
#' standard errors carry the closed curves' influence: the last jump has a
#' hazard of 1 whatever the case weights, so its mass, \eqn{S}{S} just before
#' it, moves only with the earlier jumps.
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
#' A censoring at exactly \eqn{t_b + \tau}{t_b + tau} is thus a known win,
#' which the Gehan rule decides too. With a positive threshold, times shifted
#' by it are compared with the curves' jump times with the rounding tolerance
#' of the rules (see [gpc_numeric()], section "Thresholds and rounding"), so
#' the curves and the rules agree on differences equal to the threshold.
#' Thresholds with `inclusive = TRUE` are not available with this scoring.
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
#' @section Competing events:
#' With `gpc_tte(..., status = , scoring = "km")` (status 0 censored, 1 the
#' event of interest, 2 a competing event) the rule compares the time to the
#' event of interest \eqn{T^*}{T*}, infinite for a subject whose competing
#' event came first: it never has the event of interest, so it beats every
#' subject with the event of interest (with `direction = "shorter"`: loses)
#' and ties with another such subject, as with Gehan's scoring. A pair
#' censoring leaves open is scored from each group's Aalen-Johansen
#' estimates over the all-cause event times: the all-cause survival
#' \eqn{S}{S} (a Kaplan-Meier curve of either event) and the cumulative
#' incidences \eqn{F_1}{F1} of the event of interest and \eqn{F_2}{F2} of the
#' competing event, \eqn{F_c(u) = \sum_{v \le u} S(v-)\, d_c(v) / Y(v)}{F_c(u)
#' = sum over v <= u of S(v-) d_c(v) / Y(v)}, the estimates of
#' `survival::survfit()` with a multi-state status. A subject censored at
#' \eqn{t}{t} is event-free of both at \eqn{t}{t}; given that,
#' \deqn{P(T^* > x) = \frac{W(x) - F_2(t)}{S(t)}, \quad W = 1 - F_1,}{P(T* > x) = (W(x) - F2(t)) / S(t), W = 1 - F1,}
#' for \eqn{t \le x \le t_{max}}{t <= x <= tmax}: its event of interest
#' comes at the later jumps of \eqn{F_1}{F1}, "never" has probability
#' \eqn{(F_2(t_{max}) - F_2(t)) / S(t)}{(F2(tmax) - F2(t)) / S(t)} (a
#' competing event later), and \eqn{S(t_{max}) / S(t)}{S(tmax) / S(t)} lies
#' beyond the follow-up, where either event may still come: that part is
#' not known and passes to the next rule. The formulas below hold with
#' \eqn{W}{W} in place of \eqn{S}{S}, \eqn{W^+(x) = F_2(t_{max})}{W+(x) =
#' F2(tmax)} beyond \eqn{t_{max}}{tmax} (the "never" mass is known to lie
#' beyond every time), the jumps of \eqn{F_1}{F1} as the masses of the sums,
#' and each censored subject's own offset \eqn{F_2(t)}{F2(t)} subtracted as
#' above. Without censoring this is the comparison of "the time of the event
#' of interest, or never" (`gpc_numeric()` on the time, infinite after a
#' competing event); without competing events it is Kaplan-Meier scoring.
#' The curve-aware standard errors carry the influence of the
#' Aalen-Johansen estimates (through the all-cause hazard and the hazard of
#' the event of interest). With a `horizon`, a competing event before it is
#' compared as a censoring at the horizon (as with Gehan's scoring: nothing
#' beyond the horizon is used) and stays a competing event on the curves.
#' Efron's tail (`scoring = "km_efron"`) and `horizon_rule = "restrict"` are
#' not available with competing events. These pairs are scored by the pair
#' walk rather than the vector kernels of Kaplan-Meier scoring, several
#' times slower on large cohorts.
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
#' @section Repeated endpoints:
#' A hierarchy may come back to an endpoint at a smaller threshold, as in
#' "death more than 365 days apart, then other endpoints, then death at all".
#' A later Kaplan-Meier rule on the same time and event columns (same
#' eligibility and direction) as an earlier Kaplan-Meier rule scores the
#' probability that the difference lies between the two thresholds, given that
#' the earlier rule did not decide the pair: with \eqn{p_a, p_b}{pa, pb} the
#' later rule's probabilities on their own and \eqn{c_a, c_b}{ca, cb} the
#' earlier rule's, the later rule scores
#' \deqn{(p_a - c_a) / (1 - c_a - c_b), \quad (p_b - c_b) / (1 - c_a - c_b)}{(pa - ca) / (1 - ca - cb), (pb - cb) / (1 - ca - cb)}
#' of the weight that reaches it. Multiplying the weight left by the rules in
#' between by the unconditional probabilities would count again the part of
#' the difference the earlier rule had already scored. With this, a hierarchy
#' of the same endpoint at thresholds \eqn{	au_1 > 	au_2}{tau1 > tau2} gives
#' the net benefit of the single rule at \eqn{	au_2}{tau2}, as it must; a
#' later rule whose threshold is not smaller decides nothing new. When several
#' earlier rules read the endpoint, the one with the smallest threshold is the
#' condition. Gehan scoring needs no such care: a rule that does not decide a
#' pair leaves its order unknown, and a later rule decides it only on what is
#' known. A Gehan rule and a Kaplan-Meier rule on the same endpoint are scored
#' each on its own.
#'
#' @section Standard errors:
#' The scores of censored pairs are computed from estimated curves, and the
#' estimates vary from sample to sample as the pairs do. By default
#' (`km_se = "curves"` in [win_statistics()]) each subject's U-statistic
#' projection (its proportions of wins and losses against the other group)
#' is augmented by its influence through its own group's curve of every
#' Kaplan-Meier rule: with \eqn{u_l}{u_l} the curve's event times,
#' \eqn{Y_l}{Y_l} the subjects at risk, \eqn{d\Lambda_l = d_l / Y_l}{dL_l =
#' d_l / Y_l} the hazard increments and \eqn{P}{P} the proportion of wins (or
#' of losses), subject i of a group of \eqn{n_g}{n_g} adds
#' \deqn{n_g \sum_l \frac{\partial P}{\partial \Lambda_l} \frac{dN_i(u_l) - Y_i(u_l)\, d\Lambda_l}{Y_l},}{n_g sum_l dP/dL_l (dN_i(u_l) - Y_i(u_l) dL_l) / Y_l,}
#' the Kaplan-Meier estimator's own influence function carried through the
#' scores to the proportion. The derivatives of the proportions with respect
#' to every curve are computed exactly in one extra pass over the pairs (the
#' derivative of each pair's score with respect to the curve values it read,
#' through the levels of the hierarchy), so the standard errors of the net
#' benefit, win ratio and win odds, per level, cumulated, and within strata
#' all account for the curves. On two-arm trials they agree with a bootstrap
#' that estimates the curves again in each resample (net benefit, colon,
#' death then recurrence: 0.048 against 0.050; gbsg: 0.070 against 0.074),
#' and in null simulations (150 per arm, half censored) the 5 % tests reject
#' 5.2 to 6.0 % of the time, where the fixed-curve standard errors, 10 to 45 %
#' too small, reject 14 to 15 % (see bench/README.md). `km_se = "fixed"` gives
#' those fixed-curve standard errors (the projections alone), for comparison
#' with earlier results.
#'
#' What no derivative sees is the end of the curves. A curve ends at its
#' group's longest follow-up, beyond which \eqn{S^+}{S+} is 0, so the scores
#' jump when a sample ends a curve earlier or later, past the last jumps of
#' the other group's curve: a maximum, which no change of the case weights
#' moves. With a heavily censored endpoint whose curves end high the jump is
#' large (mgus2, progression by sex: leaving out the man followed longest, 424
#' months where the next is 341, takes 0.031 off the proportion won at the
#' progression level, where his influence term says 0.002), and the influence
#' terms alone fell 10 % short of the bootstrap at the levels from progression
#' on. The variance therefore adds the part of the curves' ends: each group's
#' last subjects (by their largest time on the Kaplan-Meier rules, at most
#' eight) are left out one by one, one scan of the cross pairs each where a
#' curve's end moves; the change of the proportions beyond those subjects'
#' influence terms, weighted by the probability that a resample of the group
#' ends its curves at each of them (the j-th last subject drawn first:
#' \eqn{((n - j + 1)/n)^n - ((n - j)/n)^n}{((n - j + 1)/n)^n - ((n - j)/n)^n}),
#' gives a variance that [influence()][influence.gpc_win_statistics] returns
#' as extra terms of those subjects (`part` "curve end"). On mgus2 (death more
#' than 23.5 months apart, progression, death; M against F) the net benefit's
#' standard errors up to levels 1, 2 and 3 are 0.0324, 0.0476 and 0.0477
#' against 0.0329, 0.0473 and 0.0473 from 1,000 resamples that estimate the
#' curves again (0.0322, 0.0423, 0.0425 without the curves' ends). In null
#' simulations shaped like mgus2 (2,000 per setting) the 5 % tests reject
#' 5.3, 4.9 and 4.7 % at the three levels at 300 per arm (6.0 % without the
#' curves' ends), and 6.0, 6.5 and 6.4 % at 40 per arm (7.0 %); a single rule
#' at 40 per arm, 63 % censored, rejects 5.9 % (6.7 %). A shortfall remains:
#' the mean standard error is 2-4 % below the true spread at the levels from
#' progression on (300 per arm: 0.0541 against 0.0564), which the level of the
#' test absorbs at these sizes; with small groups prefer a
#' `horizon`, which pins the curves' ends (the part is then 0 when enough
#' subjects reach it), or `inference = "bootstrap"`. See bench/README.md.
#'
#' With `inference = "permutation"` the group curves are estimated again for
#' every relabelling and the cross-group pairs scored again, so the permuted
#' statistic is the printed estimate computed on relabelled data (one scan
#' per relabelling); with `inference = "bootstrap"` each resample estimates
#' its curves again as well.
#'
#' @section Fits:
#' [btd()] fits Kaplan-Meier scores with its totals engine (the default): the
#' log-likelihood gives each pair's three outcome probabilities its three
#' weights, \eqn{\sum w_{win} \log p_A + w_{loss} \log p_B + w_{tie} \log
#' p_T}{sum of win log pA + loss log pB + tie log pT}, which reduces to the
#' per-subject totals of fractional wins minus losses and the total tie
#' weight, from the pooled curve. The sandwich covariance scores every pair
#' again in a second pass, and adds to each subject's score its influence on
#' the total score through the pooled curve (the score is linear in the
#' pair weights, with derivatives \eqn{\pm (x_a - x_b) / 2}{+-(x_a - x_b)/2}
#' for the coefficients and -1 for \eqn{\log \delta}{log(delta)}, so the
#' curve's influence follows from the same derivative pass as in
#' [win_statistics()]). The coefficients' standard errors barely move (the
#' pooled curve does not depend on the covariates); the tie parameter's can
#' grow several times (gbsg, `~ hormon + age + nodes`: 0.081 with the curve
#' held fixed, 0.296 with its influence, 0.288 by a bootstrap that refits
#' everything; see bench/README.md). What an influence function cannot see is
#' the mass beyond the curve's last observed time, which moves with the
#' largest follow-up time and becomes ties: in small simulated samples
#' without a `horizon` the tie parameter's standard error fell 10 to 15 %
#' short of a jackknife. The model-based covariance ignores both the shared
#' subjects and the curve. The compact
#' one-byte store holds whole outcomes only, so `path = "compact"` is
#' refused, as are the reference engine and explicit `pairs`. With
#' `strata`, each stratum's pairs are scored from that stratum's pooled
#' curve, and each subject's influence goes through its stratum's curve.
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

# One line for the prints of a btd() fit with Kaplan-Meier scores.
btd_km_note <- function()
  paste0("Kaplan-Meier scores from the pooled curve; the sandwich covariance includes the ",
         "pooled curve's influence (see ?km_scoring).")
