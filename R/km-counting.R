# Kaplan-Meier scoring by counting (src/counting/km_counting.h): the sums of
# the two-group and all-pairs scans with one Kaplan-Meier rule among Gehan and
# numeric rules. The parts of a win-statistics analysis that need more than
# those sums (the curves' derivative pass behind the curve-aware standard
# errors, the split of the undecided pairs) keep their pair scans; the
# result's `evaluation` names the way each part took.

# The evaluation of each part of a Kaplan-Meier win-statistics analysis, or
# the call's one evaluation when no part differs: "levels" (each subject's
# wins and losses per level, the counts, resamples and relabellings),
# "influence" (the curves' influence on the proportions, km_se = "curves"),
# "curve ends" (the part of the curves' ends: the cross sums with subjects
# left out) and "split" (neutral and uninformative undecided pairs).
km_evaluation_parts <- function(hd, km_se) {
  if (!uses_km(hd) || !counting_on(hd)) return(hd$evaluation)
  curves <- identical(km_se, "curves")
  c(levels = "counting", influence = if (curves) "pairs",
    `curve ends` = if (curves) "counting", split = "pairs")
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
  words <- c(levels = "the wins and losses per level", influence = "the curves' influence",
             `curve ends` = "the curves' ends", split = "the split of undecided pairs")
  by <- split(words[names(evaluation)], unname(evaluation))
  parts <- function(x) if (length(x) > 1L)
    paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)]) else x
  paste0("Pair outcomes counted by sorting and range counting for ", parts(by$counting),
         " (see ?evaluation); ", parts(by$pairs), " from a scan of every pair.")
}

# The two-group sums of a Kaplan-Meier hierarchy (a Kaplan-Meier rule with a
# threshold, then a value) take 0.11 s by counting and 0.08 s by the pair
# scan at 5,000 per arm, 0.19 s and 0.21 s at 8,000 (one thread,
# bench/README.md): "auto" counts from 15,000 subjects, or from the option
# korvat.counting_min_subjects when it is set.
km_counting_min_subjects <- function() getOption("korvat.counting_min_subjects", 15000)
