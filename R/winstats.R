#' Win statistics between groups, level by level
#'
#' Compares every subject of one group with every subject of another on the
#' hierarchy and reports the net benefit (proportion of wins minus proportion
#' of losses), the win ratio (wins over losses) and the win odds (wins plus half
#' the ties, over losses plus half the ties), each seen from the compared group
#' against the reference group; for every level of the hierarchy, the pairs
#' won by each group there, the pairs still tied after it, the level's
#' contribution to the net benefit, and the three statistics cumulated up to
#' and including that level (the statistics of the hierarchy cut after that
#' level). The last level's cumulative statistics are those of the whole
#' hierarchy.
#'
#' @section Standard errors:
#' Standard errors come from the first-order (Hoeffding) decomposition of the
#' two-sample U-statistics: each subject's proportions of wins and losses
#' against the other group are its projection, and the variance of the
#' proportions is the sum of the two groups' projection variances divided by
#' their sizes. The win ratio and win odds use the delta method on the log
#' scale; their confidence intervals are symmetric on that scale, and their
#' reported standard errors are those of the logarithms.
#'
#' The net benefit's interval is by default the Wald interval on its own
#' scale. With `nb_interval = "atanh"` it is symmetric on the Fisher (atanh)
#' scale, with standard error \eqn{se / (1 - NB^2)} there, and transformed back
#' with tanh: it stays within (-1, 1), which the Wald interval need not do
#' with small groups or a large effect; the reported standard error, z and p
#' value of the net benefit are then those on the atanh scale (column `scale`
#' of the tables says which scale each row is on). A net benefit of exactly -1
#' or 1 has no atanh interval (NA).
#'
#' The subjects' influence terms behind these variances are available from
#' [influence()][influence.gpc_win_statistics].
#'
#' With Kaplan-Meier scoring ([km_scoring]) each subject's projection also
#' carries its influence through its group's Kaplan-Meier curves, so the
#' standard errors account for the curves being estimated (`km_se =
#' "curves"`, the default); `km_se = "fixed"` treats the curves as known and
#' gives smaller standard errors that do not hold the level of the test. The
#' variance also counts the jumps of the scores when a group's curves end
#' earlier, at another of its last subjects' times (no derivative sees them;
#' see [km_scoring], section "Standard errors"). At 300 per arm in null
#' simulations shaped like mgus2 the 5 % tests then reject 4.7-5.3 % at every
#' level; at 40 per arm 5.4-6.5 %; the mean standard error stays 2-4 % below
#' the true spread. With small groups and heavily censored endpoints prefer a
#' `horizon` on the time-to-event rules, or `inference = "bootstrap"`.
#'
#' The normal approximation is doubtful with small groups (fewer than about
#' 20 to 30 subjects per group, or per group within a stratum), when almost
#' every pair is won by one side (a win ratio with very few losses), or when
#' most pairs tie. Then prefer `inference = "permutation"` for the test of no
#' difference and `inference = "bootstrap"` for the intervals.
#'
#' @section Strata:
#' With `strata`, pairs are formed only within a stratum (centre, baseline
#' risk group, matched set). Each stratum gets its own statistics, and the
#' combined proportions of wins and losses are weighted means of the
#' stratum's proportions, with weights proportional to \eqn{n_1 n_2 / (n_1 +
#' n_2)} (`weights = "size"`, the Mantel-Haenszel-type choice) or to the
#' inverse of the variance of the stratum's net benefit over the whole
#' hierarchy (`weights = "inverse variance"`; the same weights serve all
#' levels and all three statistics, so the level contributions still add up).
#' The combined net benefit, win ratio and win odds are computed from the
#' combined proportions, and their variances from the stratum variances with
#' squared weights, the weights taken as fixed. The choices, with
#' \eqn{n_1}{n1} and \eqn{n_2}{n2} the stratum's subjects in the two groups:
#'
#' | `weights` | stratum weight proportional to | what it does |
#' |---|---|---|
#' | `"size"` (default) | \eqn{n_1 n_2 / (n_1 + n_2)} | Mantel-Haenszel-type: near-optimal under a common effect |
#' | `"inverse variance"` | 1 / variance of the stratum's net benefit | optimal under a common effect, weights estimated |
#' | `"subjects"` | \eqn{n_1 + n_2} | each subject counts alike (the strata's share of the cohort) |
#' | `"pairs"` | \eqn{n_1 n_2} | each cross pair counts alike, as in an unstratified analysis |
#' | `"equal"` | 1 | each stratum counts alike |
#'
#' `"size"` is not the stratum's number of subjects: that is `"subjects"`.
#'
#' Cochran's test of heterogeneity of the net benefit of the whole hierarchy
#' across strata is reported in `heterogeneity`, the print and [glance()]:
#' \eqn{Q = \sum_s (\hat\Delta_s - \bar\Delta)^2 / v_s}{Q = sum_s (NB_s -
#' NB_iv)^2 / v_s} with the stratum estimates, their variances and their
#' inverse-variance mean, referred to a chi-squared distribution with
#' \eqn{S - 1} degrees of freedom, and \eqn{I^2 = \max(0, (Q - S + 1) / Q)}{I^2
#' = max(0, (Q - S + 1) / Q)}, the share of the variation between strata beyond
#' chance. The test uses inverse-variance weights whatever `weights` combine
#' the strata, and has little power with few strata or small ones.
#'
#' @section Matched and clustered designs:
#' In a matched design (pairs of eyes of one patient, one treated; a case and
#' its matched controls) `match` names the matched sets. Each subject of the
#' compared group is compared with the reference subjects of its own set
#' only, and the sets are the independent units: with \eqn{W_s}, \eqn{L_s}
#' and \eqn{P_s} the pairs of set s won, lost and formed, the proportions of
#' wins and losses are pooled over the sets (\eqn{\sum_s W_s / \sum_s P_s}{sum
#' W_s / sum P_s}: every within-set pair counts alike) and their variances are
#' those of ratio estimators over S sets, \eqn{S / (S - 1) \sum_s (W_s - p_w
#' P_s)^2 / (\sum_s P_s)^2}{S / (S - 1) sum_s (W_s - pw P_s)^2 / (sum P_s)^2}
#' and alike. In a one-to-one design the net benefit is the mean of the pair
#' outcomes (1, 0, -1) and its standard error that of a mean, sd / sqrt(S).
#' Sets without both groups are left out with a warning. The win ratio and
#' win odds follow from the pooled proportions by the delta method, as
#' without matching. Only normal inference (with the Holm or Bonferroni
#' adjustment for several comparisons) and Gehan scoring are available; the
#' neutral/uninformative split is not computed.
#'
#' When subjects share a cluster but all pairs across the groups are of
#' interest (an eye of any patient against an eye of any other), `cluster_id`
#' keeps the usual estimates and makes their standard errors cluster-robust:
#' each subject's influence on the proportions (the share of the other group
#' it beats or loses to, minus the proportion, over
#' \eqn{\sqrt{n_g (n_g - 1)}}{sqrt(n_g (n_g - 1))} for a group of
#' \eqn{n_g}{n_g} subjects; with Kaplan-Meier scoring and `km_se = "curves"`,
#' its influence through the curves added) is summed within its cluster, over
#' both groups, before squaring. With one subject per cluster this is
#' exactly the usual U-statistic variance. Clusters must be nested within
#' `strata`.
#'
#' @examples
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   # two eyes per patient, one treated: a matched-pairs analysis
#'   retino <- survival::retinopathy
#'   h_eye <- gpc_hierarchy(gpc_tte("futime", "status", label = "loss of vision"))
#'   win_statistics(h_eye, retino, group = "trt", ref = 0, match = "id")
#'   # every eye against every other, standard errors robust to the patient
#'   win_statistics(h_eye, retino, group = "trt", ref = 0, cluster_id = "id")
#' }
#'
#' @section Censoring corrections:
#' Under Gehan's scoring a pair whose order censoring hides counts as tied
#' on the rule and goes on to the next one, so the statistics shrink towards
#' no difference as censoring grows. `correction` aims instead at the
#' statistics the same hierarchy would give without censoring before the
#' horizon, for a hierarchy whose first rule is a time to event ([gpc_tte()]
#' with `window = "own"`, Gehan scoring, every subject's time and event
#' known). A subject is *complete* on that rule when its outcome there is
#' what full follow-up would show: its event observed, or its follow-up
#' reaching the rule's horizon; its time is then the follow-up it needed,
#' \eqn{T^*}{T*}. A pair the first rule leaves undecided goes on to the later
#' rules only when both subjects are complete (two events within the
#' threshold, or both event-free at the horizon); the pairs with an
#' incomplete subject that the rule cannot decide are the censoring's loss.
#' * `"ipcw"` (Dong et al. 2020): each informative pair is weighted by the
#'   inverse of the probability that both subjects stay uncensored long
#'   enough to decide it, \eqn{G_g(s-) = P(C \ge s)}{G_g(s-) = P(C >= s)}
#'   estimated per group (within the stratum) by the Kaplan-Meier estimate of
#'   the censoring times, events counted as censored observations. A pair
#'   the first rule decides is decided by the earlier event, at t, the other
#'   subject known event-free up to t plus the threshold:
#'   weight \eqn{1 / (G_{first}(t-) G_{other}((t + \tau)-))}{1 / (G_first(t-)
#'   G_other((t + thr)-))} (the left limit, since a subject censored exactly
#'   at t plus the threshold decides the pair; with threshold 0 and
#'   `censored_tie = "uninformative"` the other group's curve is taken at t).
#'   A pair decided by a later rule needs both subjects complete: weight
#'   \eqn{1 / (G_a(T^*_a-) G_b(T^*_b-))}{1 / (G_a(T*_a-) G_b(T*_b-))}. The
#'   weighted wins and losses are divided by the number of pairs, so the
#'   proportions estimate those of the uncensored trial; they need not add up
#'   to at most 1 in a sample.
#' * `"uninformative"` (Péron et al. 2021): the pairs the first rule leaves
#'   uninformative are left out of it and of the later rules, and their
#'   weight is spread over the informative pairs (decided by the first rule,
#'   or both complete) in proportion: the statistics are those of the
#'   informative pairs, each counting \eqn{N / N_{inf}}{N / N_inf}.
#'
#' With `censoring = ~ covariates` the censoring distribution is a Cox
#' model of the censoring hazard, fitted with [survival::coxph()] (Breslow's
#' ties) within each group of each stratum, the censorings its events and
#' the events censored: \eqn{G_i(s) = \exp(-\Lambda_0(s) e^{z_i'\beta})}{G_i(s)
#' = exp(-L0(s) exp(z_i' beta))} with Breslow's baseline, so that censoring
#' may depend on the covariates (informative given the group, independent
#' given the covariates). A pair the first rule decides then has the weight
#' \eqn{1 / (G_{first}(t-) G_{other}((t + \tau)-))}{1 / (G_first(t-)
#' G_other((t + thr)-))} of its own two subjects, so those pairs are scored
#' one by one (memory and time in the number of cross pairs; the Kaplan-Meier
#' weights need only per-subject sums). The standard errors carry the
#' models' estimation: each subject's influence on the coefficients (its
#' dfbeta) and on Breslow's baseline hazard, carried through the weights to
#' the proportions. A covariate constant within a group is dropped from that
#' group's model.
#'
#' Without a horizon on the first rule, a subject event-free at the end of
#' its follow-up is never complete, so the later rules see only the pairs of
#' two events within the threshold: the target is the trial followed until
#' every event. Give the first rule the horizon of the planned follow-up
#' (`gpc_tte(..., horizon =)`) for the usual target, in which pairs both
#' event-free at the horizon go on to the later rules; the censoring curves
#' must then stay above 0 up to the horizon.
#'
#' Later rules are compared as they are scored, on the pairs both followed
#' up to the end of the first rule's comparison; censoring they meet beyond
#' it (a later time to event followed longer than the first) is not
#' corrected. The standard errors account for the estimated weights: each
#' subject's projection carries its influence through its group's censoring
#' curve (the derivative of the product-limit estimate with respect to the
#' subject's case weight), or, for `"uninformative"`, the linearised ratio of
#' its pairs to its informative pairs. The corrections come with
#' `inference = "normal"`, Gehan scoring and without `match`; with strata
#' each stratum is corrected on its own. The `counts` and the
#' neutral/uninformative split of `by_level` stay those of the pairs as
#' observed; its `wins`, `losses`, `ties` and contributions are corrected.
#'
#' @section Neutral and uninformative pairs:
#' The pairs a level leaves undecided (those still tied after it) are split in
#' `by_level` into `neutral` pairs (both outcomes known and within the
#' threshold, or a subject not eligible for the rule) and `uninformative` ones
#' (censoring hides the order of the event times, or a subject's outcome on
#' the rule is missing), as proportions of the cross pairs and as counts
#' (`neutral.pairs`, `uninformative.pairs`); the two add up to the pairs still
#' tied. The split takes a second scan of the cross pairs, which looks again
#' at each level a pair passes undecided (about 24 ns a pair on one thread,
#' 61 ns with Kaplan-Meier scoring); beyond
#' `getOption("korvat.split_max_pairs", 2e7)` cross pairs in a comparison (or
#' stratum; about a second of one thread) it is left out (NA) and the print
#' says so, so that it never adds much to the time of a large analysis; raise
#' the option to get it. When the pairs are counted (see [evaluation]) the
#' split comes with the counts, at any size.
#' With Kaplan-Meier scoring (see [km_scoring]) a level leaves a weight of each
#' pair undecided, and the split is of that weight: the part whose order lies
#' beyond the end of a group's curve, where nothing is known, is
#' uninformative (with a missing outcome, or a censored tie the user left
#' unordered); the rest, known to lie within the threshold, neutral. The
#' print says when the split was left out. For a rule over the
#' shared follow-up window ([gpc_recurrent()]) a missing follow-up makes the
#' pair uninformative.
#'
#' @section Multiplicity:
#' With `adjust`, each comparison's statistics of the whole hierarchy (the
#' family of the comparisons, with more than two groups) and the cumulative
#' statistics of every level of every comparison (the family of the per-level
#' table) get adjusted p values (`p.adjusted`) and simultaneous intervals
#' (`lower.simultaneous`, `upper.simultaneous` in `estimates`;
#' `conf.low.simultaneous`, `conf.high.simultaneous` in `cumulative`), per
#' statistic and on the combined (or unstratified) rows.
#' * `"max-z"`: single-step maximum-z method. The statistics of a family are
#'   jointly normal with the correlation of their influence terms (the same
#'   projections that give the standard errors); a statistic's adjusted p value
#'   is the probability that the largest |Z| of the family reaches its own |z|,
#'   and the simultaneous intervals use the `conf.level` quantile of that
#'   largest |Z| as critical value. Both come from 100,000 draws of the joint
#'   normal with a fixed seed (Monte Carlo error below 0.002 on a p value),
#'   without touching the session's random numbers. It takes the correlation
#'   into account, so it is less conservative than Bonferroni's method, and
#'   much less for the nested per-level statistics.
#' * `"holm"`: Holm's step-down p values; Bonferroni intervals.
#' * `"bonferroni"`: Bonferroni p values and intervals.
#' With permutation or bootstrap inference the adjustment still uses the
#' normal statistics (Holm and Bonferroni adjust the reported p values).
#'
#' @section Inference:
#' * `"normal"`: the U-statistic standard errors above.
#' * `"permutation"`: the p value of the test of no difference between the
#'   groups, on the (combined) net benefit of the whole hierarchy, from
#'   `n_perm` random relabellings of the subjects of the two groups (within
#'   strata), reproducible with [set.seed()]. A group's net number of wins
#'   equals the sum over its subjects of each subject's wins minus losses
#'   against all subjects of both groups (pairs within a group cancel), so the
#'   pairs are scored once and each relabelling costs a sum over subjects.
#'   With inverse-variance weights the weights are held at their observed
#'   values. The other p values and the intervals stay normal. With
#'   Kaplan-Meier scoring the scores depend on the labels through each
#'   group's curve, so every relabelling estimates the group curves again and
#'   scans the cross-group pairs again: the permuted statistic is computed
#'   exactly as the printed estimate, at the cost of one scan per
#'   relabelling (a progress bar shows with `progress = TRUE`).
#' * `"bootstrap"`: percentile intervals for all three statistics at every
#'   level from `n_boot` resamples of the subjects within each group (and
#'   stratum), reproducible with [set.seed()]. Each resample scans the pairs
#'   across the groups once, every subject counted as often as it was drawn
#'   (with Kaplan-Meier scoring also in the curves, which are so estimated
#'   again on each resample). Standard errors and p values stay those of the
#'   normal approximation.
#'
#' @section Degenerate results:
#' When no pair across the groups is decided (every subject censored, say)
#' the statistics carry no information: their standard errors, intervals and
#' p values are `NA` and a warning of class `korvat_warning_no_information`
#' says so. When no pair is lost (or none won) the win ratio is infinite (or
#' 0) and has no standard error on the log scale: `NA`, with a note in the
#' print. When a standard error is 0 (every pair decided alike), z is
#' infinite and its p value of 0 is not a test: a warning of class
#' `korvat_warning_infinite_z`. With `cluster`, every scan runs on the
#' workers, the descriptive counts (`counts`) included.
#'
#' @inheritParams gpc_counts
#' @param group The grouping (column name or vector), of two or more levels.
#' @param ref The reference level of `group`; by default its first level.
#' @param strata Optional stratification (column name or vector): pairs are
#'   compared only within a stratum.
#' @param comparisons With more than two groups: `"reference"` compares every
#'   other level with `ref`; `"pairwise"` compares all pairs of levels (the
#'   later level against the earlier, `ref` first).
#' @param weights Stratum weights: `"size"`, `"inverse variance"`,
#'   `"subjects"`, `"pairs"` or `"equal"`; see the section Strata.
#' @param inference `"normal"`, `"permutation"` or `"bootstrap"`; see the
#'   section Inference.
#' @param n_perm,n_boot Number of permutations or bootstrap resamples.
#' @param conf.level Confidence level of the intervals.
#' @param nb_interval Interval of the net benefit: `"wald"` (symmetric on the
#'   net benefit scale) or `"atanh"` (symmetric on the Fisher scale); see the
#'   section Standard errors.
#' @param adjust Multiplicity adjustment: `"none"`, `"max-z"`, `"holm"` or
#'   `"bonferroni"`; see the section Multiplicity.
#' @param km_se With Kaplan-Meier scoring: `"curves"` (standard errors that
#'   include the uncertainty of the estimated curves) or `"fixed"` (the
#'   curves treated as known); see the section Standard errors and
#'   [km_scoring]. Ignored without Kaplan-Meier rules.
#' @param match Optional matched sets (column name or vector): each subject
#'   is compared only with the subjects of the other group in its own set,
#'   and the sets are the units of the standard errors; see the section
#'   Matched and clustered designs.
#' @param cluster_id Optional clusters (column name or vector) of subjects
#'   that are not independent (two eyes of a patient, the patients of a
#'   centre): every pair across the groups is compared as usual, and the
#'   standard errors are cluster-robust; see the section Matched and
#'   clustered designs.
#' @param correction Correction of the first rule's censoring: `"none"`
#'   (Gehan's scoring as it is), `"ipcw"` (inverse probability of censoring
#'   weights) or `"uninformative"` (the uninformative pairs' weight spread
#'   over the informative ones); see the section Censoring corrections.
#' @param censoring With `correction = "ipcw"`, the censoring model: `NULL`
#'   (the default) for the Kaplan-Meier estimate of each group's censoring
#'   times, or a one-sided formula of covariates (`~ age + sex`) for a Cox
#'   model of the censoring hazard fitted within each group (and stratum);
#'   see the section Censoring corrections.
#' @param progress Show a progress bar during long permutation or bootstrap
#'   runs.
#' @param evaluation How the pairs' outcomes are obtained: `"auto"` (counting
#'   whenever every rule is covered, otherwise the pair scan), `"counting"`
#'   (sorting and range counting, O(n log n) for two levels; exact, see
#'   [evaluation]) or `"pairs"` (the scan of every pair across the groups).
#'   The result is the same to the last pair either way. The default is the
#'   option `korvat.evaluation`, itself `"auto"` by default.
#' @param subset Optional expression evaluated in `data`, as [stats::lm()]'s:
#'   a logical vector (rows where it is `NA` are left out) or row numbers;
#'   only those rows are analysed. The subjects' `row` in [influence()]
#'   refers to the rows analysed.
#' @param na.action What to do with a missing value of `group` or `strata`:
#'   `NULL` (the default) refuses it with an error; a function such as
#'   [stats::na.omit()] or [stats::na.exclude()] (or its name) leaves the
#'   subject out, as in [btd()], and the rows left out are kept in the
#'   result's `na.action`. Missing outcomes are never dropped here: each
#'   rule says what a missing value does to a pair.
#' @return An object of class `gpc_win_statistics`, a list with
#'   * `estimates`: the three statistics of the whole hierarchy (combined over
#'     strata), one row per statistic and comparison: comparison, statistic,
#'     estimate, std.error (of the log for ratio and odds), lower, upper, z,
#'     p.value, scale (of the standard error and the interval), and p.adjusted,
#'     lower.simultaneous, upper.simultaneous (NA without `adjust`);
#'   * `by_level`: per comparison, stratum (`"all"` without strata, each
#'     stratum and `"combined"` with them) and level: proportions of pairs
#'     won by the compared group there (`wins`), by the reference (`losses`),
#'     still tied after the level (`ties`), and the level's contribution to
#'     the net benefit with its standard error and interval, and the tied
#'     pairs split into neutral and uninformative ones (proportions and
#'     counts);
#'   * `cumulative`: the same keys and a row per statistic: estimate,
#'     std.error, conf.low, conf.high, z, p.value of the statistic cumulated up
#'     to the level, scale, and p.adjusted, conf.low.simultaneous,
#'     conf.high.simultaneous;
#'   * `proportions` (wins, losses, ties of the compared group, first
#'     comparison), `n` (group sizes), `groups`, `comparisons`, `strata`
#'     (per stratum sizes and weights), `heterogeneity` (Cochran's Q, df, p
#'     value and I^2 per comparison, with strata), `inference`, `km_se` (with
#'     Kaplan-Meier scoring), `evaluation` (`"counting"` or `"pairs"`: which
#'     evaluation ran; with Kaplan-Meier scoring counted, a named vector
#'     saying it for each part: `levels` (with the curves' influence) and
#'     `split`, see [evaluation]) and `evaluation_note` (why counting was not
#'     used, if it was not), `permutation` or `bootstrap` details,
#'     `conf.level`, and with two groups `counts`: the counts of the pairs
#'     across the two groups in the form of [gpc_counts()] (its `levels`,
#'     `n_pairs`, `uninformative` and `censored_ties` cover the
#'     \eqn{n_1 n_2}{n1 x n2} pairs joining the groups, within strata; pairs
#'     within a group are never scanned), with `by_group` and `cross_sums` as
#'     there.
#'   `as.data.frame()` gives the per-level table with the cumulative
#'   statistics side by side; [tidy()][generics::tidy] and
#'   [glance()][generics::glance] give the usual long and one-row summaries;
#'   `plot()` draws the per-level bars or the cumulative forest plot.
#' @references
#' Buyse M (2010). Generalized pairwise comparisons of prioritized outcomes in
#' the two-sample problem. *Statistics in Medicine* 29, 3245-3257.
#'
#' Pocock SJ, Ariti CA, Collier TJ, Wang D (2012). The win ratio: a new
#' approach to the analysis of composite endpoints in clinical trials based on
#' clinical priorities. *European Heart Journal* 33, 176-182.
#'
#' Dong G, Mao L, Huang B, et al. (2020). The inverse-probability-of-censoring
#' weighting (IPCW) adjusted win ratio statistic: an unbiased estimator in the
#' presence of independent censoring. *Journal of Biopharmaceutical
#' Statistics* 30.
#'
#' Péron J, Idlhaj M, Maucort-Boulch D, et al. (2021). Correcting the bias of
#' the net benefit estimator due to right-censored observations.
#' *Biometrical Journal* 63.
#'
#' Dong G, Huang B, Verbeeck J, et al. (2023). Win statistics (win ratio, win
#' odds, and net benefit) can complement one another to show the strength of
#' the treatment effect on time-to-event outcomes. *Pharmaceutical
#' Statistics* 22, 20-33.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' ws <- win_statistics(h, korvat_trial[1:300, ], group = "arm")
#' ws
#' as.data.frame(ws)
#' @export
win_statistics <- function(hierarchy, data, group, ref = NULL, strata = NULL,
                           comparisons = c("reference", "pairwise"),
                           weights = c("size", "inverse variance", "subjects", "pairs", "equal"),
                           inference = c("normal", "permutation", "bootstrap"),
                           n_perm = 1000, n_boot = 1000, conf.level = 0.95,
                           nb_interval = c("wald", "atanh"),
                           adjust = c("none", "max-z", "holm", "bonferroni"),
                           progress = interactive(), threads = NULL, blocks = NULL,
                           cluster = NULL, km_se = c("curves", "fixed"), match = NULL,
                           cluster_id = NULL, evaluation = getOption("korvat.evaluation", "auto"),
                           subset = NULL, na.action = NULL,
                           correction = c("none", "ipcw", "uninformative"), censoring = NULL) {
  if (missing(group)) abort("`group` is required: a column name or a vector of two or more levels")
  rows <- NULL
  if (!missing(subset) || !is.null(na.action)) {
    rows <- analysis_rows(data, substitute(subset), parent.frame(), group, strata, na.action,
                          others = list(match = match, cluster_id = cluster_id))
    data <- rows$data; group <- rows$group; strata <- rows$strata
    match <- rows$others$match; cluster_id <- rows$others$cluster_id
  }
  comparisons <- match_arg(comparisons)
  weights <- match_arg(weights)
  inference <- match_arg(inference)
  nb_scale <- c(wald = "identity", atanh = "atanh")[[match_arg(nb_interval)]]
  adjust <- match_arg(adjust)
  km_se <- match_arg(km_se)
  correction <- match_arg(correction)
  check_number(conf.level, "conf.level", lower = 0, upper = 1)
  if (conf.level <= 0 || conf.level >= 1)
    abort("`conf.level` must lie strictly between 0 and 1")
  if (inference == "permutation") check_number(n_perm, "n_perm", lower = 1, upper = 1e7, integer = TRUE)
  if (inference == "bootstrap") check_number(n_boot, "n_boot", lower = 2, upper = 1e6, integer = TRUE)
  hd <- hierarchy_for_data(hierarchy, data)
  g <- resolve_groups(group, data)
  s <- resolve_strata(strata, data)
  cid <- if (!is.null(cluster_id)) resolve_units(cluster_id, data, "cluster_id")
  refuse_combination("win_statistics", scoring = if (uses_km(hd)) "km" else "gehan",
                     strata = !is.null(s), cluster = !is.null(cluster), groups = nlevels(g),
                     inference = inference, match = !is.null(match),
                     cluster_id = !is.null(cluster_id), adjust = adjust, correction = correction)
  check_correction(hd, correction)
  hd$censoring_z <- censoring_design(censoring, data, correction)
  if (!is.null(cid) && !is.null(s) && any(rowSums(table(cid, s) > 0) > 1))
    abort("`cluster_id`: a cluster spans several strata, whose estimates are combined as ",
          "independent; give clusters nested within the strata, or drop `strata`",
          class = "korvat_error_strata")
  pairs <- resolve_comparisons(g, ref, comparisons)
  # every comparison's cells, and their sizes, checked before any data is
  # sent or any pair scanned
  all_cells <- lapply(pairs, function(pair) comparison_cells(g, s, pair))
  if (inference != "permutation") for (ci in seq_along(pairs)) check_cell_sizes(all_cells[[ci]], pairs[[ci]], s)
  # the largest family adjusted: every comparison at every level
  if (adjust == "max-z") check_max_z_memory(nrow(data), length(pairs) * length(hd$rules))
  ex <- execution_options(threads, blocks, cluster, progress, stage = hd[c("rules", "data")],
                          n = nrow(hd$data))
  on.exit(close_execution(ex), add = TRUE)
  hd <- with_evaluation(attach_execution(hd, ex), evaluation)
  threads <- ex$threads
  blocks <- ex$blocks
  progress <- ex$progress
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  level_names <- paste0(seq_along(hd$labels), ". ", hd$labels)
  K <- length(level_names)

  ests <- list(); by_level <- list(); cumulative <- list(); strata_info <- list()
  perm <- list(); boot <- list(); projections <- list(); heterogeneity <- list()
  for (ci in seq_along(pairs)) {
    pair <- pairs[[ci]]
    label <- sprintf("%s vs %s", pair[2], pair[1])
    cells <- all_cells[[ci]]
    side <- cells_side(cells, length(g))
    if (!is.null(match)) {
      ms <- matched_sets(match, data, g, pair)
      side[!ms$keep] <- NA_integer_
    }
    sc <- scan_cross_levels(hd, side, if (is.null(match)) s else ms$set, NULL, blocks, threads)
    moms <- if (!is.null(match)) {
      list(all = matched_moments(sc, side, ms$set))
    } else if (correction != "none") {
      lapply(cells, function(cl) corrected_moments(hd, cl$ref, cl$trt, correction, blocks, threads))
    } else if (uses_km(hd) && identical(km_se, "curves")) {
      lapply(cells, function(cl) cell_moments_km(hd, cl$ref, cl$trt, blocks, threads, km_se))
    } else {
      if (length(cells) == 1L) list(cell_moments(sc, cells[[1]]$ref, cells[[1]]$trt))
      else strata_moments(sc, cells)
    }
    names(moms) <- names(cells)
    if (!is.null(cid))
      moms <- lapply(moms, function(mo) {
        mo$m <- cluster_moments(mo$proj, cid)
        mo
      })
    sizes <- lapply(moms, `[[`, "n")
    m <- lapply(moms, `[[`, "m")
    w <- stratum_weights(m, sizes, weights, names(cells))
    combined <- if (length(m) == 1L) m[[1]] else combine_moments(m, w)
    keys <- if (is.null(s)) "all" else c(names(cells), "combined")
    all_m <- if (is.null(s)) list(combined) else c(m, list(combined))
    # within matched sets the cross pairs of a cell are not those compared
    split <- if (is.null(match)) cells_split(hd, cells, threads, sc)
             else lapply(cells, function(cl) no_split(length(hd$rules)))
    split <- c(split, if (!is.null(s)) list(combine_split(split, w)))
    by_level[[ci]] <- data.frame(comparison = label, stratum = rep(keys, each = K),
                                 level_table(stack_rows(all_m), rep(level_names, length(keys)), z,
                                             stack_split(split), K),
                                 stringsAsFactors = FALSE)
    ct <- stat_table(stack_rows(all_m), rep(level_names, length(keys)), z, nb_scale)
    # in the order of one table per stratum: statistics, then levels
    key_of <- rep(rep(seq_along(keys), each = K), 3L)
    cumulative[[ci]] <- data.frame(comparison = label, stratum = keys[key_of],
                                   ct, stringsAsFactors = FALSE)[order(key_of), , drop = FALSE]
    strata_info[[label]] <- data.frame(
      comparison = label, stratum = names(cells),
      n_ref = vapply(sizes, `[`, numeric(1), 1), n_trt = vapply(sizes, `[`, numeric(1), 2),
      weight = w / sum(w), stringsAsFactors = FALSE, row.names = NULL)
    projections[[label]] <- list(cells = stats::setNames(lapply(moms, `[[`, "proj"), names(cells)),
                                 weights = w / sum(w), strata = !is.null(s))
    if (!is.null(s))
      heterogeneity[[label]] <- data.frame(comparison = label, heterogeneity_test(m),
                                           stringsAsFactors = FALSE)
    # (g itself when its levels are in that order already: no copy of it)
    if (nlevels(g) == 2L)
      counts <- counts_across(hd, sc, if (identical(levels(g), pair)) g else factor(g, levels = pair),
                              s, level_names, rownames(data))
    if (inference == "permutation") {
      perm[[label]] <- permutation_test(hd, cells, w, n_perm, progress, blocks, threads)
    } else if (inference == "bootstrap") {
      boot[[label]] <- bootstrap_draws(hd, cells, weights, n_boot, progress, blocks, threads,
                                       level_names, km_se)
    }
  }
  by_level <- do.call(rbind, by_level)
  cumulative <- do.call(rbind, cumulative)
  rownames(by_level) <- rownames(cumulative) <- NULL
  if (inference == "bootstrap")
    cumulative <- apply_bootstrap(cumulative, boot, conf.level)
  notes <- degenerate_win_statistics(cumulative, level_names[K])
  if (inference == "permutation") {
    for (label in names(perm)) {
      at <- cumulative$comparison == label & cumulative$level == level_names[K] &
        cumulative$stratum %in% c("all", "combined") & cumulative$statistic == "net benefit"
      cumulative$p.value[at] <- perm[[label]]$p.value
    }
  }
  final <- cumulative[cumulative$level == level_names[K] &
                        cumulative$stratum %in% c("all", "combined"), ]
  estimates <- data.frame(comparison = final$comparison, statistic = final$statistic,
                          estimate = final$estimate, std.error = final$std.error,
                          lower = final$conf.low, upper = final$conf.high, z = final$z,
                          p.value = final$p.value, scale = final$scale,
                          stringsAsFactors = FALSE)
  adj <- apply_multiplicity(cumulative, estimates, projections, names(projections), level_names,
                            adjust, conf.level, nrow(data))
  cumulative <- adj$cumulative; estimates <- adj$estimates
  first <- by_level[by_level$comparison == by_level$comparison[1] &
                      by_level$stratum %in% c("all", "combined"), ]
  pw <- sum(first$wins); pl <- sum(first$losses)
  out <- list(estimates = estimates, by_level = by_level, cumulative = cumulative,
              proportions = c(wins = pw, losses = pl, ties = 1 - pw - pl),
              n = stats::setNames(tabulate(g, nlevels(g)), levels(g)),
              groups = vapply(pairs[[1]], identity, ""),
              comparisons = vapply(pairs, function(p) sprintf("%s vs %s", p[2], p[1]), ""),
              comparison_pairs = pairs, levels = level_names,
              strata = if (is.null(s)) NULL else do.call(rbind, c(strata_info, make.row.names = FALSE)),
              weights = if (is.null(s)) NULL else weights,
              heterogeneity = if (is.null(s)) NULL
                              else do.call(rbind, c(heterogeneity, make.row.names = FALSE)),
              nb_interval = names(which(c(wald = "identity", atanh = "atanh") == nb_scale)),
              adjust = adjust, projections = projections,
              inference = inference, conf.level = conf.level,
              scoring = scoring_note(hd, TRUE), notes = notes,
              km_se = if (uses_km(hd)) km_se else NULL,
              evaluation = km_evaluation_parts(hd, km_se), evaluation_note = hd$evaluation_note,
              correction = correction,
              permutation = if (inference == "permutation") perm else NULL,
              bootstrap = if (inference == "bootstrap") boot else NULL,
              design = if (!is.null(match)) list(type = "matched", units = moms$all$n_sets)
                       else if (!is.null(cid)) list(type = "clustered", units = nlevels(droplevels(cid)))
                       else NULL)
  if (!is.null(censoring)) out$censoring <- censoring
  if (nlevels(g) == 2L) out$counts <- counts
  out$na.action <- rows$na.action
  # the scored columns and the grouping, for the plots that show the
  # outcomes themselves (maraca plot, Kaplan-Meier curves)
  out$scored <- list(rules = hd$rules, data = hd$data, labels = hd$labels,
                     hierarchy = hd$hierarchy, group = g)

  structure(out, class = "gpc_win_statistics")
}

