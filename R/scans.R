# The all-pairs scans behind the descriptive functions, in one place so that
# every caller gets the same choice of native routine for a hierarchy.
# `hd` is the result of hierarchy_for_data(), possibly cut down by
# hd_subset(). Each scan calls its method of the backend `hd` carries
# (attach_execution(), R/execution.R): this process, or the workers of a
# cluster or a future plan (R/cluster.R).

# Pairs decided per level, uninformative pairs and censored ties.
scan_counts <- function(hd, blocks, threads) {
  if (counting_on(hd)) return(count_all_pairs(hd)[c("counts", "uninf", "cens_tie", "n_pairs")])
  backend_counts(hd_backend(hd), hd, blocks, threads)
}

# Cross-group pairs per level and each subject's wins, losses and ties against
# the other group; `code` is 1 for the second group, 2 for the first.
scan_cross <- function(hd, code, blocks, threads) {
  if (counting_on(hd)) return(count_cross(hd, code))
  backend_cross(hd_backend(hd), hd, code, blocks, threads)
}

# scan_cross() with Kaplan-Meier scoring, plus `psi`: each subject's
# influence, through its own group's curves, on the total wins (column 1) and
# losses (column 2) of the group coded 1 (see ?km_scoring, Standard errors).
# Its per-block buffers grow with the subjects times the Kaplan-Meier rules
# times the levels (it returns every cut of the hierarchy),
# so it uses at most eight blocks (a fixed number: the sums never depend on
# the threads).
scan_cross_influence <- function(hd, code, blocks, threads) {
  if (counting_on(hd)) return(count_cross_influence(hd, code))
  blocks <- min(blocks, 8L)
  km_rules <- sum(vapply(hd$rules, function(r) isTRUE(r$km) && encoded_kind(r) == "tte", logical(1)))
  check_influence_memory(nrow(hd$data), km_rules, length(hd$rules), blocks)
  backend_cross_influence(hd_backend(hd), hd, code, blocks, threads)
}

# Each subject's wins minus losses against every other subject (`w`), its ties
# (`ties`) and the number of tied pairs (`T`).
outcome_totals <- function(hd, blocks, threads) {
  if (counting_on(hd)) return(count_all_pairs(hd)[c("w", "ties", "T")])
  backend_totals(hd_backend(hd), hd, blocks, threads)
}

# Each subject's wins minus losses against every other subject: with Gehan
# scoring they do not depend on the group labels, so a permutation of the
# labels only sums them again (Kaplan-Meier scores depend on the labels
# through the group curves; their permutations scan again).
net_wins <- function(hd, blocks, threads) outcome_totals(hd, blocks, threads)$w

# Kaplan-Meier scoring (see ?km_scoring) takes its own routines: fractional
# outcomes need one survival curve per group, or one pooled curve when the
# scan has no group.
uses_km <- function(hd) any(vapply(hd$rules, function(r) isTRUE(r$km), logical(1)))

pooled_curve <- function(hd) integer(nrow(hd$data))

# The curve argument of a scan: `curve` with Kaplan-Meier scoring, none (Gehan's
# rule) otherwise.
scan_curve <- function(hd, curve) if (uses_km(hd)) curve else integer()

group_curves <- function(code) match(code, unique(code)) - 1L

# One sentence for the prints: how the time-to-event rules scored the pairs
# that censoring leaves unordered; empty without such a rule.
scoring_note <- function(hd, grouped) {
  tte <- vapply(hd$rules, function(r) rule_kinds[[encoded_kind(r)]]$censored, logical(1))
  if (!any(tte)) return("")
  if (uses_km(hd)) {
    cif <- which(vapply(hd$rules, function(r) isTRUE(r$km) && !is.null(r$ctime), NA))
    return(sprintf("Censored pairs scored from Kaplan-Meier curves (%s%s; see ?km_scoring).",
                   if (grouped) "each group's own curve" else "pooled over the cohort",
                   if (length(cif))
                     sprintf("; with competing events, cumulative incidence curves: %s %s",
                             if (length(cif) > 1) "rules" else "rule", paste(cif, collapse = ", "))
                   else ""))
  }
  "Censored pairs scored by Gehan's rule: a rule leaves a pair undecided when censoring hides its order."
}
