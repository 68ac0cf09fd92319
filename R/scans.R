# The all-pairs scans behind the descriptive functions, in one place so that
# every caller gets the same choice of native routine for a hierarchy.
# `hd` is the result of hierarchy_for_data().

# Pairs decided per level, uninformative pairs and censored ties.
scan_counts <- function(hd, blocks, threads) {
  call_native(`_korvat_cpp_stream_counts`, hd$rules, hd$data, blocks, threads)
}

# Cross-group pairs per level and each subject's wins, losses and ties against
# the other group; `code` is 1 for the second group, 2 for the first.
scan_cross <- function(hd, code, blocks, threads) {
  check_cross_memory(nrow(hd$data), blocks)
  call_native(`_korvat_cpp_stream_cross`, hd$rules, hd$data, code, blocks, threads)
}

# Each subject's wins minus losses against every other subject (`w`), its ties
# (`ties`) and the number of tied pairs (`T`).
outcome_totals <- function(hd, blocks, threads) {
  n <- nrow(hd$data)
  check_pair_list_memory(n)
  ap <- call_native(`_korvat_cpp_all_pairs`, n)
  W <- call_native(`_korvat_cpp_score_segment`, hd$rules, hd$data, ap$i, ap$j, integer())$W
  w <- tabulate(ap$i[W == 1L], n) - tabulate(ap$i[W == -1L], n) +
    tabulate(ap$j[W == -1L], n) - tabulate(ap$j[W == 1L], n)
  tie <- W == 0L
  list(w = as.double(w), ties = as.double(tabulate(ap$i[tie], n) + tabulate(ap$j[tie], n)),
       T = as.double(sum(tie)))
}