#' @rdname win_statistics
#' @param x A `gpc_win_statistics` object.
#' @param digits Digits to print.
#' @param ... Unused.
#' @export
print.gpc_win_statistics <- function(x, digits = 3, ...) {
  check_digits(digits)
  pct <- format(100 * x$conf.level)
  for (ci in seq_along(x$comparisons)) {
    label <- x$comparisons[ci]
    pr <- x$comparison_pairs[[ci]]
    if (ci > 1) cat("\n")
    cat_wrapped(sprintf("Win statistics: %s (n = %d) versus %s (n = %d)%s", pr[2], x$n[[pr[2]]],
                        pr[1], x$n[[pr[1]]],
                        if (is.null(x$strata)) "" else sprintf(", within %d strata",
                                                               sum(x$strata$comparison == label))))
    key <- if (is.null(x$strata)) "all" else "combined"
    bl <- x$by_level[x$by_level$comparison == label & x$by_level$stratum == key, ]
    cu <- x$cumulative[x$cumulative$comparison == label & x$cumulative$stratum == key, ]
    cat_wrapped(sprintf("Pairs across groups%s: %s wins %s, %s wins %s, ties %s",
                        if (is.null(x$strata)) "" else " (weighted over strata)", pr[2],
                        fmt_pct(sum(bl$wins)), pr[1], fmt_pct(sum(bl$losses)),
                        fmt_pct(1 - sum(bl$wins) - sum(bl$losses))))
    cat("\n")
    cat_wrapped(paste("Pairs won by each group at each level, still tied after it (neutral:",
                      "outcomes known and within the threshold; uninformative: order hidden by",
                      "censoring or a missing value), and the level's contribution to the net",
                      "benefit:"))
    print_fitted(level_print_table(bl, cu, pr, digits), left = 1L)
    if (anyNA(bl$neutral))
      cat_wrapped(sprintf("Neutral and uninformative pairs not split: more than %s cross pairs in a comparison or stratum (a second scan of the pairs); raise options(korvat.split_max_pairs) to get it.",
                          format(split_max_pairs(), big.mark = ",", scientific = FALSE)))
    cat(sprintf("\nCumulative statistics up to and including each level (%s%% CI):\n", pct))
    print_fitted(cumulative_print_table(cu, digits))
    adjusted <- !identical(x$adjust %||% "none", "none")
    if (adjusted) {
      cat("\n")
      cat_wrapped(sprintf("Net benefit up to each level, adjusted for the %d tests of every level of every comparison (%s):",
                  length(x$levels) * length(x$comparisons), x$adjust))
      print_fitted(adjusted_level_table(cu, digits, pct))
    }
    e <- cu[cu$level == x$levels[length(x$levels)], ]
    tab <- data.frame(
      Estimate = fmt_num(e$estimate, digits), SE = fmt_num(e$std.error, digits),
      Scale = e$scale,
      CI = sprintf("(%s, %s)", fmt_num(e$conf.low, digits), fmt_num(e$conf.high, digits)),
      `p value` = format.pval(e$p.value, digits = digits, eps = 1e-4),
      check.names = FALSE, row.names = c("Net benefit", "Win ratio", "Win odds"))
    names(tab)[4] <- paste0(pct, "% CI")
    cat("\nWhole hierarchy:\n")
    print(tab)
    if (!is.null(x$strata)) {
      cat("\nBy stratum (subjects per group, weight, whole hierarchy):\n")
      print_fitted(stratum_print_table(x, label, digits))
      het <- x$heterogeneity[x$heterogeneity$comparison == label, ]
      if (nrow(het))
        cat_wrapped(sprintf("Heterogeneity of the net benefit across strata: Cochran's Q = %s on %d df, p = %s; I^2 = %s",
                    fmt_num(het$Q, 2), het$df, format.pval(het$p.value, digits = digits, eps = 1e-4),
                    if (is.na(het$I2)) "NA" else fmt_pct(het$I2)))
    }
  }
  if (!identical(x$adjust %||% "none", "none") && length(x$comparisons) > 1L) {
    cat(sprintf("\nWhole hierarchy, adjusted for the %d comparisons (%s; %s%% simultaneous CI):\n",
                length(x$comparisons), x$adjust, pct))
    print_fitted(adjusted_comparison_table(x$estimates, digits))
  }
  cat("\n")
  cat_wrapped(strsplit(inference_note(x), "\n", fixed = TRUE)[[1]])
  if (length(x$notes)) cat_wrapped(paste0("Note: ", x$notes), exdent = 2L)
  if (nzchar(x$scoring %||% "")) cat_wrapped(x$scoring)
  if (!is.null(x$km_se)) cat_wrapped(km_se_note(x$km_se, x$inference))
  line <- evaluation_line(x$evaluation, x$evaluation_note)
  if (length(line)) cat_wrapped(line)
  if (!identical(x$correction %||% "none", "none"))
    cat_wrapped(correction_note(x$correction, x$censoring))
  invisible(x)
}

