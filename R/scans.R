# The all-pairs scans behind the descriptive functions, in one place so that
# every caller gets the same choice of native routine for a hierarchy.
# `hd` is the result of hierarchy_for_data().

# Pairs decided per level, uninformative pairs and censored ties.
scan_counts <- function(hd, blocks, threads) {
  .Call(`_korvat_cpp_stream_counts`, hd$rules, hd$data, blocks, threads)
}

# Cross-group pairs per level and each subject's wins, losses and ties against
# the other group; `code` is 1 for the second group, 2 for the first.
scan_cross <- function(hd, code, blocks, threads) {
  .Call(`_korvat_cpp_stream_cross`, hd$rules, hd$data, code, blocks, threads)
}

# Each subject's wins minus losses against every other subject (`w`), its ties
# (`ties`) and the number of tied pairs (`T`).
outcome_totals <- function(hd, blocks, threads) {
  .Call(`_korvat_cpp_outcome_totals`, hd$rules, hd$data, blocks, threads)
}

# Each subject's wins minus losses against every other subject, as
# outcome_totals()$w, but streamed: with every subject in a group of its own
# the cross-group scan sees every pair, and no pair is stored.
net_wins <- function(hd, blocks, threads) {
  cs <- scan_cross(hd, seq_len(nrow(hd$data)), blocks, threads)$cross_sums
  cs[, 1] - cs[, 2]
}
