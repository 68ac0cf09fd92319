# The all-pairs scans behind the descriptive functions, in one place so that
# every caller gets the same choice of native routine for a hierarchy.
# `hd` is the result of hierarchy_for_data(); `cluster` is a session from
# open_cluster() (R/cluster.R) or NULL to scan in this process.

# Pairs decided per level, uninformative pairs and censored ties.
scan_counts <- function(hd, blocks, threads, cluster = NULL) {
  if (!is.null(cluster)) return(cluster_counts(cluster, hd))
  .Call(`_korvat_cpp_stream_counts`, hd$rules, hd$data, blocks, threads)
}

# Cross-group pairs per level and each subject's wins, losses and ties against
# the other group; `code` is 1 for the second group, 2 for the first.
scan_cross <- function(hd, code, blocks, threads, cluster = NULL) {
  if (!is.null(cluster)) return(cluster_cross(cluster, hd, code))
  .Call(`_korvat_cpp_stream_cross`, hd$rules, hd$data, code, blocks, threads)
}

# Each subject's wins minus losses against every other subject (`w`), its ties
# (`ties`) and the number of tied pairs (`T`).
outcome_totals <- function(hd, blocks, threads, cluster = NULL) {
  if (!is.null(cluster)) return(cluster_totals(cluster, hd))
  .Call(`_korvat_cpp_outcome_totals`, hd$rules, hd$data, blocks, threads)
}