# What the standard errors of Kaplan-Meier scores cover.
km_se_note <- function(km_se, inference) {
  se <- if (km_se == "curves")
    "Standard errors include the estimation of the curves (each curve's influence function)."
  else
    "Standard errors treat the curves as known (km_se = \"fixed\"): they leave out the curves' own uncertainty."
  if (inference == "permutation")
    se <- paste(se, "The permutation test estimates the group curves again for every relabelling.")
  se
}

# Percentages and numbers without a "-0.000" when a value rounds to zero.
fmt_pct <- function(p) sprintf("%s%%", fmt_num(100 * p, 1))
fmt_num <- function(v, digits) {
  out <- formatC(v, digits = digits, format = "f")
  zero <- !is.na(v) & round(v, digits) == 0
  out[zero] <- formatC(0, digits = digits, format = "f")
  out
}

# "estimate (low, high)" for each row of a table of estimates with intervals.
estimate_with_ci <- function(d, digits) {
  sprintf("%s (%s, %s)", fmt_num(d$estimate, digits), fmt_num(d$conf.low, digits),
          fmt_num(d$conf.high, digits))
}

level_print_table <- function(bl, cu, pr, digits) {
  tab <- data.frame(Level = abbreviate_labels(bl$level, 24), a = fmt_pct(bl$wins),
                    b = fmt_pct(bl$losses),
                    `Tied after` = fmt_pct(bl$ties), Neutral = fmt_pct(bl$neutral),
                    Uninf. = fmt_pct(bl$uninformative),
                    Contribution = fmt_num(bl$contribution, digits),
                    check.names = FALSE, stringsAsFactors = FALSE)
  names(tab)[2:3] <- abbreviate_labels(pr[2:1], 12)
  tab
}

