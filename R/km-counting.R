# Kaplan-Meier scoring by counting (src/counting/km_counting.h): the sums of
# the two-group and all-pairs scans with one Kaplan-Meier rule among Gehan and
# numeric rules, and the curves' influence behind the curve-aware standard
# errors. The split of the undecided pairs keeps its pair scan; the result's
# `evaluation` names the way each part took.

# scan_cross_influence() by counting: the cross sums of every cut of the
# hierarchy and each subject's influence through its group's curves on the
# totals of the group coded 1, from the derivatives of the counted sums with
# respect to the curves' tables.
count_cross_influence <- function(hd, code) {
  # the counting's own memory, and a derivative per cell of the tables for
  # each cut and total
  check_counting_memory(length(code), 3L * length(hd$rules) + 9L)
  native_count("km_cross_influence", hd$rules, hd$data, side = ifelse(code == 1L, 2L, 1L))
}

# The evaluation of each part of a Kaplan-Meier win-statistics analysis, or
# the call's one evaluation when no part differs: "levels" (each subject's
# wins and losses per level, the counts, resamples and relabellings, the
# curves' influence behind km_se = "curves" and the part of the curves' ends)
# and "split" (neutral and uninformative undecided pairs, a scan of its own).
km_evaluation_parts <- function(hd, km_se) {
  if (!uses_km(hd) || !counting_on(hd)) return(hd$evaluation)
  c(levels = "counting", split = "pairs")
}

# One string for a table column (glance()): the main evaluation, then the
# parts that took another way.
evaluation_label <- function(evaluation) {
  if (is.null(evaluation)) return(NA_character_)
  if (length(evaluation) <= 1L) return(unname(evaluation))
  other <- evaluation[evaluation != evaluation[[1]]]
  sprintf("%s (%s)", evaluation[[1]],
          paste(names(other), other, sep = ": ", collapse = ", "))
}

# The print's line for a result whose parts took different ways.
evaluation_parts_line <- function(evaluation) {
  words <- c(levels = "the wins and losses per level and the curves' influence",
             split = "the split of undecided pairs")
  by <- split(words[names(evaluation)], unname(evaluation))
  parts <- function(x) if (length(x) > 1L)
    paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)]) else x
  paste0("Pair outcomes counted by sorting and range counting for ", parts(by$counting),
         " (see ?evaluation); ", parts(by$pairs), " from a scan of every pair.")
}

# The two-group sums of a Kaplan-Meier hierarchy (a Kaplan-Meier rule with a
# threshold, then a value) take 0.036 s by counting and 0.027 s by the pair
# scan at 3,000 per arm, 0.063 s and 0.069 s at 5,000 (one thread,
# bench/README.md): "auto" counts from 10,000 subjects, or from the option
# korvat.counting_min_subjects when it is set.
km_counting_min_subjects <- function() getOption("korvat.counting_min_subjects", 10000)

# An infinite time at a Kaplan-Meier rule makes the curves' values there 0 or
# undefined (the pair scan then gives NaN sums), which the counted forms do
# not reproduce: such data take the pair scan.
km_counting_data_gap <- function(hd) {
  for (k in seq_along(hd$rules)) {
    r <- hd$rules[[k]]
    if (!isTRUE(r$km)) next
    if (any(is.infinite(hd$data[, r$col + 1L])))
      return(sprintf("rule %d, scored by Kaplan-Meier curves, has an infinite time", k))
  }
  NULL
}