cumulative_print_table <- function(cu, digits) {
  get <- function(st) cu[cu$statistic == st, ]
  ci <- function(d) sprintf("%s (%s, %s)", fmt_num(d$estimate, digits), fmt_num(d$conf.low, digits),
                            fmt_num(d$conf.high, digits))
  nb <- get("net benefit")
  data.frame(`Up to level` = seq_len(nrow(nb)), `Net benefit` = ci(nb),
             `Win ratio` = ci(get("win ratio")), `Win odds` = ci(get("win odds")),
             check.names = FALSE, stringsAsFactors = FALSE)
}

adjusted_level_table <- function(cu, digits, pct) {
  nb <- cu[cu$statistic == "net benefit", ]
  tab <- data.frame(`Up to level` = seq_len(nrow(nb)), Estimate = fmt_num(nb$estimate, digits),
                    CI = sprintf("(%s, %s)", fmt_num(nb$conf.low.simultaneous, digits),
                                 fmt_num(nb$conf.high.simultaneous, digits)),
                    p = format.pval(nb$p.value, digits = digits, eps = 1e-4),
                    `adjusted p` = format.pval(nb$p.adjusted, digits = digits, eps = 1e-4),
                    check.names = FALSE, stringsAsFactors = FALSE)
  names(tab)[3] <- paste0(pct, "% simultaneous CI")
  tab
}

adjusted_comparison_table <- function(est, digits) {
  get <- function(st) est[est$statistic == st, ]
  ci <- function(d) sprintf("%s (%s, %s)", fmt_num(d$estimate, digits),
                            fmt_num(d$lower.simultaneous, digits), fmt_num(d$upper.simultaneous, digits))
  nb <- get("net benefit"); wr <- get("win ratio")
  data.frame(Comparison = nb$comparison, `Net benefit` = ci(nb),
             `adj. p` = format.pval(nb$p.adjusted, digits = digits, eps = 1e-4),
             `Win ratio` = ci(wr), `adj. p` = format.pval(wr$p.adjusted, digits = digits, eps = 1e-4),
             check.names = FALSE, stringsAsFactors = FALSE)
}

stratum_print_table <- function(x, label, digits) {
  K <- x$levels[length(x$levels)]
  st <- x$strata[x$strata$comparison == label, ]
  cu <- x$cumulative[x$cumulative$comparison == label & x$cumulative$level == K &
                       x$cumulative$stratum %in% st$stratum, ]
  pick <- function(stat) {
    d <- cu[cu$statistic == stat, ]
    d <- d[match(st$stratum, d$stratum), ]
    sprintf("%s (%s, %s)", fmt_num(d$estimate, digits), fmt_num(d$conf.low, digits),
            fmt_num(d$conf.high, digits))
  }
  pr <- x$comparison_pairs[[match(label, x$comparisons)]]
  tab <- data.frame(Stratum = st$stratum, a = st$n_trt, b = st$n_ref, Weight = fmt_num(st$weight, digits), `Net benefit` = pick("net benefit"),
                    `Win ratio` = pick("win ratio"), check.names = FALSE, stringsAsFactors = FALSE)
  names(tab)[2:3] <- pr[2:1]
  tab
}

inference_note <- function(x) {
  pct <- format(100 * x$conf.level)
  base <- paste0("Standard errors from the U-statistic (Hoeffding) decomposition; the win ratio's and ",
                 "win odds' standard errors and intervals are on the log scale",
                 if (identical(x$nb_interval, "atanh"))
                   ", the net benefit's on the atanh (Fisher) scale." else ".")
  strata <- if (is.null(x$strata)) "" else
    sprintf("\nStrata combined with %s weights.",
            switch(x$weights, size = "n1*n2/(n1+n2)", pairs = "n1*n2 (number of pairs)",
                   subjects = "n1+n2 (number of subjects)",
                   equal = "equal", "inverse-variance"))
  adj <- switch(x$adjust %||% "none", none = "",
    "max-z" = "\nAdjusted p values and simultaneous intervals: single-step max-z from the joint normal distribution of the statistics (correlation from the subjects' influence terms).",
    holm = "\nAdjusted p values by Holm's method; simultaneous intervals by Bonferroni's.",
    bonferroni = "\nAdjusted p values and simultaneous intervals by Bonferroni's method.")
  if (nzchar(adj)) adj <- paste0(adj, " Families: the comparisons (whole hierarchy), and every level of every comparison (per-level table).")
  extra <- switch(x$inference,
    normal = {
      small <- min(x$n) < 20
      if (small) "\nSmall groups: the normal approximation may be poor; consider inference = \"permutation\" or \"bootstrap\"." else ""
    },
    permutation = sprintf("\nNet benefit p value (whole hierarchy) from %d permutations of the group labels%s; other p values from the normal approximation.",
                          x$permutation[[1]]$n_perm, if (is.null(x$strata)) "" else " within strata"),
    bootstrap = sprintf("\n%s%% intervals: bootstrap percentile, %d resamples of subjects within groups%s; p values from the normal approximation.",
                        pct, x$bootstrap[[1]]$n_boot, if (is.null(x$strata)) "" else " and strata"))
  paste0(base, strata, adj, extra)
}
